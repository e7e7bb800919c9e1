// The lookup on the small fixture list: which words of a spoken query count, which places it
// finds, how they rank and which verdict comes out.
#include "places/lookup.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "places_support.h"

namespace vortell::places {
namespace {

using test::fixture;
using test::parse_rows;
using test::place_named;

std::string verdict_name(Verdict v) {
    switch (v) {
        case Verdict::Sure:
            return "Sure";
        case Verdict::Likely:
            return "Likely";
        case Verdict::Ambiguous:
            return "Ambiguous";
        case Verdict::NotFound:
            return "NotFound";
    }
    return "?";
}

TEST(PlaceLookup, VerdictsOnTheFixture) {
    struct Case {
        const char* query;
        std::optional<const char*> judet;
        Verdict verdict;
        const char* top;    // "name / county", "-" for none
        const char* heard;  // of the top candidate
        bool loose;
    };
    const Case cases[] = {
        // One place of that name.
        {"Aiud", std::nullopt, Verdict::Sure, "Aiud / Alba", "Aiud", false},
        {"  aiud  ", std::nullopt, Verdict::Sure, "Aiud / Alba", "Aiud", false},
        // Misheard, but nothing else comes close.
        {"Rimnicu Vilcea", std::nullopt, Verdict::Sure, "Râmnicu Vâlcea / Vâlcea", "Rimnicu Vilcea",
         true},
        // Abbreviations.
        {"Tg Mureș", std::nullopt, Verdict::Sure, "Târgu Mureș / Mureș", "Târgu Mureș", false},
        {"Sf. Gheorghe", std::nullopt, Verdict::Sure, "Sfântu Gheorghe / Mureș", "Sfântu Gheorghe",
         false},
        // Part of a city's name, alone or with the county.
        {"Napoca", "Cluj", Verdict::Sure, "Cluj-Napoca / Cluj", "Napoca", false},
        {"Mureș", std::nullopt, Verdict::Sure, "Târgu Mureș / Mureș", "Mureș", false},
        // A county named after the place settles it; so does one named before it.
        {"Florești, Cluj", std::nullopt, Verdict::Sure, "Florești / Cluj", "Florești", false},
        {"Floresti din Prahova", std::nullopt, Verdict::Sure, "Florești / Prahova", "Floresti",
         false},
        {"Florești", "jud. Prahova", Verdict::Sure, "Florești / Prahova", "Florești", false},
        // "judet" wins over a county named beside the place.
        {"Florești, Cluj", "Prahova", Verdict::Sure, "Florești / Prahova", "Florești", false},
        // Several communes and villages of one name: the two communes rank within 0.09.
        {"Florești", std::nullopt, Verdict::Ambiguous, "Florești / Cluj", "Florești", false},
        {"satul Florești", std::nullopt, Verdict::Ambiguous, "Florești / Cluj", "Florești", false},
        // "satul" before a generic word is part of the name: Satu Nou, heard loosely.
        {"satul Nou", std::nullopt, Verdict::Ambiguous, "Satu Nou / Alba", "Satul Nou", true},
        // Two villages, ranks 0.095 apart: likely; 0.085 apart: ambiguous.
        {"Tarnița", std::nullopt, Verdict::Likely, "Tarnița / Alba", "Tarnița", false},
        {"Măgura", std::nullopt, Verdict::Ambiguous, "Măgura / Alba", "Măgura", false},
        // A loose top: likely when it leads its rival by 0.03 or more.
        {"Măgurra", std::nullopt, Verdict::Likely, "Măgura / Alba", "Măgurra", true},
        // An exact village with only a larger, loosely heard place elsewhere.
        {"Bistra", std::nullopt, Verdict::Likely, "Bistra / Alba", "Bistra", false},
        // A town against a village of its name elsewhere; two towns of one name.
        {"Huedin", std::nullopt, Verdict::Sure, "Huedin / Cluj", "Huedin", false},
        {"Năvodari", std::nullopt, Verdict::Ambiguous, "Năvodari / Mureș", "Năvodari", false},
        // The capital and its sectors.
        {"București", std::nullopt, Verdict::Sure, "București / București", "București", false},
        {"sectorul 3", std::nullopt, Verdict::Sure, "Sectorul 3 / București", "Sectorul 3", false},
        // "judet" naming another county than the place's: ambiguous even with one candidate.
        {"Aiud", "Prahova", Verdict::Ambiguous, "Aiud / Alba", "Aiud", false},
        // "judet" empty, or naming no county: ignored.
        {"Aiud", "", Verdict::Sure, "Aiud / Alba", "Aiud", false},
        {"Aiud", "Xyzw", Verdict::Sure, "Aiud / Alba", "Aiud", false},
        // A county's name where a locality was expected.
        {"Prahova", std::nullopt, Verdict::NotFound, "-", "", false},
        {"județul Prahova", std::nullopt, Verdict::NotFound, "-", "", false},
        // ... unless a town or city carries that name.
        {"Giurgiu", std::nullopt, Verdict::Sure, "Giurgiu / Giurgiu", "Giurgiu", false},
        {"Cluj", std::nullopt, Verdict::Sure, "Cluj-Napoca / Cluj", "Cluj", false},
        // Nothing usable.
        {"", std::nullopt, Verdict::NotFound, "-", "", false},
        {"   ", "Cluj", Verdict::NotFound, "-", "", false},
        {"sunt din zona, vă rog", std::nullopt, Verdict::NotFound, "-", "", false},
        {"Xqzwk", std::nullopt, Verdict::NotFound, "-", "", false},
        {"!!", std::nullopt, Verdict::NotFound, "-", "", false},
    };
    const Index& idx = fixture();
    for (const auto& c : cases) {
        const std::string what =
            std::string(c.query) + (c.judet ? std::string(" / judet ") + *c.judet : "");
        const auto judet = c.judet ? std::optional<std::string_view>(*c.judet) : std::nullopt;
        const Lookup l = idx.lookup(c.query, judet);
        EXPECT_EQ(verdict_name(l.verdict), verdict_name(c.verdict)) << what;
        EXPECT_EQ(test::top_of(idx, l.candidates), c.top) << what;
        if (!l.candidates.empty()) {
            EXPECT_EQ(l.candidates.front().heard, c.heard) << what;
            EXPECT_EQ(l.candidates.front().loose, c.loose) << what;
        }
        EXPECT_EQ(l.index, &idx);
        EXPECT_LE(l.candidates.size(), MAX_CANDIDATES);
    }
}

TEST(PlaceLookup, ResultFields) {
    const Index& idx = fixture();
    const Lookup county_only = idx.lookup("  Prahova ", std::nullopt);
    EXPECT_EQ(county_only.query, "Prahova");
    ASSERT_TRUE(county_only.county_only);
    EXPECT_EQ(idx.counties[*county_only.county_only].name, "Prahova");
    EXPECT_FALSE(county_only.county);
    EXPECT_TRUE(county_only.candidates.empty());

    const Lookup with_county = idx.lookup("Aiud", "Prahova");
    ASSERT_TRUE(with_county.county);
    EXPECT_EQ(idx.counties[*with_county.county].name, "Prahova");
    EXPECT_FALSE(with_county.county_only);
    // The place in another county than "judet" loses 0.3 of its quality.
    ASSERT_EQ(with_county.candidates.size(), 1u);
    EXPECT_FLOAT_EQ(with_county.candidates[0].quality, 0.7f);

    // Candidates come best first; an exact name beats loose ones of other places.
    const Lookup many = idx.lookup("Florești", std::nullopt);
    ASSERT_GE(many.candidates.size(), 6u);
    EXPECT_TRUE(std::ranges::is_sorted(many.candidates, std::ranges::greater{}, &Candidate::rank));
    for (const auto& c : many.candidates) EXPECT_GE(c.quality, 0.64f);
    EXPECT_FLOAT_EQ(many.candidates[0].quality, 1.0f);
    EXPECT_EQ(many.candidates[0].place, place_named(idx, "Florești", "Cluj"));
    EXPECT_EQ(many.candidates[1].place, place_named(idx, "Florești", "Prahova"));
    EXPECT_EQ(many.candidates[2].place, place_named(idx, "Florești", "Giurgiu"));
}

TEST(PlaceLookup, QualityAndRank) {
    // rank = quality - penalty + 0.1 log10(population) (+ 0.06 for an exact, whole name).
    struct Case {
        const char* query;
        std::optional<const char*> judet;
        const char* top;
        float quality;
        float rank;
        bool loose;
    };
    const Case cases[] = {
        {"Aiud", std::nullopt, "Aiud / Alba", 1.0f, 1.494242f, false},
        // An extra word heard with the name: 0.1 off the rank, and the match is loose.
        {"Aiud zzz", std::nullopt, "Aiud / Alba", 1.0f, 1.334242f, true},
        // In another county than "judet": 0.3 off the quality.
        {"Aiud", "Prahova", "Aiud / Alba", 0.7f, 1.194242f, false},
        // Part of a name: 0.1 off the quality, no bonus; the population is cut to 300,000.
        {"Napoca", "Cluj", "Cluj-Napoca / Cluj", 0.9f, 1.445730f, false},
        // The end of a name inside the county named: 0.2 off the quality, always loose.
        {"Stoenești", "Giurgiu", "Florești-Stoenești / Giurgiu", 0.8f, 1.177815f, true},
        // One vowel apart (a/â): 0.25 over 7 bytes.
        {"Campina", std::nullopt, "Câmpina / Prahova", 1.0f - 0.25f / 7.0f,
         1.0f - 0.25f / 7.0f + 0.450515f + 0.06f, false},
    };
    const Index& idx = fixture();
    for (const auto& c : cases) {
        const auto judet = c.judet ? std::optional<std::string_view>(*c.judet) : std::nullopt;
        const Lookup l = idx.lookup(c.query, judet);
        ASSERT_FALSE(l.candidates.empty()) << c.query;
        EXPECT_EQ(test::top_of(idx, l.candidates), c.top) << c.query;
        EXPECT_NEAR(l.candidates[0].quality, c.quality, 1e-5) << c.query;
        EXPECT_NEAR(l.candidates[0].rank, c.rank, 1e-5) << c.query;
        EXPECT_EQ(l.candidates[0].loose, c.loose) << c.query;
    }
}

TEST(PlaceLookup, ASentenceIsReadForThePlaceItIntroduces) {
    const Index& idx = fixture();
    // Long: the words kept are bună, florești, județul, prahova and programare; no county reaches
    // Florești (the words after it are in other segments and fold to no county).
    const Lookup l = idx.lookup(
        "Bună ziua, sunt din comuna Florești, județul Prahova, vreau o programare", std::nullopt);
    EXPECT_EQ(l.verdict, Verdict::Ambiguous);
    ASSERT_FALSE(l.candidates.empty());
    EXPECT_EQ(test::top_of(idx, l.candidates), "Florești / Cluj");
    EXPECT_EQ(l.candidates.front().heard, "Florești");
    EXPECT_EQ(l.heard(), "Florești");
    // Short: the whole query is what was heard.
    EXPECT_EQ(idx.lookup("Florești, Cluj", std::nullopt).heard(), "Florești, Cluj");
}

TEST(PlaceLookup, LongQueriesUseAWindowOfWords) {
    const Index& idx = fixture();
    auto finds = [&](std::string_view query, std::string_view name) {
        const Lookup l = idx.lookup(query, std::nullopt);
        return std::ranges::any_of(
            l.candidates, [&](const Candidate& c) { return idx.places[c.place].name == name; });
    };
    // Ten kept words, the first of them kept: its first four and last four words are searched.
    const std::string_view kept_first = "Aiud zzz yyy xxx Florești www vvv uuu ttt sss";
    EXPECT_TRUE(finds(kept_first, "Aiud"));
    EXPECT_FALSE(finds(kept_first, "Florești"));
    // The first word a dropped filler and none introduced: the last eight words only.
    const std::string_view filler_first = "vreau Aiud zzz yyy xxx Florești www vvv uuu ttt sss";
    EXPECT_FALSE(finds(filler_first, "Aiud"));
    EXPECT_TRUE(finds(filler_first, "Florești"));
    // An introduced word is searched wherever it stands.
    EXPECT_TRUE(finds("zzz yyy xxx www vvv sunt din Huedin uuu ttt sss rrr qqq ppp", "Huedin"));
    EXPECT_FALSE(finds("zzz yyy xxx www vvv sunt acum Huedin uuu ttt sss rrr qqq ppp", "Huedin"));
}

TEST(PlaceLookup, WholeQueryAsCounty) {
    // A village named like a county is taken for the county unless it is a larger place.
    const Index idx = parse_rows(
        "J|29|Prahova\nJ|52|Giurgiu\n"
        "1|3|52||Mârșa|3000\n"
        "2|23|52|1|Prahova|5000\n"
        "3|1|52||Giurgiu|54000\n");
    const Lookup village = idx.lookup("Prahova", std::nullopt);
    EXPECT_EQ(village.verdict, Verdict::NotFound);
    EXPECT_TRUE(village.candidates.empty());
    ASSERT_TRUE(village.county_only);
    EXPECT_EQ(idx.counties[*village.county_only].name, "Prahova");
    const Lookup seat = idx.lookup("Giurgiu", std::nullopt);
    EXPECT_EQ(seat.verdict, Verdict::Sure);
    EXPECT_FALSE(seat.county_only);
}

TEST(PlaceLookup, AtMostTwelveCandidatesAfterTheVerdict) {
    // Fifteen villages named Satu Nou in fifteen counties.
    std::string rows;
    for (int c = 1; c <= 15; ++c)
        rows += "J|" + std::to_string(c) + "|Județ" + std::string(1, char('A' + c)) + "\n";
    for (int c = 1; c <= 15; ++c) {
        rows += std::to_string(100 + c) + "|3|" + std::to_string(c) + "||Comuna" +
                std::to_string(c) + "|\n";
        rows += std::to_string(200 + c) + "|23|" + std::to_string(c) + "|" +
                std::to_string(100 + c) + "|Satu Nou|\n";
    }
    const Index idx = parse_rows(rows);
    const Lookup l = idx.lookup("Satu Nou", std::nullopt);
    EXPECT_EQ(l.verdict, Verdict::Ambiguous);
    ASSERT_EQ(l.candidates.size(), MAX_CANDIDATES);
    // Equal ranks keep place order.
    for (std::size_t i = 1; i < l.candidates.size(); ++i)
        EXPECT_LT(l.candidates[i - 1].place, l.candidates[i].place);
}

TEST(PlaceLookup, SameNameTwiceInOneCountyIsNoRival) {
    const Index idx = parse_rows(
        "J|1|Alba\n"
        "1|3|1||Bucium|1500\n2|3|1||Ciuruleasa|1500\n"
        "3|23|1|1|Izvoarele|1000\n4|23|1|2|Izvoarele|1000\n");
    EXPECT_EQ(idx.lookup("Izvoarele", std::nullopt).verdict, Verdict::Sure);
}

TEST(PlaceLookup, MatchCounty) {
    const Index& idx = fixture();
    auto county = [&](std::vector<std::string> words) -> std::string {
        const auto m = idx.match_county(words);
        return m ? idx.counties[m->county].name : "-";
    };
    EXPECT_EQ(county({"Prahova"}), "Prahova");
    EXPECT_EQ(county({"județul", "prahova"}), "Prahova");
    EXPECT_EQ(county({"prahowa"}), "Prahova");
    EXPECT_EQ(county({"bistrița", "năsăud"}), "Bistrița-Năsăud");
    EXPECT_EQ(county({"năsăud"}), "Bistrița-Năsăud");  // one word of a two-word county
    EXPECT_EQ(county({"jud"}), "-");
    EXPECT_EQ(county({}), "-");
    EXPECT_EQ(county({"ab"}), "-");  // key too short
    EXPECT_EQ(county({"Cluj"}), "Cluj");
    EXPECT_EQ(county({"Xyzwq"}), "-");
    const auto exact = idx.match_county(std::vector<std::string>{"Alba"});
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->score, 0.0f);
    const auto near = idx.match_county(std::vector<std::string>{"Prahoba"});
    ASSERT_TRUE(near);
    EXPECT_GT(near->score, 0.0f);
    EXPECT_LE(near->score, 0.3f);
}

TEST(PlaceLookup, AnEmptyIndexFindsNothing) {
    const Index empty;
    const Lookup l = empty.lookup("Florești", "Cluj");
    EXPECT_EQ(l.verdict, Verdict::NotFound);
    EXPECT_TRUE(l.candidates.empty());
    EXPECT_FALSE(l.county);
}

}  // namespace
}  // namespace vortell::places
