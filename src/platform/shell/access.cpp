/*
 * Makes the token and decides by plain string work whether a request's host, origin and token fit,
 * cutting the path and the parameters out of its target. Apart from `new_token`, which asks the
 * kernel for random bytes, the functions keep no state and work on their arguments alone, so they
 * can be called in any order.
 */
#include "platform/shell/access.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include "platform/shell/recordings.h"

namespace vortell::platform::shell {

std::string new_token() {
    std::array<unsigned char, 32> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        // May return fewer bytes than asked for, so each round asks for the rest, behind what is
        // already there.
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        // High half first: the byte 0xa7 becomes "a7", so 32 bytes give 64 digits.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

bool host_allowed(std::string_view host, std::uint16_t port) {
    return host == "127.0.0.1:" + std::to_string(port);
}

bool origin_allowed(std::optional<std::string_view> origin, std::uint16_t port) {
    return origin && *origin == "http://127.0.0.1:" + std::to_string(port);
}

bool token_matches(std::string_view given, std::string_view expected) {
    if (expected.empty() || given.size() != expected.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        // Differences are gathered without leaving the loop, so its length does not tell where the
        // first wrong byte is.
        diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    return diff == 0;
}

std::string_view target_path(std::string_view target) {
    const auto q = target.find('?');
    return q == std::string_view::npos ? target : target.substr(0, q);
}

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    if (auto h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        // Names are compared as sent, undecoded, and the first match decides, even when its value
        // does not decode. In "/bridge?token=ab&x=1", looking for "x" skips "token=ab" and gives
        // "1".
        if (pair.substr(0, eq) == name) {
            // A bare name counts as present with an empty value, unlike a missing one (nullopt).
            if (eq == std::string_view::npos) return std::string{};
            auto v = percent_decode(pair.substr(eq + 1));
            if (!v) return std::nullopt;
            return *v;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

}  // namespace vortell::platform::shell
