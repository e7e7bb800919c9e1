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
//
// Kept in a store (a database column, a vault record), a phrase is written out in each UI
// language at once (`stored`), behind a mark that no sentence begins with, and read back with
// `shown_in`; a text stored before phrases were, or by another program, is shown as it stands.
// A phrase that reads the same in every language (a server's text, a number) is kept as that
// text alone, so what comes from elsewhere costs a store no more than before. No sentence is kept
// with the mark in front of it (it would read as a form inside the form).
// The store holds the sentences rather than names of table entries, so the tables stay free to
// change, the layer that reads the store needs none of them, and a backup that carries the value
// carries readable sentences:
//
//   "\x1e" "v1" {"ro":"Pagina a răspuns cu eroarea 404.","en":"The page responded with error 404.",
//                 "it":"...","es":"..."}
//
// The mark is the record separator (U+001E), which shows nothing and which no sentence of ours,
// nor a library's or a server's, begins with: any text that begins with it is a stored form, of
// this version ("v1") or of another. A form can come back damaged (a backup edited or cut short,
// another program's writing): it is then read as readable text all the same, never as its mark
// and its JSON (see `shown_in`). Words that others wrote are kept where such forms are
// (`kept_as_written`) without the record separators they may begin with, so that no read takes
// them for one.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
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

    // The sentence of each UI language written out already, by `write(lang)` called once per
    // language here: for a text that is cut, masked or picked apart language by language (the
    // first sentence of an error, a text clipped to a store's limit), which no table entry says.
    template <class F>
    static Phrase each(F&& write) {
        Phrase p;
        p.forms_.reserve(4);
        for (std::uint8_t i = 0; i < 4; ++i) p.forms_.push_back(std::string(write(static_cast<UiLanguage>(i))));
        return p;
    }
    // The same phrase with each language's sentence passed through `change`.
    template <class F>
    Phrase changed(F&& change) const {
        return each([&](UiLanguage lang) { return change(in(lang)); });
    }

    // This phrase and `next` one after the other (a sentence and the detail it ends with), in each
    // language.
    Phrase then(const Phrase& next) const {
        return each([&](UiLanguage lang) { return in(lang) + next.in(lang); });
    }

    // The same phrase written without the full stops it ends with, for a sentence that goes
    // inside another one ("... ({})."), in every language it is written in.
    Phrase without_final_stops() const {
        Phrase p = *this;
        p.without_stops_ = true;
        return p;
    }

    std::string in(UiLanguage lang) const;
    // In the current UI language.
    std::string str() const { return in(current_language()); }
    // The form a store keeps (see above); `shown_in` gives each language back.
    std::string stored() const;

    // The same table entry with equal arguments (or the same verbatim text).
    bool operator==(const Phrase& o) const;

private:
    struct Arg;

    template <class A>
    void add(A&& arg);

    const Text* text_ = nullptr;  // none: `forms_`, else `verbatim_` is the text
    std::string verbatim_;
    std::vector<std::string> forms_;  // written out already, by language index (`each`)
    std::vector<Arg> args_;
    bool without_stops_ = false;
};

// Debug form (test failures): the phrase in the current UI language.
std::ostream& operator<<(std::ostream& os, const Phrase& phrase);

// The longest sentence the system keeps of one of its own texts [characters]: a form holds at
// most four of them. After-call runs keep their answers, errors and tool results to 16,000
// characters and a notice that says they were cut, the longest of its texts.
inline constexpr std::size_t kMaxStoredChars = 16'000 + 200;

// The text of a value that a store kept, in `lang`: the language's sentence of a stored phrase;
// any other text as it stands. A damaged form never shows its mark or its JSON, and is never an
// error, since what was stored can come from a backup file of unknown origin: it gives the
// language's sentence, or the English one, or any it holds (a sentence cut short as far as it
// goes), or else its own words without the mark; the marker alone reads as the empty text. A
// form nested in a form is read through, up to a few levels. Only the first bytes of a form that
// no writer could have made (longer than four sentences of `kMaxStoredChars`) are read.
std::string shown_in(std::string_view stored, UiLanguage lang);
// The same in the current UI language.
inline std::string shown(std::string_view stored) { return shown_in(stored, current_language()); }
// Whether the text is a stored form (begins with the mark), whole or damaged.
bool is_stored_phrase(std::string_view stored);

// Words that others wrote (a tool's result, a model's reason), for a store whose texts are read
// as stored phrases: the same words without the record separators they may begin with (which
// show nothing), so that no read takes them for a stored phrase, whatever they begin with.
std::string kept_as_written(std::string_view words);

// A value of a store as this version keeps it, each sentence at most `max_chars` characters: a
// form is read whole (whatever its length) and written again from the sentences it reads as (a
// damaged one becomes readable text, a nested one what it holds), any other text is cut to the
// limit. What a backup brings into the columns of stored texts goes through here, once.
std::string bounded_stored(std::string_view stored, std::size_t max_chars = kMaxStoredChars);

struct Phrase::Arg {
    std::string plain;            // a value written out when the phrase was made
    std::vector<Phrase> nested;   // or exactly one phrase, written in the language of the whole
    bool operator==(const Arg&) const = default;
};

inline std::string Phrase::in(UiLanguage lang) const {
    std::string out;
    if (!forms_.empty()) {
        out = forms_[static_cast<std::size_t>(lang) < forms_.size() ? static_cast<std::size_t>(lang) : 0];
    } else if (text_ == nullptr) {
        out = verbatim_;
    } else {
        fmt::dynamic_format_arg_store<fmt::format_context> store;
        store.reserve(args_.size(), args_.size());
        for (const Arg& a : args_) store.push_back(a.nested.empty() ? a.plain : a.nested.front().in(lang));
        out = fmt::vformat(text_->in(lang), store);
    }
    if (without_stops_) {
        while (out.ends_with('.')) out.pop_back();
    }
    return out;
}

inline bool Phrase::operator==(const Phrase& o) const {
    return text_ == o.text_ && verbatim_ == o.verbatim_ && forms_ == o.forms_ && args_ == o.args_ &&
           without_stops_ == o.without_stops_;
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
