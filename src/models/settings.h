// The application-wide settings, their partial change and the checks a change must pass.
//
// `Settings` holds 22 fields; its member initialisers are the only defaults of the system (the
// JSON reader, the settings store and the application state all take them from a
// default-constructed record). It is written with every member, in declaration order, and read
// from an object (any key order, unknown keys skipped, absent keys defaulted) or an array of at
// most 22 values in declaration order.
//
// `SettingsPatch` is a change of some fields: the same 22 names, each absent unless sent. Null
// means "no change", except for the four optional texts, where it asks to clear the field. It
// is only read, never stored. `apply_settings_patch` checks a patch against the current record
// and gives the changed copy; it touches no storage and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/i18n.h"
#include "core/json.h"
#include "models/price.h"

namespace vortell::i18n {
// The JSON spelling of the UI language: the `language` setting. The ordinal is the index of
// every four-language text table.
VORTELL_JSON_ENUM(UiLanguage, "ro", "en", "it", "es")
}  // namespace vortell::i18n

namespace vortell::models {

using i18n::UiLanguage;

// Read only by the front end.
enum class ThemePref : std::uint8_t { light, dark, system };
VORTELL_JSON_ENUM(ThemePref, "light", "dark", "system")

// What happens to test calls (the purge rules are the call store's).
enum class TestRetention : std::uint8_t {
    discard,  // not kept: deleted when the front end closes the test; leftovers go at retention
    day,      // kept for 24 hours
    keep,     // kept like other calls, under `retention_days`
};
VORTELL_JSON_ENUM(TestRetention, "discard", "day", "keep")

inline constexpr std::string_view kDefaultLocalLlmEndpoint = "http://127.0.0.1:11434/v1";

struct Settings {
    ThemePref theme = ThemePref::light;
    UiLanguage language = UiLanguage::ro;
    std::string timezone = "auto";  // "auto" (the computer's zone) or an IANA zone name
    bool autostart = false;         // start at login
    bool keep_in_tray = true;       // closing the window only hides it
    bool notify_transfer = true;
    bool notify_error = true;
    bool notify_new_call = false;
    std::optional<std::string> audio_input_device;   // absent: the system's default
    std::optional<std::string> audio_output_device;  // absent: the system's default
    bool record_calls = true;
    bool mask_numbers = false;
    std::uint32_t retention_days = 30;  // [days]; 0 keeps calls for ever
    TestRetention test_retention = TestRetention::day;
    std::uint16_t server_port = 8787;   // local HTTP server on 127.0.0.1
    std::optional<std::string> public_url;  // https address for carriers; absent: the tunnel
    std::string local_llm_endpoint = std::string(kDefaultLocalLlmEndpoint);
    std::vector<PriceRate> pricing;     // no built-in prices
    bool auto_answer = true;            // this computer takes the calls
    bool monitor_calls = true;
    bool monitor_auto_listen = false;
    std::optional<std::string> alert_phone;  // "+" and digits, for SMS alerts

    bool operator==(const Settings&) const = default;
};
// Every key has a default, so {} and [] both read as the default record.
constexpr auto json_record(const Settings*) {
    using S = Settings;
    return json::record<S>(
        "Settings", json::def("theme", &S::theme), json::def("language", &S::language),
        json::def("timezone", &S::timezone), json::def("autostart", &S::autostart),
        json::def("keep_in_tray", &S::keep_in_tray), json::def("notify_transfer", &S::notify_transfer),
        json::def("notify_error", &S::notify_error), json::def("notify_new_call", &S::notify_new_call),
        json::def("audio_input_device", &S::audio_input_device),
        json::def("audio_output_device", &S::audio_output_device),
        json::def("record_calls", &S::record_calls), json::def("mask_numbers", &S::mask_numbers),
        json::def("retention_days", &S::retention_days),
        json::def("test_retention", &S::test_retention), json::def("server_port", &S::server_port),
        json::def("public_url", &S::public_url),
        json::def("local_llm_endpoint", &S::local_llm_endpoint), json::def("pricing", &S::pricing),
        json::def("auto_answer", &S::auto_answer), json::def("monitor_calls", &S::monitor_calls),
        json::def("monitor_auto_listen", &S::monitor_auto_listen),
        json::def("alert_phone", &S::alert_phone));
}

// The JSON names of the 22 fields in declaration order (the keys of the settings rows).
inline constexpr std::string_view kSettingsKeys[] = {
    "theme",           "language",           "timezone",           "autostart",
    "keep_in_tray",    "notify_transfer",    "notify_error",       "notify_new_call",
    "audio_input_device", "audio_output_device", "record_calls",   "mask_numbers",
    "retention_days",  "test_retention",     "server_port",        "public_url",
    "local_llm_endpoint", "pricing",         "auto_answer",        "monitor_calls",
    "monitor_auto_listen", "alert_phone"};
static_assert(std::size(kSettingsKeys) == decltype(json_record(static_cast<const Settings*>(nullptr)))::size);

struct SettingsPatch {
    std::optional<ThemePref> theme;
    std::optional<UiLanguage> language;
    std::optional<std::string> timezone;
    std::optional<bool> autostart;
    std::optional<bool> keep_in_tray;
    std::optional<bool> notify_transfer;
    std::optional<bool> notify_error;
    std::optional<bool> notify_new_call;
    json::Patch<std::string> audio_input_device;   // null clears
    json::Patch<std::string> audio_output_device;  // null clears
    std::optional<bool> record_calls;
    std::optional<bool> mask_numbers;
    std::optional<std::uint32_t> retention_days;
    std::optional<TestRetention> test_retention;
    std::optional<std::uint16_t> server_port;
    json::Patch<std::string> public_url;           // null clears
    std::optional<std::string> local_llm_endpoint;
    std::optional<std::vector<PriceRate>> pricing;  // replaces the whole list
    std::optional<bool> auto_answer;
    std::optional<bool> monitor_calls;
    std::optional<bool> monitor_auto_listen;
    json::Patch<std::string> alert_phone;          // null clears

    bool operator==(const SettingsPatch&) const = default;
};
// Every member may be absent; the array form takes up to 22 values, null included.
constexpr auto json_record(const SettingsPatch*) {
    using P = SettingsPatch;
    return json::record<P>(
        "SettingsPatch", json::def("theme", &P::theme), json::def("language", &P::language),
        json::def("timezone", &P::timezone), json::def("autostart", &P::autostart),
        json::def("keep_in_tray", &P::keep_in_tray), json::def("notify_transfer", &P::notify_transfer),
        json::def("notify_error", &P::notify_error), json::def("notify_new_call", &P::notify_new_call),
        json::def("audio_input_device", &P::audio_input_device),
        json::def("audio_output_device", &P::audio_output_device),
        json::def("record_calls", &P::record_calls), json::def("mask_numbers", &P::mask_numbers),
        json::def("retention_days", &P::retention_days),
        json::def("test_retention", &P::test_retention), json::def("server_port", &P::server_port),
        json::def("public_url", &P::public_url),
        json::def("local_llm_endpoint", &P::local_llm_endpoint), json::def("pricing", &P::pricing),
        json::def("auto_answer", &P::auto_answer), json::def("monitor_calls", &P::monitor_calls),
        json::def("monitor_auto_listen", &P::monitor_auto_listen),
        json::def("alert_phone", &P::alert_phone));
}

// Checks `patch` against `current` and returns the changed copy, or invalid_input with the
// message of the first failing check (current UI language). The checks run in field order:
// - timezone: trimmed; "auto" or an exact IANA zone name;
// - audio devices: a name of at most 512 characters (models/text_limits.h);
// - retention_days: at most 3650 (0 keeps calls for ever);
// - server_port: at least 1024;
// - public_url: trimmed, trailing "/" removed; at most 2,048 characters; empty clears; else
//   "https://" and a valid URL;
// - local_llm_endpoint: trimmed, trailing "/" removed; at most 2,048 characters; http or https
//   and a valid URL;
// - pricing: every price finite and not negative, a provider of at most 64 characters and a
//   model of at most 200;
// - alert_phone: trimmed; blank clears; else "+"/"00", country code and 8 to 15 digits,
//   stored as "+" and the digits.
// Device names are stored as sent (no trimming; "" is a name).
Result<Settings> apply_settings_patch(const Settings& current, const SettingsPatch& patch);

// "http://" or "https://" (lower case), then a non-empty rest that does not start with "/" and
// holds no Unicode white space. No other rule (host, port or path syntax) applies.
bool valid_http_url(std::string_view text);

}  // namespace vortell::models
