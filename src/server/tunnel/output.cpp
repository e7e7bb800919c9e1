/*
 * Reduces the program's output lines to an address, a connected flag and a last error, and turns a
 * run's end into a message and a wait. Lines go one by one into `on_line`, whose state
 * `deadline_text` reads; `exit_error` is handed the last error instead. `Backoff` keeps a count
 * that spans several runs.
 */
#include "server/tunnel/output.h"

#include "core/i18n.h"
#include "core/utf8.h"
#include "core/util.h"
#include "server/tunnel/texts.h"

namespace vortell::server::tunnel {

namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kErr = " ERR ";
constexpr std::string_view kRegistered = "Registered tunnel connection";
// ERR texts are cut to this many characters (not bytes: never inside a UTF-8 sequence).
constexpr std::size_t kMaxErrorChars = 300;

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::optional<std::string> parse_tunnel_url(std::string_view line) {
    std::size_t from = 0;
    while (true) {
        const std::size_t at = line.find(kHttps, from);
        if (at == std::string_view::npos) return std::nullopt;
        const std::size_t start = at + kHttps.size();
        std::size_t end = start;
        while (end < line.size() && host_char(line[end])) ++end;
        const std::string_view host = line.substr(start, end - start);
        // The domain's 17 characters plus the dot before it, 18. For "a-b.trycloudflare.com" (21)
        // the dot is checked at index 3, leaving the label "a-b"; "xtrycloudflare.com" fails
        // there.
        const std::size_t suffix = kQuickTunnelDomain.size() + 1;
        if (host.size() > suffix && host.ends_with(kQuickTunnelDomain) && host[host.size() - suffix] == '.') {
            const std::string_view label = host.substr(0, host.size() - suffix);
            if (label.find('.') == std::string_view::npos && label != "api") return std::string(kHttps) + std::string(host);
        }
        from = start;
    }
}

std::optional<std::string> RunOutput::on_line(std::string_view line) {
    if (const std::size_t err = line.find(kErr); err != std::string_view::npos) {
        std::string_view rest = line.substr(err + kErr.size());
        rest = rest.substr(0, rest.find(kErr));
        last_error_ = std::string(utf8::first_scalars(util::trim(rest), kMaxErrorChars));
    }
    // Runs before the connection check, so a single line holding both the address and the report
    // registers the run.
    if (!address_) address_ = parse_tunnel_url(line);
    if (!registered_ && address_ && line.find(kRegistered) != std::string_view::npos) {
        registered_ = true;
        return address_;
    }
    return std::nullopt;
}

i18n::Phrase RunOutput::deadline_text() const {
    if (address_) return i18n::Phrase(texts::kNotConnected);
    if (!last_error_.empty()) return i18n::Phrase(texts::kNoAddressErr, last_error_);
    return i18n::Phrase(texts::kNoAddress);
}

i18n::Phrase exit_error(const ProgramExit& exit, std::string_view last_error) {
    // Without an exit code the empty phrase fills the slot, giving "cloudflared stopped." with no
    // brackets.
    const i18n::Phrase code = exit.code ? i18n::Phrase(texts::kExitCode, *exit.code) : i18n::Phrase();
    if (!last_error.empty()) return i18n::Phrase(texts::kStoppedWith, code, last_error);
    return i18n::Phrase(texts::kStopped, code);
}

std::optional<std::chrono::seconds> Backoff::on_failure(bool registered, std::chrono::steady_clock::duration ran_for) {
    if (registered && ran_for > kStableRun) failures_ = 0;
    ++failures_;
    // Tested before the shift: counts 1 to 4 give 2, 4, 8 and 16 s, and the fifth gives none.
    // After a stable run the count is 1 again, so the wait is 2 s.
    if (failures_ >= kMaxFailures) return std::nullopt;
    return std::chrono::seconds(std::int64_t{1} << failures_);
}

}  // namespace vortell::server::tunnel
