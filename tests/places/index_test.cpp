// Reading the locality text into the index: line kinds, numbers, place kinds, parents, counties
// and the keys the lookup searches.
#include "places/index.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "places/text.h"
#include "places_support.h"

namespace vortell::places {
namespace {

using test::parse_rows;
// Rows written with '|' for the TAB.
const KeyEntry* entry_of(const Index& idx, std::string_view key) {
    for (const auto& e : idx.keys) {
        if (e.key == key) return &e;
    }
    return nullptr;
}

TEST(PlaceIndex, OnlyCountyLinesAndFullRowsCount) {
    const Index idx = parse_rows(
        "# comment|with|many|fields|x|y\r\n"
        "\n"
        "   \t  \r\n"
        "J|9\n"                     // a county line with two fields
        "J|1|Alba|extra|fields\n"   // further fields ignored
        "100|3|1|Lonely\n"          // four fields
        "101|3|1||Bucium|1500\r\n"  // CR LF
        "102|23|1|101|Izvoarele\n"
        "J|12|Cluj");  // no final line break
    ASSERT_EQ(idx.counties.size(), 2u);
    EXPECT_EQ(idx.counties[0].name, "Alba");
    EXPECT_EQ(idx.counties[0].code, 1);
    EXPECT_EQ(idx.counties[1].code, 12);
    ASSERT_EQ(idx.places.size(), 2u);
    EXPECT_EQ(idx.places[0].name, "Bucium");  // no CR left in the last field
    EXPECT_EQ(idx.places[0].population, 1500u);
    EXPECT_EQ(idx.places[1].parent, 0u);
    EXPECT_TRUE(Index::parse("").empty());
}

TEST(PlaceIndex, KindsFollowTheRowType) {
    struct Case {
        int type;
        std::optional<PlaceKind> kind;  // none: the row is left out
    };
    const Case cases[] = {
        {1, PlaceKind::CountySeat},
        {2, PlaceKind::Town},
        {3, PlaceKind::Commune},
        {4, PlaceKind::Municipality},
        {5, PlaceKind::Town},
        {6, PlaceKind::Sector},
        {10, PlaceKind::ComponentLocality},
        {11, PlaceKind::Village},
        {17, PlaceKind::ComponentLocality},
        {18, PlaceKind::ComponentLocality},
        {19, PlaceKind::Village},
        {22, PlaceKind::CommuneSeatVillage},
        {23, PlaceKind::Village},
        {0, std::nullopt},
        {7, std::nullopt},
        {8, std::nullopt},
        {12, std::nullopt},
        {16, std::nullopt},
        {20, std::nullopt},
        {21, std::nullopt},
        {24, std::nullopt},
        {255, std::nullopt},
    };
    for (const auto& c : cases) {
        const Index idx = parse_rows("J|1|Alba\n500|" + std::to_string(c.type) + "|1||Loc|\n");
        if (!c.kind) {
            EXPECT_TRUE(idx.places.empty()) << c.type;
            EXPECT_TRUE(idx.keys.empty()) << c.type;
        } else {
            ASSERT_EQ(idx.places.size(), 1u) << c.type;
            EXPECT_EQ(idx.places[0].kind, *c.kind) << c.type;
        }
    }
}

TEST(PlaceIndex, TheCapitalIsTheComponentRowWhoseParentIsNowhere) {
    const Index idx = parse_rows(
        "J|40|București\n"
        "179141|6|40|179132|Sectorul 1|\n"  // listed before its parent
        "179132|9|40|403|București|\n"      // parent code on no row
        "179150|9|40|179132|Pipera|\n"      // parent present
        "179160|9|40||Fără părinte|\n");    // no parent code at all
    ASSERT_EQ(idx.places.size(), 4u);
    EXPECT_EQ(idx.places[0].kind, PlaceKind::Sector);
    EXPECT_EQ(idx.places[0].parent, 1u);
    EXPECT_EQ(idx.places[1].kind, PlaceKind::Capital);
    EXPECT_FALSE(idx.places[1].parent);
    EXPECT_EQ(idx.places[2].kind, PlaceKind::ComponentLocality);
    EXPECT_EQ(idx.places[3].kind, PlaceKind::ComponentLocality);
}

TEST(PlaceIndex, ParentsAndCountiesOfSkippedRows) {
    const Index idx = parse_rows(
        "J|1|Alba\n"
        "J|2|Arad\n"
        "J|2|Arad bis\n"  // a repeated code: the last county line wins
        "10|7|1||Skipped type|\n"
        "11|23|1|10|Orphan|\n"   // its parent row is left out
        "12|3|99||No county|\n"  // county 99 has no line
        "13|23|1|12|Orphan too|\n"
        "14|3|2||Commune|\n"
        "20|3|1||First|\n"
        "20|3|1||Second|\n"  // a repeated code: children find the last row
        "21|23|1|20|Child|\n"
        "22|23|1|777|Lost parent|\n"  // parent code on no row: simply no parent
        "23|23|1|x1|Bad parent|\n");
    ASSERT_EQ(idx.places.size(), 8u);
    auto named = [&](std::string_view name) -> const Place& {
        for (const auto& p : idx.places) {
            if (p.name == name) return p;
        }
        throw std::runtime_error(std::string(name));
    };
    EXPECT_FALSE(named("Orphan").parent);
    EXPECT_FALSE(named("Orphan too").parent);
    EXPECT_EQ(idx.counties[named("Commune").county].name, "Arad bis");
    ASSERT_TRUE(named("Child").parent);
    EXPECT_EQ(idx.places[*named("Child").parent].name, "Second");
    EXPECT_FALSE(named("Lost parent").parent);
    EXPECT_EQ(named("Lost parent").kind, PlaceKind::Village);
    EXPECT_FALSE(named("Bad parent").parent);
    ASSERT_EQ(idx.by_county.size(), 3u);
    EXPECT_TRUE(idx.by_county[1].empty());  // the first "Arad" line lost its code
    EXPECT_EQ(idx.by_county[2].size(), 1u);
    EXPECT_EQ(idx.by_county[0].size(), 7u);
}

TEST(PlaceIndex, NumbersArePlainDecimals) {
    struct Case {
        const char* field;
        std::uint32_t population;
    };
    const Case cases[] = {
        {"1234", 1234},    {"+1234", 1234},
        {"  1234 ", 1234}, {"", 0},
        {"   ", 0},        {"abc", 0},
        {"-5", 0},         {"+", 0},
        {"12a", 0},        {"4294967295", 4294967295u},
        {"4294967296", 0}, {"99999999999999999999999", 0},
        {"1 234", 0},
    };
    for (const auto& c : cases) {
        const Index idx = parse_rows(std::string("J|1|Alba\n5|3|1||Loc|") + c.field + "\n");
        ASSERT_EQ(idx.places.size(), 1u) << c.field;
        EXPECT_EQ(idx.places[0].population, c.population) << "'" << c.field << "'";
    }
    // Five fields: no population. A "+" on the codes reads; a type or county code that does not
    // fit its width drops the row.
    const Index idx = parse_rows(
        "J|+1|Alba\n"
        "5|+3|+1||Five\n"
        "6|259|1||Type too wide|\n"
        "7|3|65537||County too wide|\n");
    ASSERT_EQ(idx.places.size(), 1u);
    EXPECT_EQ(idx.places[0].name, "Five");
    EXPECT_EQ(idx.places[0].population, 0u);
}

TEST(PlaceIndex, KeysAndPartialKeys) {
    const Index idx = parse_rows(
        "J|12|Cluj\n"
        "J|24|Maramureș\n"
        "J|38|Vâlcea\n"
        "1|1|12||Cluj-Napoca|\n"
        "2|1|24||Baia Mare|\n"
        "3|1|38||Râmnicu Vâlcea|\n"
        "4|3|12||Valea Ierii|\n"  // a commune: no partial keys
        "5|2|38||Băile Olănești|\n"
        "6|2|12||Gura Ieri|\n"      // "Ieri" (key "ieri") is long enough; "Gura" is generic
        "7|2|12||Sat Mic|\n"        // only generic words: no partial key
        "8|2|12||Ada Ana|\n"        // parts of 3 bytes are too short
        "9|23|24|2|Valea Ierii|\n"  // the same name in another county
        "10|23|24|2||\n");          // an empty name has the empty key
    auto partial_names = [&](std::string_view key) {
        std::vector<std::string> out;
        if (const KeyEntry* e = entry_of(idx, key)) {
            for (const auto& r : e->places)
                out.push_back(idx.places[r.place].name + (r.partial ? "*" : ""));
        }
        return out;
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(partial_names("klujnapoka"), Names{"Cluj-Napoca"});
    EXPECT_EQ(partial_names("kluj"), Names{"Cluj-Napoca*"});
    EXPECT_EQ(partial_names("napoka"), Names{"Cluj-Napoca*"});
    EXPECT_EQ(partial_names("baiamare"), Names{"Baia Mare"});
    EXPECT_EQ(partial_names("baia"), Names{});
    EXPECT_EQ(partial_names("mare"), Names{});
    EXPECT_EQ(partial_names("vylca"), Names{"Râmnicu Vâlcea*"});  // "Râmnicu" alone is generic
    EXPECT_EQ(partial_names("rymnikuvylca"), Names{"Râmnicu Vâlcea"});
    EXPECT_EQ(partial_names("olanesti"), Names{"Băile Olănești*"});
    EXPECT_EQ(partial_names("ieri"), Names{"Gura Ieri*"});
    // One entry for the same name in two counties (the commune adds no partial key).
    EXPECT_EQ(partial_names("valeaieri"), (Names{"Valea Ierii", "Valea Ierii"}));
    EXPECT_EQ(partial_names("sat"), Names{});
    EXPECT_EQ(partial_names("mik"), Names{});
    EXPECT_EQ(partial_names("ada"), Names{});
    EXPECT_EQ(partial_names(""), Names{""});
    for (const auto& e : idx.keys) EXPECT_EQ(e.mask, consonant_mask(e.key)) << e.key;
    // Keys are distinct.
    std::vector<std::string> keys;
    for (const auto& e : idx.keys) keys.push_back(e.key);
    std::ranges::sort(keys);
    EXPECT_EQ(std::ranges::adjacent_find(keys), keys.end());
}

TEST(PlaceIndex, CountyKeys) {
    const Index idx = parse_rows("J|6|Bistrița-Năsăud\nJ|12|Cluj\nJ|30|Satu Mare\n");
    ASSERT_EQ(idx.counties.size(), 3u);
    EXPECT_EQ(idx.counties[0].key, "bistritanasaud");
    EXPECT_EQ(idx.counties[0].word_keys, (std::vector<std::string>{"bistrita", "nasaud"}));
    EXPECT_EQ(idx.counties[1].key, "kluj");
    EXPECT_TRUE(idx.counties[1].word_keys.empty());
    EXPECT_EQ(idx.counties[2].word_keys, (std::vector<std::string>{"satu", "mare"}));
}

TEST(PlaceIndex, RankedPopulation) {
    const Index& idx = test::fixture();
    struct Case {
        const char* name;
        const char* county;
        std::uint32_t population;
    };
    const Case cases[] = {
        {"Florești", "Cluj", 52735},
        {"Florești", "Alba", 1000},          // the first Florești of Alba has 300: raised to 1000
        {"București", "București", 300000},  // 1,716,961: cut to 300,000
    };
    for (const auto& c : cases) {
        EXPECT_EQ(idx.ranked_population(test::place_named(idx, c.name, c.county)), c.population)
            << c.name;
    }
    // Without a stored population the kind decides.
    const Index none = parse_rows(
        "J|1|Alba\nJ|40|București\n"
        "1|23|1||V|\n2|22|1||CSV|\n3|10|1||C|\n4|3|1||Co|\n5|6|40||S|\n6|2|1||T|\n7|4|1||M|\n8|1|1|"
        "|CS|\n"
        "9|9|40|404|B|\n");
    const std::uint32_t expected[] = {1000, 1000, 1000, 3000, 250000, 8000, 30000, 100000, 300000};
    ASSERT_EQ(none.places.size(), 9u);
    for (std::uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(static_cast<int>(none.places[i].kind), static_cast<int>(i));
        EXPECT_EQ(none.ranked_population(i), expected[i]) << i;
    }
}

TEST(PlaceIndex, TheFixtureLoads) {
    const Index& idx = test::fixture();
    EXPECT_EQ(idx.counties.size(), 9u);
    EXPECT_EQ(idx.places.size(), 41u);
    const KeyEntry* floresti = entry_of(idx, "floresti");
    ASSERT_NE(floresti, nullptr);
    EXPECT_EQ(floresti->places.size(), 6u);
}

}  // namespace
}  // namespace vortell::places
