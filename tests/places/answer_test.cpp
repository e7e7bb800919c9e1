// The answers the language model gets back from the locality tool, byte for byte: the engine
// counts earlier answers by their first words, and the model follows what they tell it to ask.
#include <algorithm>

#include <gtest/gtest.h>

#include "places/lookup.h"
#include "places_support.h"

namespace vortell::places {
namespace {

using test::fixture;
using test::parse_rows;
using test::place_named;

// Runs the lookup and renders its text in one step. `attempt` is the number of times the caller
// was already asked: 0 gives the first question, higher values the wording for a repeat.
std::string answer_of(const Index& idx, std::string_view query,
                      std::optional<std::string_view> judet = std::nullopt, unsigned attempt = 0) {
    return idx.lookup(query, judet).text_for_attempt(attempt);
}

// A sure answer has a first line with the full description and a second that settles the county. A
// third appears when the heard spelling differs from the real name. The county in the first query
// matters: Florești alone is ambiguous, as a later test shows.
TEST(PlaceAnswer, Sure) {
    const Index& idx = fixture();
    EXPECT_EQ(answer_of(idx, "Florești, Cluj"),
              "REZULTAT: sigur. Florești — comună, județul Cluj.\n"
              "Județul este Cluj: nu-l mai întreba.");
    // Misheard: the model confirms the right name in passing.
    EXPECT_EQ(answer_of(idx, "Rimnicu Vilcea"),
              "REZULTAT: sigur. Râmnicu Vâlcea — municipiu, reședința județului Vâlcea.\n"
              "Județul este Vâlcea: nu-l mai întreba.\n"
              "S-a auzit „Rimnicu Vilcea”: confirmă scurt numele corect în replica ta („Râmnicu "
              "Vâlcea, județul "
              "Vâlcea, da?”) și mergi mai departe.");
    // București has no county to ask for.
    EXPECT_EQ(
        answer_of(idx, "Sectorul 3"),
        "REZULTAT: sigur. Sectorul 3 — sector al municipiului București.\n"
        "Bucureștiul nu are județ: nu întreba de județ (cel mult sectorul, dacă adresa îl cere).");
    // The capital describes itself with its sectors but shares the closing line with Sectorul 3,
    // since neither has a county to ask about.
    EXPECT_EQ(
        answer_of(idx, "București"),
        "REZULTAT: sigur. București — capitala (municipiul București; nu are județ, are sectoarele "
        "1–6).\n"
        "Bucureștiul nu are județ: nu întreba de județ (cel mult sectorul, dacă adresa îl cere).");
}

// A likely answer names one place, gives the model a yes-or-no question about it, and keeps the
// runners-up for a no. In the long query the heard text is cut to four words starting at the
// matched name, and Aiud, though spoken earlier, is not offered.
TEST(PlaceAnswer, Likely) {
    const Index& idx = fixture();
    EXPECT_EQ(answer_of(idx, "Tarnița"),
              "REZULTAT: probabil. S-a auzit „Tarnița”; cel mai probabil: Tarnița — sat, comuna "
              "Bucium, județul Alba.\n"
              "Întreabă doar atât: „Vă aflați în Tarnița, județul Alba?” Nu cere județul.\n"
              "Dacă spune nu, întreabă dacă e Tarnița, județul Prahova; altfel roagă-l să spună "
              "localitatea pe litere.");
    // Two alternatives at most.
    EXPECT_EQ(answer_of(idx, "vreau Aiud zzz yyy xxx Florești www vvv uuu ttt sss"),
              "REZULTAT: probabil. S-a auzit „Florești Www Vvv Uuu”; cel mai probabil: Florești — "
              "comună, județul Cluj.\n"
              "Întreabă doar atât: „Vă aflați în Florești, județul Cluj?” Nu cere județul.\n"
              "Dacă spune nu, întreabă dacă e Florești, județul Prahova sau Ploiești, județul "
              "Prahova; altfel "
              "roagă-l să spună localitatea pe litere.");
    // The capital, heard loosely, with a town close behind: the question names București alone.
    const Index capital = parse_rows(
        "J|1|Alba\nJ|40|București\n"
        "10|9|40|403|București|\n"
        "20|2|1||Bucureșta|100000\n");
    // Once ș is read as s, both București and Bucureșta are one letter longer than the query, so
    // spelling alone does not separate them. The first line keeps the capital's long description,
    // while the question has the bare name; the alternative still carries its county.
    EXPECT_EQ(answer_of(capital, "Bucurest"),
              "REZULTAT: probabil. S-a auzit „Bucurest”; cel mai probabil: București — capitala "
              "(municipiul București; "
              "nu are județ, are sectoarele 1–6).\n"
              "Întreabă doar atât: „Vă aflați în București?” Nu cere județul.\n"
              "Dacă spune nu, întreabă dacă e Bucureșta, județul Alba; altfel roagă-l să spună "
              "localitatea pe litere.");
    // No other distinct place: the same village twice in the rival county is one alternative.
    const Index lone = parse_rows(
        "J|1|Alba\nJ|2|Arad\n"
        "1|3|1||Bucium|1500\n2|3|2||Vinga|1500\n"
        "3|23|1|1|Tarnița|9000\n"
        "4|23|2|2|Tarnița|1000\n");
    // Two villages share the name, 9000 people in Alba against 1000 in Arad. The gap makes the
    // larger one likely without making it sure.
    const Lookup l = lone.lookup("Tarnița", std::nullopt);
    ASSERT_EQ(l.verdict, Verdict::Likely);
    // Passing true leaves out the place already proposed, so the rival in Arad is what remains.
    EXPECT_EQ(l.distinct(true).size(), 1u);
    // With the rival gone from the candidates, the fallback without alternatives ends the answer.
    Lookup alone = l;
    // The text is built from the candidates when it is asked for, so shortening the list on a copy
    // is enough to reach the wording without alternatives. The first candidate, the proposed
    // place, stays.
    alone.candidates.resize(1);
    EXPECT_TRUE(alone.text_for_attempt(0).ends_with(
        "\nDacă spune nu, roagă-l să spună localitatea pe litere."));
}

// Sure and likely answers give the model no open question to repeat, so attempt 3 must read
// exactly like attempt 0. The queries cover a likely name, an exact one and a misspelt one.
TEST(PlaceAnswer, LikelyAndSureIgnoreTheAttempt) {
    const Index& idx = fixture();
    for (const char* q : {"Tarnița", "Aiud", "Rimnicu Vilcea"}) {
        EXPECT_EQ(answer_of(idx, q, std::nullopt, 0), answer_of(idx, q, std::nullopt, 3)) << q;
    }
}

TEST(PlaceAnswer, AmbiguousAsksOnceThenStops) {
    const Index& idx = fixture();
    // Shared by the first and the later answers: a repeat changes the instruction below the list,
    // not the list. The fixture also has a Florești in Alba, part of Aiud, which is not among
    // these three.
    const std::string lines =
        "REZULTAT: ambiguu. Pentru „Florești” se potrivesc:\n"
        "- Florești — comună, județul Cluj\n"
        "- Florești — comună, județul Prahova\n"
        "- Florești — sat, comuna Florești-Stoenești, județul Giurgiu\n";
    // As the three places have the same name, the question says it once and asks for the county
    // alone.
    EXPECT_EQ(answer_of(idx, "Florești"), lines +
                                              "Spune-i ce ai auzit și întreabă o singură dată: „Am "
                                              "înțeles Florești — în ce județ: Cluj, "
                                              "Prahova sau Giurgiu?”");
    const std::string later =
        "Ai mai întrebat o dată: nu repeta aceeași întrebare. Dacă localitatea e necesară, roagă "
        "clientul s-o spună "
        "pe litere sau să spună cel mai apropiat oraș mare; altfel mergi mai departe cu ce ai.";
    // Attempts 1 and 7 give the same text: what counts is whether the question was asked before,
    // not how often.
    EXPECT_EQ(answer_of(idx, "Florești", std::nullopt, 1), lines + later);
    EXPECT_EQ(answer_of(idx, "Florești", std::nullopt, 7), lines + later);

    // Places of different names: the question names each with its county.
    EXPECT_EQ(answer_of(idx, "Năvodari"),
              "REZULTAT: ambiguu. Pentru „Năvodari” se potrivesc:\n"
              "- Năvodari — oraș, județul Mureș\n"
              "- Năvodari — oraș, județul Vâlcea\n"
              "Spune-i ce ai auzit și întreabă o singură dată: „Am înțeles Năvodari — în ce județ: "
              "Mureș sau Vâlcea?”");
    // "judet" names a county without the place.
    EXPECT_EQ(answer_of(idx, "Aiud", "Prahova"),
              "REZULTAT: ambiguu. Pentru „Aiud” se potrivesc:\n"
              "- Aiud — municipiu, județul Alba\n"
              "În județul Prahova nu am găsit o localitate cu acest nume. Spune-i ce ai auzit și "
              "întreabă o singură "
              "dată: „Am înțeles „Aiud” — e Aiud, județul Alba?”");
    // Aiud alone is a sure match, but a county that contradicts it lowers the verdict to ambiguous
    // even with one candidate. The sentence about Prahova stays on a repeat; just the question
    // after it gives way to the later instruction.
    EXPECT_EQ(answer_of(idx, "Aiud", "Prahova", 1),
              "REZULTAT: ambiguu. Pentru „Aiud” se potrivesc:\n"
              "- Aiud — municipiu, județul Alba\n"
              "În județul Prahova nu am găsit o localitate cu acest nume. " +
                  later);
}

TEST(PlaceAnswer, AmbiguousShowsThreeDistinctPlacesLargestFirst) {
    // Four candidates; a second village of the same name in one county is not shown twice; the
    // three shown are re-ordered by population.
    const Index idx = parse_rows(
        "J|1|Alba\nJ|2|Arad\nJ|3|Argeș\nJ|4|Bacău\n"
        "10|3|1||Ca|1500\n20|3|2||Cb|1500\n30|3|3||Cc|1500\n40|3|4||Cd|1500\n"
        "11|23|1|10|Lunca Mare|1000\n"
        "12|23|1|10|Lunca Mare|1000\n"
        "21|23|2|20|Lunca Mare|1000\n"
        "31|23|3|30|Lunca Mare|1000\n"
        "41|23|4|40|Lunca Mare|1200\n");
    // Rows 11 and 12 are the same village name in Alba, so five rows make four distinct places.
    // Bacău has 1200 people and the others 1000.
    const Lookup l = idx.lookup("Lunca Mare", std::nullopt);
    ASSERT_EQ(l.verdict, Verdict::Ambiguous);
    const auto shown = l.distinct(false);
    // Asserted rather than expected, because the next check reads the first element.
    ASSERT_EQ(shown.size(), 4u);
    // `distinct` gives indices into `places`, and a place's county is in turn an index into
    // `counties`.
    EXPECT_EQ(idx.counties[idx.places[shown[0]].county].name,
              "Bacău");  // largest ranks first already
    // Four distinct places, three lines: Bacău leads by size, Alba and Arad follow in the order of
    // their rows, and Argeș, equal to them in size, is cut. The question lists the same three
    // counties, so the model cannot ask about a place it was not shown.
    EXPECT_EQ(l.text_for_attempt(0),
              "REZULTAT: ambiguu. Pentru „Lunca Mare” se potrivesc:\n"
              "- Lunca Mare — sat, comuna Cd, județul Bacău\n"
              "- Lunca Mare — sat, comuna Ca, județul Alba\n"
              "- Lunca Mare — sat, comuna Cb, județul Arad\n"
              "Spune-i ce ai auzit și întreabă o singură dată: „Am înțeles Lunca Mare — în ce "
              "județ: Bacău, Alba sau "
              "Arad?”");
    // The re-ordering by size: a town heard loosely ranks third but is shown first.
    const Index mixed = parse_rows(
        "J|1|Alba\nJ|2|Arad\nJ|3|Argeș\n"
        "10|3|1||Ca|1500\n20|3|2||Cb|1500\n"
        "11|23|1|10|Caras|1000\n"
        "21|23|2|20|Caras|1000\n"
        "30|2|3||Carasi|8000\n");
    // Carasi has one letter more than the query, so the two exact villages match better; with 8000
    // people against 1000 each it still moves to the top of the list.
    const Lookup m = mixed.lookup("Caras", std::nullopt);
    ASSERT_EQ(m.verdict, Verdict::Ambiguous);
    // The names differ here, so a question about the county alone would not do: it quotes what was
    // heard and gives each place with its own county.
    EXPECT_EQ(m.text_for_attempt(0),
              "REZULTAT: ambiguu. Pentru „Caras” se potrivesc:\n"
              "- Carasi — oraș, județul Argeș\n"
              "- Caras — sat, comuna Ca, județul Alba\n"
              "- Caras — sat, comuna Cb, județul Arad\n"
              "Spune-i ce ai auzit și întreabă o singură dată: „Am înțeles „Caras” — e Carasi, "
              "județul Argeș, "
              "Caras, județul Alba sau Caras, județul Arad?”");
}

TEST(PlaceAnswer, NotFound) {
    const Index& idx = fixture();
    // The spaces around the query are gone from both quotations, so the model does not read them
    // back.
    EXPECT_EQ(answer_of(idx, " Xqzwk "),
              "REZULTAT: negăsit. Nicio localitate din România nu se potrivește cu „Xqzwk”.\n"
              "Spune-i ce ai auzit și roagă-l să repete: „Am înțeles «Xqzwk» — puteți repeta "
              "localitatea?” Dacă "
              "nici a doua oară nu se găsește, cere-o pe litere.");
    // The first line stays the same at attempt 1; the request to repeat is replaced by the
    // instruction that ambiguous answers also use from the second time on.
    EXPECT_EQ(answer_of(idx, "Xqzwk", std::nullopt, 1),
              "REZULTAT: negăsit. Nicio localitate din România nu se potrivește cu „Xqzwk”.\n"
              "Ai mai întrebat o dată: nu repeta aceeași întrebare. Dacă localitatea e necesară, "
              "roagă clientul s-o "
              "spună pe litere sau să spună cel mai apropiat oraș mare; altfel mergi mai departe "
              "cu ce ai.");
    // An empty query is an ordinary miss with empty quotation marks, not an error.
    EXPECT_EQ(answer_of(idx, ""),
              "REZULTAT: negăsit. Nicio localitate din România nu se potrivește cu „”.\n"
              "Spune-i ce ai auzit și roagă-l să repete: „Am înțeles «» — puteți repeta "
              "localitatea?” Dacă nici a "
              "doua oară nu se găsește, cere-o pe litere.");
    // A county instead of a locality: the same answer at every attempt.
    const std::string county =
        "REZULTAT: negăsit. „Prahova” pare a fi județul Prahova, nu o localitate: întreabă "
        "localitatea din județul "
        "Prahova.";
    for (unsigned attempt : {0u, 1u, 2u})
        EXPECT_EQ(answer_of(idx, "Prahova", std::nullopt, attempt), county);
}

// Fixes the opening words apart from the full texts, so a change of wording further on cannot hide
// a changed verdict.
TEST(PlaceAnswer, EveryAnswerBeginsWithTheVerdict) {
    const Index& idx = fixture();
    struct Case {
        const char* query;
        const char* start;
    };
    // One query for each of the four verdicts, and Prahova as a second kind of miss, where a
    // county was named instead of a locality.
    const Case cases[] = {
        {"Aiud", "REZULTAT: sigur. "},       {"Tarnița", "REZULTAT: probabil. "},
        {"Florești", "REZULTAT: ambiguu. "}, {"Xqzwk", "REZULTAT: negăsit. "},
        {"Prahova", "REZULTAT: negăsit. "},
    };
    for (const auto& c : cases) {
        for (unsigned attempt : {0u, 1u})
            EXPECT_TRUE(answer_of(idx, c.query, std::nullopt, attempt).starts_with(c.start))
                << c.query;
    }
}

// With no places loaded, a miss says nothing about what the caller said, so the model is told to
// note the name and move on instead of asking again.
TEST(PlaceAnswer, WithoutAListTheAnswerSaysSo) {
    const Index empty;
    const std::string expected =
        "REZULTAT: negăsit. Lista localităților din România lipsește din această versiune a "
        "aplicației, deci "
        "„Florești” nu poate fi verificată. Nu cere din nou localitatea și nici s-o spună pe "
        "litere: notează-o așa "
        "cum a spus-o clientul și mergi mai departe.";
    // The two calls differ in outer spaces, county and attempt, and none of these may change the
    // text.
    EXPECT_EQ(answer(empty, " Florești ", "Cluj", 0), expected);
    EXPECT_EQ(answer(empty, "Florești", std::nullopt, 2), expected);
    // A default-made Lookup, which no index produced, must fall back to the same opening.
    EXPECT_TRUE(Lookup{}.text_for_attempt(0).starts_with("REZULTAT: negăsit. Lista localităților"));
}

TEST(PlaceAnswer, Descriptions) {
    const Index& idx = fixture();
    struct Case {
        const char* name;
        // Part of the key, not of the expectation: Florești occurs below in both Alba and Prahova,
        // and the name alone would not pick one.
        const char* county;
        const char* description;
    };
    // The wording follows the place's role and what it belongs to: a village names its commune,
    // town or municipality, a seat says of what it is the seat, and places standing on their own
    // give just their county. Sectors and the capital have no county part.
    const Case cases[] = {
        {"Tarnița", "Alba", "Tarnița — sat, comuna Bucium, județul Alba"},
        {"Sfântu Gheorghe", "Mureș", "Sfântu Gheorghe — sat al orașului Iernut, județul Mureș"},
        {"Gâmbaș", "Alba", "Gâmbaș — sat al municipiului Aiud, județul Alba"},
        {"Luna de Sus", "Cluj", "Luna de Sus — sat, reședința comunei Florești, județul Cluj"},
        {"Bărăbanț", "Alba", "Bărăbanț — localitate a comunei Bucium, județul Alba"},
        {"Bicălatu", "Cluj", "Bicălatu — localitate a orașului Huedin, județul Cluj"},
        {"Florești", "Alba", "Florești — localitate a municipiului Aiud, județul Alba"},
        {"Florești", "Prahova", "Florești — comună, județul Prahova"},
        {"Sectorul 1", "București", "Sectorul 1 — sector al municipiului București"},
        {"Huedin", "Cluj", "Huedin — oraș, județul Cluj"},
        {"Câmpina", "Prahova", "Câmpina — municipiu, județul Prahova"},
        {"Cluj-Napoca", "Cluj", "Cluj-Napoca — municipiu, reședința județului Cluj"},
        {"București", "București",
         "București — capitala (municipiul București; nu are județ, are sectoarele 1–6)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(idx.describe(place_named(idx, c.name, c.county)), c.description);
}

TEST(PlaceAnswer, ShortNames) {
    const Index& idx = fixture();
    // The query is of no importance here; the lookup merely provides an object whose `short_name`
    // can be asked about other places of the same index.
    const Lookup l = idx.lookup("Aiud", std::nullopt);
    // The short form puts the city first, the reverse of the long description, so that it reads
    // naturally inside a question.
    EXPECT_EQ(l.short_name(place_named(idx, "Sectorul 3", "București")), "București, sectorul 3");
    EXPECT_EQ(l.short_name(place_named(idx, "București", "București")), "București");
    EXPECT_EQ(l.short_name(place_named(idx, "Florești", "Cluj")), "Florești, județul Cluj");
    // A locality filed directly under București gets "municipiul" where others get "județul". It
    // is the sole place in this index, hence index 0.
    const Index other = parse_rows("J|40|București\n1|23|40||Pipera|\n");
    EXPECT_EQ(other.lookup("Pipera", std::nullopt).short_name(0), "Pipera, municipiul București");
}

// Commas separate the items except before the last, which gets "sau". One item stands alone, and
// none gives an empty string, so callers need no special case for short lists.
TEST(PlaceAnswer, JoinOr) {
    using Texts = std::vector<std::string>;
    EXPECT_EQ(join_or(Texts{}), "");
    EXPECT_EQ(join_or(Texts{"A"}), "A");
    EXPECT_EQ(join_or(Texts{"A", "B"}), "A sau B");
    EXPECT_EQ(join_or(Texts{"A", "B", "C"}), "A, B sau C");
    EXPECT_EQ(join_or(Texts{"A", "B", "C", "D"}), "A, B, C sau D");
}

}  // namespace
}  // namespace vortell::places
