// Place names handed to the speech recogniser: which names, in which order, within which budget.
#include "places/hints.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "places_support.h"

namespace vortell::places {
namespace {

using test::parse_rows;
using Names = std::vector<std::string>;
using test::fixture;

// The county seats and the capital by population, then the municipalities.
const Names kDefault = {"București", "Cluj-Napoca", "Ploiești", "Târgu Mureș", "Râmnicu Vâlcea",
                        "Bistrița",  "Alba Iulia",  "Giurgiu",  "Câmpina",     "Aiud"};

Names without(Names names, const Names& gone) {
    std::erase_if(names,
                  [&](const std::string& n) { return std::ranges::find(gone, n) != gone.end(); });
    return names;
}

Names concat(Names a, const Names& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PlaceHints, WhatTheTextNamesComesFirst) {
    const Index& idx = fixture();
    struct Case {
        const char* text;
        Names expected;
    };
    const Case cases[] = {
        {"", kDefault},
        // A county: its towns and cities, largest first.
        {"Ne găsiți în județul Alba",
         concat({"Alba Iulia", "Aiud"}, without(kDefault, {"Alba Iulia", "Aiud"}))},
        {"Sediul e în Cluj.",
         concat({"Cluj-Napoca", "Huedin"}, without(kDefault, {"Cluj-Napoca"}))},
        // Only capitalised words name something.
        {"sediul e în cluj", kDefault},
        // Towns in the order named; "Mureș" in Târgu Mureș names the county too.
        {"Filiale la Iernut și Huedin, plus Târgu Mureș",
         concat({"Iernut", "Huedin", "Târgu Mureș", "Năvodari"},
                without(kDefault, {"Târgu Mureș"}))},
        // Linking words may stay lower-case, the others not.
        {"Magazin în Baia de Aramă", concat({"Baia de Aramă"}, kDefault)},
        {"Magazin în baia de aramă", kDefault},
        {"Magazin în Baia De Aramă", concat({"Baia de Aramă"}, kDefault)},
        // A place named twice, or named and also a county seat, is listed once.
        {"Cluj-Napoca, Cluj-Napoca și iar Cluj-Napoca",
         concat({"Cluj-Napoca", "Huedin"}, without(kDefault, {"Cluj-Napoca"}))},
        {"Livrăm în București", kDefault},
    };
    for (const auto& c : cases) EXPECT_EQ(stt_place_hints(idx, c.text, 1000), c.expected) << c.text;
}

TEST(PlaceHints, TheBudgetCountsCharactersAndSeparators) {
    const Index& idx = fixture();
    // București 9, then 2 + 11, 2 + 8, 2 + 11: 45 characters for four names.
    EXPECT_EQ(stt_place_hints(idx, "", 45),
              (Names{"București", "Cluj-Napoca", "Ploiești", "Târgu Mureș"}));
    EXPECT_EQ(stt_place_hints(idx, "", 44), (Names{"București", "Cluj-Napoca", "Ploiești"}));
    EXPECT_EQ(stt_place_hints(idx, "", 9), (Names{"București"}));
    EXPECT_TRUE(stt_place_hints(idx, "", 8).empty());
    EXPECT_TRUE(stt_place_hints(idx, "", 0).empty());
    // Stops at the first name that does not fit, even when a later, shorter one would.
    EXPECT_EQ(stt_place_hints(idx, "", 60),
              (Names{"București", "Cluj-Napoca", "Ploiești", "Târgu Mureș"}));
    EXPECT_TRUE(stt_place_hints(Index{}, "Cluj", 400).empty());
}

TEST(PlaceHints, TheCapitalsCountyIsNeverExpanded) {
    const Index idx = parse_rows(
        "J|1|Alba\nJ|40|București\n"
        "1|1|1||Alba Iulia|60000\n"
        "2|9|40|403|București|1700000\n"
        "3|2|40||Otopeni|10000\n");  // a town filed under București's code
    EXPECT_EQ(stt_place_hints(idx, "Sediul din București", 100),
              (Names{"București", "Alba Iulia"}));
    EXPECT_EQ(stt_place_hints(idx, "Sediul din Alba", 100), (Names{"Alba Iulia", "București"}));
}

TEST(PlaceHints, PlacesWithoutPopulationCountWithTheirKind) {
    // No populations at all: the capital leads, a county seat leads its county's towns, and
    // equal kinds keep the order of the list.
    const Index idx = parse_rows(
        "J|1|Alba\nJ|2|Arad\nJ|40|București\n"
        "1|2|1||Abrud|\n"
        "2|4|1||Aiud|\n"
        "3|1|1||Alba Iulia|\n"
        "4|1|2||Arad|\n"
        "5|4|2||Lipova|\n"
        "6|9|40|403|București|\n");
    EXPECT_EQ(stt_place_hints(idx, "", 100),
              (Names{"București", "Alba Iulia", "Arad", "Aiud", "Lipova"}));
    EXPECT_EQ(stt_place_hints(idx, "Județul Alba", 100),
              (Names{"Alba Iulia", "Aiud", "Abrud", "București", "Arad", "Lipova"}));
}

}  // namespace
}  // namespace vortell::places
