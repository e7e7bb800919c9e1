/*
 * Checks a settings change field by field and builds the changed record. The work happens on a
 * copy of the current settings, and the first failing check returns its message, so a caller gets
 * either a complete new record or an error, never a half-applied one. The texts at the top supply
 * those messages and the field names passed to the length checks. Addresses are first tidied, then
 * length-checked, then tested for their form.
 */
#include "models/settings.h"

#include <cmath>

#include "core/timezone.h"
#include "core/util.h"
#include "models/phone.h"
#include "core/utf8.h"
#include "models/text_limits.h"

namespace vortell::models {
namespace {

// The four strings of each text stand in the order ro, en, it, es, which is the order of the
// UiLanguage ordinals; swapping two would show a message in the wrong language.
constexpr i18n::Text kPublicUrlField{"URL-ul public", "The public URL", "L'URL pubblico", "La URL pública"};
constexpr i18n::Text kEndpointField{"Adresa serverului LLM local", "The local LLM server address",
                                    "L'indirizzo del server LLM locale", "La dirección del servidor LLM local"};
constexpr i18n::Text kDeviceField{"Numele dispozitivului audio", "The audio device name",
                                  "Il nome del dispositivo audio", "El nombre del dispositivo de audio"};
constexpr i18n::Text kPriceProviderField{"Furnizorul unui tarif", "A rate's provider", "Il fornitore di una tariffa",
                                         "El proveedor de una tarifa"};
constexpr i18n::Text kPriceModelField{"Modelul unui tarif", "A rate's model", "Il modello di una tariffa",
                                      "El modelo de una tarifa"};
// Each language needs its own {}, which the rejected zone name fills.
constexpr i18n::Text kTimezoneText{
    "Fusul orar „{}” nu e cunoscut.", "The time zone “{}” isn't known.",
    "Il fuso orario «{}» non è riconosciuto.", "La zona horaria «{}» no se reconoce."};
// The limit is written out in all four strings, so a change of kMaxRetentionDays must be repeated
// here.
constexpr i18n::Text kRetentionText{
    "Retenția poate fi de cel mult 3650 de zile (10 ani).",
    "Retention can be at most 3650 days (10 years).",
    "La conservazione può durare al massimo 3650 giorni (10 anni).",
    "La conservación puede durar como máximo 3650 días (10 años)."};
// Repeats kMinServerPort in words; the upper bound 65535 has no check of its own because the field
// is a 16-bit unsigned integer.
constexpr i18n::Text kPortText{
    "Portul serverului local trebuie să fie între 1024 și 65535.",
    "The local server port must be between 1024 and 65535.",
    "La porta del server locale deve essere tra 1024 e 65535.",
    "El puerto del servidor local debe estar entre 1024 y 65535."};
constexpr i18n::Text kPublicUrlText{
    "URL-ul public trebuie să fie o adresă https:// validă.",
    "The public URL must be a valid https:// address.",
    "L'URL pubblico deve essere un indirizzo https:// valido.",
    "La URL pública debe ser una dirección https:// válida."};
constexpr i18n::Text kEndpointText{
    "Adresa serverului LLM local trebuie să înceapă cu http:// sau https://.",
    "The local LLM server address must start with http:// or https://.",
    "L'indirizzo del server LLM locale deve iniziare con http:// o https://.",
    "La dirección del servidor LLM local debe empezar por http:// o https://."};
constexpr i18n::Text kPricingText{
    "Tarifele trebuie să fie numere pozitive.", "Rates must be positive numbers.",
    "Le tariffe devono essere numeri positivi.", "Las tarifas deben ser números positivos."};
constexpr i18n::Text kAlertPhoneText{
    "Scrie numărul de telefon cu prefixul țării, de exemplu +40 7xx xxx xxx.",
    "Write the phone number with the country code, for example +40 7xx xxx xxx.",
    "Scrivi il numero di telefono con il prefisso internazionale, ad esempio +40 7xx xxx xxx.",
    "Escribe el número de teléfono con el prefijo internacional, por ejemplo +40 7xx xxx xxx."};

constexpr std::uint32_t kMaxRetentionDays = 3650;
constexpr std::uint16_t kMinServerPort = 1024;

// Gives the error half of a Result, so a check can leave the function with a plain return.
std::unexpected<AppError> invalid(const i18n::Text& text) {
    return fail(AppError::invalid(text.str()));
}

// Trimmed, then every trailing "/" removed.
std::string clean_address(std::string_view text) {
    std::string_view s = util::trim(text);
    while (s.ends_with('/')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

bool valid_http_url(std::string_view text) {
    std::string_view rest;
    if (text.starts_with("https://")) {
        rest = text.substr(8);
    } else if (text.starts_with("http://")) {
        rest = text.substr(7);
    } else {
        return false;
    }
    if (rest.empty() || rest.front() == '/') return false;
    return !utf8::contains_white_space(rest);
}

Result<Settings> apply_settings_patch(const Settings& current, const SettingsPatch& patch) {
    // Later assignments touch only this copy; an early return drops it and leaves `current` as it
    // was.
    Settings next = current;

    if (patch.theme) next.theme = *patch.theme;
    if (patch.language) next.language = *patch.language;
    if (patch.timezone) {
        // A view into the patch's own string, copied only once accepted. " auto " is stored as
        // "auto", and the error message quotes the trimmed name.
        const std::string_view zone = util::trim(*patch.timezone);
        if (zone != "auto" && !timezone::is_zone(zone)) {
            return fail(AppError::invalid(i18n::format(kTimezoneText, zone)));
        }
        next.timezone = std::string(zone);
    }
    if (patch.autostart) next.autostart = *patch.autostart;
    if (patch.keep_in_tray) next.keep_in_tray = *patch.keep_in_tray;
    if (patch.notify_transfer) next.notify_transfer = *patch.notify_transfer;
    if (patch.notify_error) next.notify_error = *patch.notify_error;
    if (patch.notify_new_call) next.notify_new_call = *patch.notify_new_call;
    // Only a sent name has a length to check; null and absent skip the test.
    for (const auto* device : {&patch.audio_input_device, &patch.audio_output_device}) {
        if (device->has_value()) VT_CHECK(check_length(device->value(), kMaxDeviceNameChars, kDeviceField));
    }
    patch.audio_input_device.apply_to(next.audio_input_device);
    patch.audio_output_device.apply_to(next.audio_output_device);
    if (patch.record_calls) next.record_calls = *patch.record_calls;
    if (patch.mask_numbers) next.mask_numbers = *patch.mask_numbers;
    if (patch.retention_days) {
        // 3650 passes and 3651 fails; the type is unsigned, so there is no lower bound to test.
        if (*patch.retention_days > kMaxRetentionDays) return invalid(kRetentionText);
        next.retention_days = *patch.retention_days;
    }
    if (patch.test_retention) next.test_retention = *patch.test_retention;
    if (patch.server_port) {
        if (*patch.server_port < kMinServerPort) return invalid(kPortText);
        next.server_port = *patch.server_port;
    }
    // Null and a sent text are handled apart, because value() may be read only when a text is
    // there. An absent key matches neither test and keeps the current address.
    if (patch.public_url.is_null()) next.public_url.reset();
    if (patch.public_url.has_value()) {
        std::string url = clean_address(patch.public_url.value());
        // The length is measured after tidying, so surrounding blanks and trailing slashes don't
        // count towards the limit.
        VT_CHECK(check_length(url, kMaxAddressChars, kPublicUrlField));
        if (url.empty()) {
            // Reached for "", blanks and also "/", which all mean the same as null here.
            next.public_url.reset();
        } else if (url.starts_with("https://") && valid_http_url(url)) {
            next.public_url = std::move(url);
        } else {
            return invalid(kPublicUrlText);
        }
    }
    if (patch.local_llm_endpoint) {
        std::string endpoint = clean_address(*patch.local_llm_endpoint);
        VT_CHECK(check_length(endpoint, kMaxAddressChars, kEndpointField));
        // Unlike the public URL, this address can't be cleared: an empty text has no scheme and is
        // refused. Plain http is accepted here, as the default endpoint uses it.
        if (!valid_http_url(endpoint)) return invalid(kEndpointText);
        next.local_llm_endpoint = std::move(endpoint);
    }
    if (patch.pricing) {
        // All rates are checked before the list is replaced, and one bad rate refuses the whole
        // patch. An empty list skips the loop and removes every stored rate.
        for (const auto& rate : *patch.pricing) {
            // -0.0 compares equal to 0 and passes; NaN fails both tests.
            if (!std::isfinite(rate.usd) || !(rate.usd >= 0.0)) return invalid(kPricingText);
            VT_CHECK(check_length(rate.provider, kMaxPriceProviderChars, kPriceProviderField));
            VT_CHECK(check_length(rate.model, kMaxPriceModelChars, kPriceModelField));
        }
        next.pricing = *patch.pricing;
    }
    if (patch.auto_answer) next.auto_answer = *patch.auto_answer;
    if (patch.monitor_calls) next.monitor_calls = *patch.monitor_calls;
    if (patch.monitor_auto_listen) next.monitor_auto_listen = *patch.monitor_auto_listen;
    if (patch.alert_phone.is_null()) next.alert_phone.reset();
    if (patch.alert_phone.has_value()) {
        // This local shares its name with the namespace phone; the call below still compiles
        // because a name before :: is looked up only among namespaces and types. Blank input must
        // be caught before normalising, as it means clear and not a wrong number.
        const std::string_view phone = util::trim(patch.alert_phone.value());
        if (phone.empty()) {
            next.alert_phone.reset();
        } else if (auto normalised = phone::normalize_alert_phone(phone)) {
            next.alert_phone = std::move(*normalised);
        } else {
            return invalid(kAlertPhoneText);
        }
    }
    return next;
}

}  // namespace vortell::models
