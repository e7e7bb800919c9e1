/*
 * Settles which language user texts come out in: a per-thread override wins over one process-wide
 * index. It also maps system locales to a language and prints decimals with that language's
 * separator, by default the one current() resolves.
 */
#include "core/i18n.h"

#include "core/decimal_text.h"
#include "core/util.h"

namespace vortell::i18n {

std::atomic<std::uint8_t> APP_LANG{0};

namespace {
// -1: no override on this thread.
thread_local int tl_override = -1;
}  // namespace

void set_app_lang(UiLanguage lang) {
    APP_LANG.store(static_cast<std::uint8_t>(lang), std::memory_order_relaxed);
}

std::uint8_t current() {
    // Relaxed order is enough because the index stands alone and publishes no other data.
    const int value = tl_override >= 0 ? tl_override : APP_LANG.load(std::memory_order_relaxed);
    return value > 3 ? 0 : static_cast<std::uint8_t>(value);
}

UiLanguage current_language() { return static_cast<UiLanguage>(current()); }

// Keeping the outer override lets scopes nest: an Italian scope inside a Spanish one ends back in
// Spanish. Destroy them in reverse order, on the thread that made them.
ScopedLanguage::ScopedLanguage(UiLanguage lang) : previous_(tl_override) {
    tl_override = static_cast<int>(lang);
}
ScopedLanguage::~ScopedLanguage() { tl_override = previous_; }

std::string_view language_code(UiLanguage lang) {
    switch (lang) {
        case UiLanguage::en: return "en";
        case UiLanguage::it: return "it";
        case UiLanguage::es: return "es";
        case UiLanguage::ro: break;
    }
    return "ro";
}

UiLanguage pick_system_language(std::span<const std::string> locales) {
    constexpr std::string_view kBlank = " \t\r\n\f\v";
    for (const std::string& entry : locales) {
        std::string_view s = entry;
        const auto first = s.find_first_not_of(kBlank);
        if (first == std::string_view::npos) continue;
        s = s.substr(first, s.find_last_not_of(kBlank) - first + 1);
        // "it_IT.UTF-8" becomes "it"; without a separator find_first_of gives npos and the whole
        // entry stays.
        s = s.substr(0, s.find_first_of("_-"));
        const std::string lang = util::lower_ascii(s);
        if (lang == "ro" || lang == "mo") return UiLanguage::ro;
        if (lang == "it") return UiLanguage::it;
        if (lang == "es") return UiLanguage::es;
        return UiLanguage::en;
    }
    return UiLanguage::en;
}

}  // namespace vortell::i18n

namespace vortell::i18n {

std::string decimal(double value, int places, UiLanguage lang) {
    std::string text = fmt::format("{:.{}f}", value, places < 0 ? 0 : places);
    // fmt ignores the C locale here and adds no grouping, so the only '.' is the decimal point:
    // 2.5 becomes "2,5".
    if (lang != UiLanguage::en) {
        for (char& c : text) {
            if (c == '.') c = ',';
        }
    }
    return text;
}

std::string decimal(double value, int places) { return decimal(value, places, current_language()); }

}  // namespace vortell::i18n
