// The UI language and the four-language text tables.
//
// Every user-facing text exists four times, indexed 0 Romanian, 1 English, 2 Italian,
// 3 Spanish. A `Text` is built at compile time from exactly four non-empty forms with the same
// number of "{}" placeholders, so a missing translation does not compile. Log lines are not
// translated (they are Romanian).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vortell::i18n {

enum class UiLanguage : std::uint8_t { ro = 0, en = 1, it = 2, es = 3 };

// The process-wide UI language index. Starts at 0 (Romanian) until start-up loads the settings;
// read from every thread without a lock.
extern std::atomic<std::uint8_t> APP_LANG;

void set_app_lang(UiLanguage lang);
// The language texts are produced in now: the calling thread's override when one is active,
// else APP_LANG; an index outside 0..3 reads as Romanian.
std::uint8_t current();
UiLanguage current_language();

// Overrides the language for texts produced on this thread while it lives (a call speaks its
// own language whatever the UI shows).
class ScopedLanguage {
public:
    explicit ScopedLanguage(UiLanguage lang);
    ~ScopedLanguage();
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;

private:
    int previous_;
};

std::string_view language_code(UiLanguage lang);  // "ro", "en", "it", "es"

// The first UI language from the operating system's locale list (most preferred first): only the
// first non-blank entry counts; its language part "ro"/"mo" gives Romanian, "it" Italian, "es"
// Spanish, anything else (or nothing) English.
UiLanguage pick_system_language(std::span<const std::string> locales);

namespace detail {
consteval int count_placeholders(const char* s) {
    int n = 0;
    for (; *s; ++s) {
        if (s[0] == '{' && s[1] == '}') ++n;
    }
    return n;
}
}  // namespace detail

struct Text {
    std::string_view forms[4];

    consteval Text(const char* ro, const char* en, const char* it, const char* es)
        : forms{ro, en, it, es} {
        const int n = detail::count_placeholders(ro);
        for (const char* f : {ro, en, it, es}) {
            if (f == nullptr || *f == '\0') throw "a translation is empty";
            if (detail::count_placeholders(f) != n) throw "translations differ in placeholders";
        }
    }

    std::string_view in(std::uint8_t index) const { return forms[index > 3 ? 0 : index]; }
    std::string_view in(UiLanguage lang) const { return in(static_cast<std::uint8_t>(lang)); }
    // The form of the current language.
    std::string_view get() const { return in(current()); }
    std::string str() const { return std::string(get()); }
};

// The current language's form with its placeholders filled in order.
template <class... Args>
std::string format(const Text& text, Args&&... args) {
    return fmt::format(fmt::runtime(text.get()), std::forward<Args>(args)...);
}
template <class... Args>
std::string format_in(UiLanguage lang, const Text& text, Args&&... args) {
    return fmt::format(fmt::runtime(text.in(lang)), std::forward<Args>(args)...);
}
// The same by language index (0 Romanian, 1 English, 2 Italian, 3 Spanish), as the prompts count
// them.
template <class... Args>
std::string format_in(std::uint8_t lang, const Text& text, Args&&... args) {
    return fmt::format(fmt::runtime(text.in(lang)), std::forward<Args>(args)...);
}

}  // namespace vortell::i18n
