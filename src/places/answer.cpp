// The texts a lookup hands to the language model: written for the model, not for the caller, and
// in Romanian whatever the call's language. Each states the verdict on its first line, describes
// the place or the choices, and says exactly what to say or ask next, so that the agent confirms
// a place in one short question, never asks for a county it already knows and never asks the same
// question twice.
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/util.h"
#include "places/lookup.h"
#include "places/text.h"
#include "places/unicode.h"

namespace vortell::places {
namespace {

// Holds one placeholder, filled with the query. It is formatted through fmt::runtime, so a
// mismatch in the placeholders shows up only when the text is used, not at build time.
constexpr std::string_view kNoData =
    "REZULTAT: negăsit. Lista localităților din România lipsește din această versiune a "
    "aplicației, deci "
    "„{}” nu poate fi verificată. Nu cere din nou localitatea și nici s-o spună pe litere: "
    "notează-o așa "
    "cum a spus-o clientul și mergi mai departe.";
// Takes no placeholders: it is appended as it stands, in place of the question, once attempt is
// above 0.
constexpr std::string_view kLaterAttempt =
    "Ai mai întrebat o dată: nu repeta aceeași întrebare. Dacă localitatea e necesară, roagă "
    "clientul s-o "
    "spună pe litere sau să spună cel mai apropiat oraș mare; altfel mergi mai departe cu ce ai.";

std::string county_clause(const Index& idx, const Place& p) {
    return fmt::format("județul {}", idx.counties[p.county].name);
}

// Needs at least one candidate, since the first one is read without a check; likely_text and
// ambiguous_text rely on the same.
std::string sure_text(const Lookup& l) {
    const Index& idx = *l.index;
    const Candidate& top = l.candidates.front();
    const Place& t = idx.places[top.place];
    std::string out = fmt::format("REZULTAT: sigur. {}.\n", idx.describe(top.place));
    // Sectors and the capital have no county to name, so the model is told not to ask for one.
    if (t.kind == PlaceKind::Sector || t.kind == PlaceKind::Capital) {
        out +=
            "Bucureștiul nu are județ: nu întreba de județ (cel mult sectorul, dacă adresa îl "
            "cere).";
    } else {
        out += fmt::format("Județul este {}: nu-l mai întreba.", idx.counties[t.county].name);
    }
    // Only a loose match adds this last line, which asks for a brief confirmation of the corrected
    // name; otherwise the model gets no question to put.
    if (top.loose) {
        out += fmt::format(
            "\nS-a auzit „{}”: confirmă scurt numele corect în replica ta („{}, da?”) și mergi mai "
            "departe.",
            l.heard(), l.short_name(top.place));
    }
    return out;
}

std::string likely_text(const Lookup& l) {
    const Index& idx = *l.index;
    const Candidate& top = l.candidates.front();
    const Place& t = idx.places[top.place];
    std::string out = fmt::format("REZULTAT: probabil. S-a auzit „{}”; cel mai probabil: {}.\n",
                                  l.heard(), idx.describe(top.place));
    // Bucharest gets a fixed question that leaves out the sector; other places are asked about by
    // name and county.
    const std::string question = t.kind == PlaceKind::Sector || t.kind == PlaceKind::Capital
                                     ? std::string("Vă aflați în București?")
                                     : fmt::format("Vă aflați în {}?", l.short_name(top.place));
    out += fmt::format("Întreabă doar atât: „{}” Nu cere județul.\n", question);
    std::vector<std::string> others;
    // The first candidate is already in the question, so it is skipped here, and at most two
    // alternatives follow.
    for (std::uint32_t p : l.distinct(true)) {
        if (others.size() == 2) break;
        others.push_back(l.short_name(p));
    }
    if (others.empty()) {
        out += "Dacă spune nu, roagă-l să spună localitatea pe litere.";
    } else {
        out += fmt::format(
            "Dacă spune nu, întreabă dacă e {}; altfel roagă-l să spună localitatea pe litere.",
            join_or(others));
    }
    return out;
}

std::string ambiguous_text(const Lookup& l, unsigned attempt) {
    const Index& idx = *l.index;
    std::vector<std::uint32_t> shown = l.distinct(false);
    // The cut comes before the sort: the first three in candidate order stay, and size only
    // decides the order in which they are listed. A larger fourth place does not displace any of
    // them, and places of equal size keep their candidate order.
    if (shown.size() > 3) shown.resize(3);
    std::ranges::stable_sort(shown, [&](std::uint32_t a, std::uint32_t b) {
        return idx.size_score(a) > idx.size_score(b);
    });

    const std::string heard = l.heard();
    std::string lines;
    for (std::uint32_t p : shown) {
        if (!lines.empty()) lines.push_back('\n');
        lines += fmt::format("- {}", idx.describe(p));
    }
    std::string out =
        fmt::format("REZULTAT: ambiguu. Pentru „{}” se potrivesc:\n{}\n", heard, lines);
    // This is the first candidate, which after the sort by size need not be the first line of the
    // list.
    const Place& top = idx.places[l.candidates.front().place];
    if (l.county && top.county != *l.county) {
        out += fmt::format("În județul {} nu am găsit o localitate cu acest nume. ",
                           idx.counties[*l.county].name);
    }
    // A later attempt still lists the matches but replaces the question, so that the caller does
    // not hear it twice.
    if (attempt > 0) return out + std::string(kLaterAttempt);

    // distinct() lets one place through per name and county, so when the names are equal the
    // county is what tells the places apart. Two places called X in counties A and B give "Am
    // înțeles X — în ce județ: A sau B?". A single place goes to the other branch.
    const bool same_name = shown.size() >= 2 && std::ranges::all_of(shown, [&](std::uint32_t p) {
                               return idx.places[p].folded == idx.places[shown.front()].folded;
                           });
    std::string question;
    if (same_name) {
        std::vector<std::string> counties;
        for (std::uint32_t p : shown) counties.push_back(idx.counties[idx.places[p].county].name);
        question = fmt::format("Am înțeles {} — în ce județ: {}?", idx.places[shown.front()].name,
                               join_or(counties));
    } else {
        // The names differ here, so each choice is offered with its county, in the form short_name
        // gives.
        std::vector<std::string> names;
        for (std::uint32_t p : shown) names.push_back(l.short_name(p));
        question = fmt::format("Am înțeles „{}” — e {}?", heard, join_or(names));
    }
    return out + fmt::format("Spune-i ce ai auzit și întreabă o singură dată: „{}”", question);
}

std::string not_found_text(const Lookup& l, unsigned attempt) {
    const std::string heard = l.heard();
    // Returns before attempt is looked at, so a county given in place of a locality gets the same
    // instruction each time.
    if (l.county_only) {
        const std::string& county = l.index->counties[*l.county_only].name;
        return fmt::format(
            "REZULTAT: negăsit. „{}” pare a fi județul {}, nu o localitate: întreabă localitatea "
            "din județul {}.",
            heard, county, county);
    }
    std::string out = fmt::format(
        "REZULTAT: negăsit. Nicio localitate din România nu se potrivește cu „{}”.\n", heard);
    if (attempt > 0) return out + std::string(kLaterAttempt);
    return out + fmt::format(
                     "Spune-i ce ai auzit și roagă-l să repete: „Am înțeles «{}» — puteți repeta "
                     "localitatea?” "
                     "Dacă nici a doua oară nu se găsește, cere-o pe litere.",
                     heard);
}

}  // namespace

// One line for the model with the kind of place, the unit it belongs to and its county. The index
// must be within places, as it is not checked.
std::string Index::describe(std::uint32_t place) const {
    const Place& p = places[place];
    const Place* parent = p.parent ? &places[*p.parent] : nullptr;
    const std::string parent_name = parent ? parent->name : std::string();
    // False for every kind when the place has no parent, so the conditional texts below then fall
    // to their last choice.
    const auto parent_is = [&](PlaceKind k) { return parent && parent->kind == k; };
    const std::string county = county_clause(*this, p);
    switch (p.kind) {
        case PlaceKind::Village:
            if (parent_is(PlaceKind::Commune))
                return fmt::format("{} — sat, comuna {}, {}", p.name, parent_name, county);
            // Communes have returned above, so a parent that is not a town is worded as a
            // municipality; this covers county seats and the capital too.
            return fmt::format("{} — sat al {} {}, {}", p.name,
                               parent_is(PlaceKind::Town) ? "orașului" : "municipiului",
                               parent_name, county);
        case PlaceKind::CommuneSeatVillage:
            return fmt::format("{} — sat, reședința comunei {}, {}", p.name, parent_name, county);
        case PlaceKind::ComponentLocality:
            return fmt::format("{} — localitate a {} {}, {}", p.name,
                               parent_is(PlaceKind::Commune) ? "comunei"
                               : parent_is(PlaceKind::Town)  ? "orașului"
                                                             : "municipiului",
                               parent_name, county);
        case PlaceKind::Commune:
            return fmt::format("{} — comună, {}", p.name, county);
        case PlaceKind::Sector:
            return fmt::format("{} — sector al municipiului București", p.name);
        case PlaceKind::Town:
            return fmt::format("{} — oraș, {}", p.name, county);
        case PlaceKind::Municipality:
            return fmt::format("{} — municipiu, {}", p.name, county);
        // The county name is used alone here because the wording needs "județului", which
        // county_clause does not produce.
        case PlaceKind::CountySeat:
            return fmt::format("{} — municipiu, reședința județului {}", p.name,
                               counties[p.county].name);
        case PlaceKind::Capital:
            return fmt::format(
                "{} — capitala (municipiul București; nu are județ, are sectoarele 1–6)", p.name);
    }
    // Reached only for a kind that has no case above; the bare name is then still a usable text.
    return p.name;
}

// The form spoken in questions, shorter than describe: "X, județul Y", with the kind and the
// parent left out.
std::string Lookup::short_name(std::uint32_t place) const {
    const Place& p = index->places[place];
    if (p.kind == PlaceKind::Sector) return fmt::format("București, {}", unicode::lower(p.name));
    if (p.kind == PlaceKind::Capital) return p.name;
    // Places under this county code other than sectors and the capital are named with the
    // municipality instead of a "județul" clause.
    if (index->counties[p.county].code == 40)
        return fmt::format("{}, municipiul București", p.name);
    return fmt::format("{}, {}", p.name, county_clause(*index, p));
}

std::vector<std::uint32_t> Lookup::distinct(bool skip_first) const {
    std::vector<std::uint32_t> out;
    std::set<std::pair<std::string, std::uint32_t>> seen;
    for (const Candidate& c : candidates) {
        const Place& p = index->places[c.place];
        // The insertion succeeds only for the first place with a given folded name and county, so
        // a commune and its seat village of the same name yield one entry. Candidate order is
        // kept, which makes the first entry the first candidate.
        if (seen.emplace(util::ro_fold(p.name), p.county).second) out.push_back(c.place);
    }
    // What is dropped is therefore exactly the top candidate.
    if (skip_first && !out.empty()) out.erase(out.begin());
    return out;
}

std::string Lookup::heard() const {
    // A query of five or more words is probably a sentence, so the part matched by the first
    // candidate is quoted instead. Four words, or no candidates at all, give back the whole query.
    if (!candidates.empty() && unicode::count_blank_separated(query) >= 5)
        return candidates.front().heard;
    return query;
}

std::string Lookup::text_for_attempt(unsigned attempt) const {
    // Tested before the verdict, because the functions below dereference the index. An empty index
    // is reported as missing data, not as a place that does not exist.
    if (index == nullptr || index->empty()) return fmt::format(fmt::runtime(kNoData), query);
    switch (verdict) {
        // Sure and Likely ignore attempt; only the two texts below change when a question was
        // already asked.
        case Verdict::Sure:
            return sure_text(*this);
        case Verdict::Likely:
            return likely_text(*this);
        case Verdict::Ambiguous:
            return ambiguous_text(*this, attempt);
        case Verdict::NotFound:
            break;
    }
    return not_found_text(*this, attempt);
}

std::string join_or(std::span<const std::string> texts) {
    if (texts.empty()) return {};
    if (texts.size() == 1) return texts.front();
    std::string out;
    // Stops before the last item, which is joined by "sau": a, b, c become "a, b sau c", and two
    // items get no comma.
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += texts[i];
    }
    return out + " sau " + texts.back();
}

std::string answer(const Index& index, std::string_view localitate,
                   std::optional<std::string_view> judet, unsigned attempt) {
    // The text is returned by value, so nothing in it depends on the temporary lookup result.
    return index.lookup(localitate, judet).text_for_attempt(attempt);
}

std::string answer(std::string_view localitate, std::optional<std::string_view> judet,
                   unsigned attempt) {
    // Here index() calls the function; in the overload above, the parameter of the same name hides
    // it.
    return answer(index(), localitate, judet, attempt);
}

}  // namespace vortell::places
