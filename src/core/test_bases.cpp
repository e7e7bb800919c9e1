/*
 * Turns one environment variable into a table from service name to loopback address and keeps it
 * for the whole process. load_from_environment reads the environment, parse sifts the pairs
 * through known_name and is_loopback_url, and install stores what is left for lookup to answer
 * from. parse neither logs nor touches the shared table: it hands its warnings back as text, and
 * the loader writes them out. The shared table is reached only under its mutex, and readers get
 * copies.
 */
#include "core/test_bases.h"

#include <array>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/catalog.h"
#include "core/log.h"

namespace vortell::test_bases {
namespace {

// Services outside the provider catalogue whose clients take a test override too. A new one is
// one more entry here.
constexpr std::array<std::string_view, 9> kExtraNames = {"twilio", "cloudflared", "model_host", "telnyx", "zadarma",
                                                              "chatgpt_auth", "telegram", "web2sms", "update_feed"};

std::mutex g_mu;
Map g_bases;  // GUARDED_BY(g_mu)

// The result is a view into the caller's text and lives only as long as that text. Only spaces and
// tabs are dropped, so a line break stays in place and makes is_loopback_url refuse the address.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool all_digits(std::string_view s) {
    // Refusing empty text matters to the callers: std::stoi throws when it finds no digit, and
    // they rely on this check, with their own size limits, before calling it.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool loopback_v4(std::string_view host) {
    int parts = 0;
    while (true) {
        const auto dot = host.find('.');
        const std::string_view part = host.substr(0, dot);
        if (!all_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
        if (parts == 0 && part != "127") return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts == 4;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

bool known_name(std::string_view name) {
    if (catalog::get(name) != nullptr) return true;
    for (std::string_view extra : kExtraNames)
        if (extra == name) return true;
    return false;
}

bool is_loopback_url(std::string_view url) {
    for (char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return false;
    }
    const std::string head = lower(url.substr(0, 8));
    std::string_view rest;
    if (head.starts_with("http://")) rest = url.substr(7);
    else if (head.starts_with("https://")) rest = url.substr(8);
    else return false;
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Text before "@" is a user part, not the host, so a loopback name there would say nothing
    // about where the request goes.
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    std::string_view port;
    // The colons of an IPv6 address would be taken for the port mark, so the bracketed form is
    // split at "]" first: "[::1]:4010" gives host "[::1]" and port ":4010".
    if (host.starts_with("[")) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        port = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (host != "[::1]") return false;
    } else {
        const auto colon = host.find(':');
        if (colon != std::string_view::npos) {
            port = host.substr(colon);
            host = host.substr(0, colon);
        }
        if (lower(host) != "localhost" && !loopback_v4(host)) return false;
    }
    if (!port.empty()) {
        if (port.front() != ':') return false;
        port.remove_prefix(1);
        // A lone ":" leaves an empty port, which all_digits refuses. The limit of five digits
        // keeps std::stoi in range before the comparison with 65535.
        if (!all_digits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535) return false;
    }
    return true;
}

Parsed parse(std::optional<std::string_view> value, bool test_mode) {
    Parsed out;
    if (!value) return out;
    if (!test_mode) {
        out.warnings.push_back(
            fmt::format("test: {} este ignorată: aplicația nu rulează în modul de test (VORTELL_TEST_BRIDGE=1)", kVariable));
        return out;
    }
    std::string_view rest = *value;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view pair = trim_blanks(rest.substr(0, comma));
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            const std::string_view name = eq == std::string_view::npos ? pair : trim_blanks(pair.substr(0, eq));
            const std::string_view url = eq == std::string_view::npos ? std::string_view() : trim_blanks(pair.substr(eq + 1));
            if (eq == std::string_view::npos || name.empty() || url.empty()) {
                out.warnings.push_back(fmt::format("test: {}: perechea „{}” este ignorată (se așteaptă furnizor=adresă)",
                                                   kVariable, pair));
            } else if (!known_name(name)) {
                out.warnings.push_back(
                    fmt::format("test: {}: furnizorul „{}” nu este cunoscut; adresa lui este ignorată", kVariable, name));
            } else if (!is_loopback_url(url)) {
                out.warnings.push_back(fmt::format(
                    "test: {}: adresa pentru {} nu este pe acest calculator (127.0.0.1, localhost, [::1]); este ignorată",
                    kVariable, name));
            } else {
                // Only an accepted pair gets here, so a later pair that is refused leaves an
                // earlier accepted address for the same name in place.
                out.bases[std::string(name)] = std::string(url);
            }
        }
        // This must come before the removal below: npos + 1 wraps to 0, nothing would be removed
        // and the last pair would be read forever.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

Map load_from_environment() {
    const char* bridge = std::getenv("VORTELL_TEST_BRIDGE");
    const bool test_mode = bridge != nullptr && std::string_view(bridge) == "1";
    const char* raw = std::getenv(std::string(kVariable).c_str());
    Parsed parsed = parse(raw ? std::optional<std::string_view>(raw) : std::nullopt, test_mode);
    auto& logger = log::get("test");
    for (const auto& w : parsed.warnings) logger.warn("{}", w);
    for (const auto& [name, url] : parsed.bases) logger.info("test: {} folosește adresa de test {}", name, url);
    install(parsed.bases);
    return parsed.bases;
}

void install(Map bases) {
    std::lock_guard lock(g_mu);
    g_bases = std::move(bases);
}

Map installed() {
    std::lock_guard lock(g_mu);
    return g_bases;
}

std::optional<std::string> lookup(std::string_view name) {
    std::lock_guard lock(g_mu);
    // The map's transparent comparison (std::less<>) finds a string_view without building a
    // std::string. The address is copied out while the lock is held, so a later install cannot
    // pull it from under the caller.
    if (auto it = g_bases.find(name); it != g_bases.end()) return it->second;
    return std::nullopt;
}

}  // namespace vortell::test_bases
