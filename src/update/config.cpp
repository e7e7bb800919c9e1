/*
 * Builds the updater's JSON configuration from build settings and test overrides, and judges
 * whether such JSON is complete enough to update from. packaged_configuration produces the object,
 * and configured_in walks it from "plugins" to "updater" and hands that entry to configured. An
 * entry passes when it has both an https feed address and a key text of the right shape. No state
 * is kept here: the environment is read again on each call.
 */
#include "update/config.h"

#include <cstdlib>

#include "core/base64.h"
#include "core/test_bases.h"
#include "core/utf8.h"

#ifndef VORTELL_UPDATE_FEED
#define VORTELL_UPDATE_FEED ""
#endif
#ifndef VORTELL_UPDATE_PUBKEY
#define VORTELL_UPDATE_PUBKEY ""
#endif
#ifndef VORTELL_PACKAGE_KIND
#define VORTELL_PACKAGE_KIND ""
#endif

namespace vortell::update {
namespace {

std::string_view trim_ws(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Well-formed UTF-8: every replacement character the decoder gives must be a real U+FFFD.
bool well_formed(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto sc = utf8::decode(text, at);
        if (sc.value == 0xFFFD && text.substr(at, 3) != "\xEF\xBF\xBD") return false;
        at += sc.size;
    }
    return true;
}

// Checks the shape of the key text, not the key: the second line is measured but its contents are
// not decoded here.
bool key_text_ok(std::string_view key) {
    const auto trimmed = trim_ws(key);
    if (trimmed.empty()) return false;
    const auto decoded = base64::decode(trimmed);
    if (!decoded || !well_formed(*decoded)) return false;
    const std::string_view text = *decoded;
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) return false;
    std::string_view first = text.substr(0, lf);
    if (first.ends_with('\r')) first.remove_suffix(1);
    // The prefix alone is 18 bytes, so a first line holding nothing after the colon is accepted.
    if (first.size() <= 17 || !first.starts_with("untrusted comment:")) return false;
    std::string_view second = text.substr(lf + 1);
    // Without a second LF, find gives npos and substr keeps the whole rest, so the last line needs
    // no line ending.
    second = second.substr(0, second.find('\n'));
    if (second.ends_with('\r')) second.remove_suffix(1);
    return trim_ws(second).size() >= 40;
}

bool test_mode() {
    const char* tb = std::getenv("VORTELL_TEST_BRIDGE");
    return tb != nullptr && std::string_view(tb) == "1";
}

}  // namespace

bool configured(const nlohmann::json* updater) {
    if (updater == nullptr || !updater->is_object()) return false;
    // contains must come before operator[], which on a const object requires the key to exist.
    return feed_address(*updater).has_value() && updater->contains("pubkey") && (*updater)["pubkey"].is_string() &&
           key_text_ok((*updater)["pubkey"].get_ref<const std::string&>());
}

bool configured_in(const nlohmann::json& packaged) {
    if (!packaged.is_object()) return false;
    const auto plugins = packaged.find("plugins");
    if (plugins == packaged.end() || !plugins->is_object()) return configured(nullptr);
    const auto updater = plugins->find("updater");
    return configured(updater == plugins->end() ? nullptr : &*updater);
}

std::optional<std::string> feed_address(const nlohmann::json& updater) {
    if (!updater.is_object()) return std::nullopt;
    const auto endpoints = updater.find("endpoints");
    if (endpoints == updater.end() || !endpoints->is_array()) return std::nullopt;
    for (const auto& e : *endpoints) {
        if (!e.is_string()) continue;
        const auto& s = e.get_ref<const std::string&>();
        if (s.size() > 7 && s.starts_with("https://")) return s;
    }
    return std::nullopt;
}

nlohmann::json packaged_configuration(std::string_view version) {
    std::string feed = VORTELL_UPDATE_FEED;
    std::string key = VORTELL_UPDATE_PUBKEY;
    // Test mode only: the loopback fake feed (checked by test_bases: loopback addresses only)
    // and the key made by the test.
    if (auto base = test_bases::lookup("update_feed")) feed = *base;
    if (test_mode()) {
        // getenv needs a terminated string, which a string_view does not promise, hence the
        // temporary std::string. An unset variable leaves the build's key in place.
        if (const char* k = std::getenv(std::string(kTestKeyVariable).c_str()); k != nullptr) key = k;
    }
    // Made an array explicitly, because a default json value would be null when there is no feed
    // to add.
    nlohmann::json endpoints = nlohmann::json::array();
    if (!feed.empty()) endpoints.push_back(feed);
    return {{"version", std::string(version)},
            {"plugins", {{"updater", {{"endpoints", endpoints}, {"pubkey", key}}}}}};
}

std::string_view package_kind() { return VORTELL_PACKAGE_KIND; }

}  // namespace vortell::update
