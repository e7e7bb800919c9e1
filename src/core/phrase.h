// A user-facing text kept as what it says rather than as a sentence: an entry of a text table
// (i18n.h) with its arguments, written out in a language only when it is shown.
//
// Statuses that a window reads again later (the tunnel's, say) keep their reason as a Phrase, so
// that a window that re-reads them after a language switch gets them in the new language and not
// in the one that was current when the thing happened.
//
//   i18n::Phrase why(texts::kGaveUp, 5, i18n::Phrase(texts::kStopped, ""));
//   why.in(i18n::UiLanguage::ro);  // "cloudflared s-a oprit de 5 ori: cloudflared s-a oprit."
//   why.str();                     // the same in the current UI language
//
// An argument is either a phrase of its own (written in the same language as the whole) or a
// value written out once with "{}" when the phrase is made: a number, or a text that comes from
// elsewhere (an operating system's or a server's error) and stays as it is in every language.
// Phrases nest only as deep as the code that builds them, never as deep as some input says.
//
// A phrase refers to its table entry: it must outlive the phrase (the tables are globals).
// Copying a phrase copies its arguments; it is a plain value, safe to read from any thread.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/args.h>
#include <fmt/format.h>

#include "core/i18n.h"

namespace vortell::i18n {

class Phrase {
public:
    // The empty text.
    Phrase() = default;

    template <class... Args>
    explicit Phrase(const Text& text, Args&&... args) : text_(&text) {
        args_.reserve(sizeof...(Args));
        (add(std::forward<Args>(args)), ...);
    }

    // A text from elsewhere, the same in every language.
    static Phrase verbatim(std::string text) {
        Phrase p;
        p.verbatim_ = std::move(text);
        return p;
    }

    std::string in(UiLanguage lang) const;
    // In the current UI language.
    std::string str() const { return in(current_language()); }

    // The same table entry with equal arguments (or the same verbatim text).
    bool operator==(const Phrase& o) const;

private:
    struct Arg;

    template <class A>
    void add(A&& arg);

    const Text* text_ = nullptr;  // none: `verbatim_` is the text
    std::string verbatim_;
    std::vector<Arg> args_;
};

struct Phrase::Arg {
    std::string plain;            // a value written out when the phrase was made
    std::vector<Phrase> nested;   // or exactly one phrase, written in the language of the whole
    bool operator==(const Arg&) const = default;
};

inline std::string Phrase::in(UiLanguage lang) const {
    if (text_ == nullptr) return verbatim_;
    fmt::dynamic_format_arg_store<fmt::format_context> store;
    store.reserve(args_.size(), args_.size());
    for (const Arg& a : args_) store.push_back(a.nested.empty() ? a.plain : a.nested.front().in(lang));
    return fmt::vformat(text_->in(lang), store);
}

inline bool Phrase::operator==(const Phrase& o) const {
    return text_ == o.text_ && verbatim_ == o.verbatim_ && args_ == o.args_;
}

template <class A>
void Phrase::add(A&& arg) {
    Arg a;
    if constexpr (std::is_same_v<std::remove_cvref_t<A>, Phrase>) {
        a.nested.push_back(std::forward<A>(arg));
    } else {
        a.plain = fmt::format("{}", std::forward<A>(arg));
    }
    args_.push_back(std::move(a));
}

}  // namespace vortell::i18n
