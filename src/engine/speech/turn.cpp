/*
 * Classifies short caller and agent texts by comparing them, folded, with fixed lists of words and
 * phrases. words() does the splitting; the classifiers then look up whole words or search for
 * phrases inside the text. hold_silent_hangup() builds on the others, putting is_goodbye() to the
 * caller's last message and expects_reply() to the agent's last line with text. Nothing is kept
 * between calls, so their order does not matter. A list entry with a capital or a diacritic would
 * never match.
 */
#include "engine/speech/turn.h"

#include <algorithm>
#include <array>
#include <span>

#include "core/util.h"
#include "engine/common/text_chars.h"

namespace vortell::engine {

namespace {

using List = std::span<const std::string_view>;

// Only the first two words of a text are looked up here, so common words such as "que" or "nu" do
// not count further into a sentence.
constexpr std::string_view kStopWords[] = {
    // ro
    "nu", "stai", "stati", "stop", "gata", "alo", "poftim", "ce", "cum", "pardon", "scuze", "scuzati", "asteptati",
    "asteapta", "opriti", "opreste", "hei", "domnule", "doamna",
    // en
    "no", "wait", "sorry", "what",
    // it
    "aspetti", "aspetta", "scusi", "scusa", "cosa", "prego", "basta", "senta", "senti",
    // es
    "espere", "espera", "perdone", "perdon", "disculpe", "oiga", "que", "como"};

// Entries are single words as words() yields them; "uh-huh" is one entry because inner hyphens
// stay.
constexpr std::string_view kBackchannels[] = {
    // ro
    "da", "aha", "ahaa", "aham", "mhm", "mhmm", "mm", "mmm", "hm", "hmm", "ihi", "mda", "ok", "okay", "okei", "oke",
    "bine", "asa", "sigur", "exact", "inteleg", "perfect", "corect",
    // en
    "yes", "yeah", "uh-huh", "right",
    // it
    "si", "certo", "esatto", "giusto", "capito", "bene", "perfetto", "ecco", "infatti",
    // es
    "claro", "vale", "entiendo", "perfecto", "exacto", "bueno", "cierto", "correcto", "aja"};

// A greeting of several words passes word by word: "buna ziua" needs both "buna" and "ziua" in the
// list.
constexpr std::string_view kGreetingWords[] = {"hi",    "alo",   "allo",   "buna",  "ziua",   "mana",   "ciao",      "hola",
                             "diga",  "oiga",  "dias",   "seara", "salut",  "sarut",  "hello",     "salve",
                             "pronto", "digame", "buenos", "buenas", "tardes", "dimineata", "buonasera",
                             "buongiorno"};

// The blanks around each phrase keep the match to whole words: " pa " is found in " pa " but not
// in " papa ". A new entry needs them too.
constexpr std::string_view kGoodbyes[] = {" la revedere ",   " revedere ",      " o zi buna ",       " o seara buna ",
                            " noapte buna ",   " pa ",            " pa pa ",           " bye ",
                            " goodbye ",       " have a nice day ", " arrivederci ",   " arrivederla ",
                            " buona giornata ", " buona serata ", " ciao ciao ",       " adios ",
                            " hasta luego ",   " hasta pronto ",  " hasta manana ",    " que tenga un buen dia ",
                            " que tenga buen dia ", " chao "};

// "si" is here as the joiner inside a number ("douazeci si trei"); ends_with_digits() refuses it
// as the last word.
constexpr std::string_view kNumberWords[] = {
    // ro
    "zero", "unu", "una", "doi", "doua", "trei", "patru", "cinci", "sase", "sapte", "opt", "noua", "zece",
    "unsprezece", "doisprezece", "douasprezece", "treisprezece", "paisprezece", "cincisprezece", "saisprezece",
    "saptesprezece", "optsprezece", "nouasprezece", "douazeci", "treizeci", "patruzeci", "cincizeci", "saizeci",
    "saptezeci", "optzeci", "nouazeci", "suta", "sute", "mie", "mii", "si",
    // it
    "uno", "due", "tre", "quattro", "cinque", "sei", "sette", "otto", "nove", "dieci",
    // es
    "cero", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve", "diez"};

// Searched for as plain substrings, so "spuneti" is also found in "spuneti-mi".
constexpr std::string_view kRequestPhrases[] = {"spuneti",   "spune-mi",   "dictati",     "repetati", "confirmati", "tell me",
                                  "give me",   "mi dica",    "mi dia",      "mi ripeta", "mi conferma", "mi detta",
                                  "digame",    "me dice",    "me dicta",    "me repite", "me confirma"};

// Separate from kRequestPhrases because the questions differ: "let me know" waits for an answer,
// yet does not make classify_ask() look any further.
constexpr std::string_view kReplyPhrases[] = {"spuneti-mi", "spune-mi",    "spuneti", "dictati", "repetati", "confirmati", "tell me",
                                "let me know", "mi dica",    "mi dia",  "mi ripeta", "mi conferma", "mi detta"};

// Beginnings of words, to catch inflected forms: "cifr" covers "cifra" and "cifre".
constexpr std::string_view kNumberPrefixes[] = {"nr",  "numar", "numer", "telefon", "cod",    "cnp",   "iban",   "cifr",
                                  "serie", "seria", "adres", "indirizz", "civico", "direcc", "dni"};

constexpr std::string_view kAlternatives[] = {"or", "sau", "oppure"};

// One of these, or of kAlternatives, anywhere in the sentence means that yes or no would not
// answer it.
constexpr std::string_view kQuestionWords[] = {"ce",     "cine",   "unde",   "cand",    "cum",    "cat",   "cata",   "cati",
                                 "cate",   "care",   "incotro", "what",   "where",  "when",  "who",    "how",
                                 "which",  "why",    "che",    "chi",     "dove",   "quando", "quanto", "quanta",
                                 "quanti", "quante", "quale",  "quali",   "perche", "cosa",  "que",    "quien",
                                 "quienes", "donde", "cuando", "como",    "cuanto", "cuanta", "cuantos", "cuantas",
                                 "cual",   "cuales"};

bool in(List list, std::string_view w) { return std::ranges::find(list, w) != list.end(); }

bool contains_any(std::string_view s, List list) {
    return std::ranges::any_of(list, [&](std::string_view p) { return s.find(p) != std::string_view::npos; });
}

bool all_words_in(std::string_view text, List a, List b = {}) {
    const auto w = words(text);
    // The empty case needs its own test, since all_of over no words would be true and silence
    // would pass as a confirmation.
    if (w.empty() || w.size() > 4) return false;
    return std::ranges::all_of(w, [&](const std::string& x) { return in(a, x) || in(b, x); });
}

bool is_number_word(std::string_view w) { return in(kNumberWords, w); }

}  // namespace

std::vector<std::string> words(std::string_view t) {
    const std::string folded = util::ro_fold(t);
    std::vector<std::string> out;
    std::string cur;
    auto close = [&] {
        // For "-da-" the first other character is at 1 and the last at 2, which leaves "da"; a
        // piece made only of hyphens is dropped.
        const auto a = cur.find_first_not_of('-');
        if (a != std::string::npos) out.push_back(cur.substr(a, cur.find_last_not_of('-') - a + 1));
        cur.clear();
    };
    for (const auto& c : text::chars(folded)) {
        if (text::is_alnum(c.c) || c.c == '-') {
            // Offsets come from the folded text, so the bytes must be taken from it and not from
            // `t`, whose length may differ.
            cur.append(folded, c.at, c.len);
        } else {
            close();
        }
    }
    // Closes the word that runs up to the end of the text, which no separator has closed.
    close();
    return out;
}

bool has_stop_word(std::string_view t) {
    const auto w = words(t);
    // The second word counts too, so "ei, stai" interrupts as "stai" does.
    return (!w.empty() && in(kStopWords, w[0])) || (w.size() > 1 && in(kStopWords, w[1]));
}

bool is_backchannel(std::string_view t) { return all_words_in(t, kBackchannels); }

bool is_line_check(std::string_view t) { return all_words_in(t, kBackchannels, kGreetingWords); }

bool is_goodbye(std::string_view t) {
    // The leading blank and the one after each word let the padded phrases match at both ends:
    // "Pa!" becomes " pa ".
    std::string s = " ";
    for (const auto& w : words(t)) s += w + " ";
    return contains_any(s, kGoodbyes);
}

bool ends_with_digits(std::string_view t) {
    // A question that ends in a number is asked, not dictated.
    if (text::trim_end(t).ends_with('?')) return false;
    const auto cs = text::chars(t);
    // Cuts off what follows the last letter or digit: "0722 123..." is judged as "0722 123". With
    // neither in the text this stays 0 and the answer is false.
    std::size_t end = 0;
    for (auto it = cs.rbegin(); it != cs.rend(); ++it) {
        if (text::is_alnum(it->c)) {
            end = it->at + it->len;
            break;
        }
    }
    const std::string_view stripped = t.substr(0, end);
    if (!stripped.empty() && stripped.back() >= '0' && stripped.back() <= '9') return true;
    const auto w = words(stripped);
    if (w.empty()) return false;
    // A text of one word needs one number word, a longer one needs two at its end: "doi" and
    // "douazeci si trei" count, "am doi" does not.
    if (w.back() == "si" || !is_number_word(w.back())) return false;
    if (w.size() == 1) return true;
    return is_number_word(w[w.size() - 2]);
}

AskKind classify_ask(std::string_view raw) {
    const std::string_view t = text::trim(raw);
    if (t.empty()) return AskKind::none;
    // The trailing run of closing marks and blanks, then the last sentence before it.
    const auto cs = text::chars(t);
    // The closing marks are stepped over first; otherwise the final "?" would itself be taken for
    // the end of the previous sentence and nothing would be left to judge.
    std::size_t run = cs.size();
    auto closing = [](char32_t c) {
        return text::is_white(c) || c == '"' || c == '.' || c == '!' || c == '?' || c == U'\u201D' || c == U'\u2026';
    };
    while (run > 0 && closing(cs[run - 1].c)) --run;
    std::size_t start = 0;
    for (std::size_t i = run; i > 0; --i) {
        const char32_t c = cs[i - 1].c;
        if (c == '.' || c == '!' || c == '?') {
            start = cs[i - 1].at + cs[i - 1].len;
            break;
        }
    }
    // Still includes the closing marks, which the question tests below rely on. From "Bine. Ce
    // numar aveti?" this leaves " Ce numar aveti?".
    const std::string_view s = t.substr(start);
    const auto w = words(s);
    if (s.find('?') == std::string_view::npos && !contains_any(util::ro_fold(s), kRequestPhrases)) return AskKind::none;
    // Comes before the question words are looked at: "Ce numar aveti?" contains "ce" but asks for
    // something to dictate.
    for (const auto& x : w)
        if (std::ranges::any_of(kNumberPrefixes, [&](std::string_view p) { return x.starts_with(p); }))
            return AskKind::number;
    if (text::trim_end(s).ends_with('?')) {
        if (w.empty()) return AskKind::yes_no;
        // "Ma auziti?" has none of these words and gives yes_no; "Cand veniti?" has "cand" and
        // gives none.
        const bool open = std::ranges::any_of(w, [](const std::string& x) {
            return in(kAlternatives, x) || in(kQuestionWords, x);
        });
        return open ? AskKind::none : AskKind::yes_no;
    }
    return AskKind::none;
}

bool expects_reply(std::string_view t) {
    if (t.find('?') != std::string_view::npos) return true;
    return contains_any(util::ro_fold(t), kReplyPhrases);
}

bool hold_silent_hangup(const std::vector<providers::ChatMessage>& history) {
    if (history.empty()) return false;
    const auto& last = history.back();
    if (last.role != providers::ChatRole::user || is_goodbye(last.content)) return false;
    // Agent messages without text are passed over, so the answer comes from the last line that had
    // any.
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (it->role == providers::ChatRole::assistant && !text::trim(it->content).empty())
            return expects_reply(it->content);
    }
    return true;
}

}  // namespace vortell::engine
