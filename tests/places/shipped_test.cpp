// The locality list the program ships: its size, and how well-known names and mishearings come
// out of it. The list is part of the source tree (data/localities-ro.tsv) and compiled into the
// program, so a clone of the project alone carries the full index.
//
// This edition of the list gives no populations, so every place counts with the usual population
// of its kind: places of one kind and name tie, and ties keep the order of the list.
#include <algorithm>

#include <gtest/gtest.h>

#include "places/hints.h"
#include "places/lookup.h"
#include "places_support.h"

namespace vortell::places {
namespace {

TEST(ShippedList, Size) {
    VORTELL_NEED_SHIPPED_LIST(idx);
    EXPECT_EQ(idx->counties.size(), 42u);
    EXPECT_EQ(idx->places.size(), 13910u);
    EXPECT_EQ(std::ranges::count(idx->places, PlaceKind::Capital, &Place::kind), 1);
    EXPECT_EQ(std::ranges::count(idx->places, PlaceKind::Sector, &Place::kind), 6);
    EXPECT_EQ(std::ranges::count(idx->places, PlaceKind::CountySeat, &Place::kind), 40);
    EXPECT_EQ(std::ranges::count(idx->places, PlaceKind::Town, &Place::kind), 216);
    EXPECT_EQ(std::ranges::count(idx->places, PlaceKind::Municipality, &Place::kind), 62);
    EXPECT_EQ(std::ranges::count(idx->places, PlaceKind::Commune, &Place::kind), 2862);
    EXPECT_EQ(std::ranges::count(idx->places, 0u, &Place::population), 13910);
    // One key for the same name in many counties.
    const auto satu_nou = std::ranges::find(idx->keys, std::string("satunou"), &KeyEntry::key);
    ASSERT_NE(satu_nou, idx->keys.end());
    EXPECT_EQ(satu_nou->places.size(), 42u);
    for (const auto& p : idx->places) {
        if (p.kind == PlaceKind::Sector) {
            ASSERT_TRUE(p.parent);
            EXPECT_EQ(idx->places[*p.parent].kind, PlaceKind::Capital);
        }
    }
}

TEST(ShippedList, TheProgramCarriesTheSameList) {
    VORTELL_NEED_SHIPPED_LIST(idx);
    const auto text = test::read_file(test::shipped_path());
    ASSERT_TRUE(shipped_text()) << "the build did not compile the list in";
    EXPECT_EQ(*shipped_text(), *text);
    EXPECT_TRUE(has_data());
    EXPECT_EQ(index().places.size(), idx->places.size());
}

TEST(ShippedList, TheToolAnswersFromTheCompiledList) {
    ASSERT_TRUE(has_data());
    EXPECT_EQ(index().places.size(), 13910u);
    const std::string text = answer("Florești", "Cluj", 0);
    EXPECT_FALSE(text.starts_with("REZULTAT: negăsit. Lista localităților din România lipsește")) << text;
}

TEST(ShippedList, Lookups) {
    VORTELL_NEED_SHIPPED_LIST(idx);
    struct Case {
        const char* query;
        std::optional<const char*> judet;
        Verdict verdict;
        const char* top;
    };
    const Case cases[] = {
        {"Florești, Cluj", std::nullopt, Verdict::Sure, "Florești / Cluj"},
        {"Florești", std::nullopt, Verdict::Ambiguous, "Florești / Cluj"},
        {"Caras", std::nullopt, Verdict::Ambiguous, "Călărași / Călărași"},
        {"Rimnicu Vilcea", std::nullopt, Verdict::Sure, "Râmnicu Vâlcea / Vâlcea"},
        {"Tarnita", "Cluj", Verdict::Ambiguous, "Tarnița / Bacău"},
        {"satul Nou", std::nullopt, Verdict::Ambiguous, "Satu Nou / Arad"},
        {"Tg Mureș", std::nullopt, Verdict::Sure, "Târgu Mureș / Mureș"},
        {"Sf Gheorghe", std::nullopt, Verdict::Sure, "Sfântu Gheorghe / Covasna"},
        {"Iași", std::nullopt, Verdict::Sure, "Iași / Iași"},
        {"Prahova", std::nullopt, Verdict::Likely, "Craiova / Dolj"},
        {"Ilfov", std::nullopt, Verdict::NotFound, "-"},
        {"Gorj", std::nullopt, Verdict::NotFound, "-"},
        {"Teleorman", std::nullopt, Verdict::NotFound, "-"},
        {"Napoca", "Cluj", Verdict::Sure, "Cluj-Napoca / Cluj"},
        {"Bună ziua, sunt din comuna Florești, județul Prahova, vreau o programare", std::nullopt,
         Verdict::Ambiguous, "Florești / Cluj"},
        {"Brasău", std::nullopt, Verdict::Sure, "Brașov / Brașov"},
        {"Sectorul 3", std::nullopt, Verdict::Sure, "Sectorul 3 / București"},
        {"sunt din zona, vă rog", std::nullopt, Verdict::NotFound, "-"},
    };
    for (const auto& c : cases) {
        const auto judet = c.judet ? std::optional<std::string_view>(*c.judet) : std::nullopt;
        const Lookup l = idx->lookup(c.query, judet);
        EXPECT_EQ(static_cast<int>(l.verdict), static_cast<int>(c.verdict)) << c.query;
        EXPECT_EQ(test::top_of(*idx, l.candidates), c.top) << c.query;
    }
    const Lookup ilfov = idx->lookup("Ilfov", std::nullopt);
    ASSERT_TRUE(ilfov.county_only);
    EXPECT_EQ(idx->counties[*ilfov.county_only].name, "Ilfov");
    const Lookup satu_nou = idx->lookup("satul Nou", std::nullopt);
    EXPECT_TRUE(satu_nou.candidates.front().loose);
    EXPECT_EQ(idx->lookup("Tg Mureș", std::nullopt).candidates.front().heard, "Târgu Mureș");
    EXPECT_TRUE(idx->lookup("Rimnicu Vilcea", std::nullopt).candidates.front().loose);
}

TEST(ShippedList, Answers) {
    VORTELL_NEED_SHIPPED_LIST(idx);
    auto answer_of = [&](std::string_view q, std::optional<std::string_view> judet = std::nullopt) {
        return answer(*idx, q, judet, 0);
    };
    EXPECT_EQ(
        answer_of("Florești, Cluj"),
        "REZULTAT: sigur. Florești — comună, județul Cluj.\nJudețul este Cluj: nu-l mai întreba.");
    // Without populations the three communes named Florești tie and keep the order of the list.
    EXPECT_TRUE(
        answer_of("Florești")
            .ends_with("„Am înțeles Florești — în ce județ: Cluj, Mehedinți sau Prahova?”"));
    EXPECT_TRUE(
        answer_of("Caras").ends_with("„Am înțeles „Caras” — e Călărași, județul Călărași, Căuaș, "
                                     "județul Satu Mare sau Carasa, județul "
                                     "Botoșani?”"));
    EXPECT_TRUE(answer_of("Rimnicu Vilcea")
                    .ends_with("\nS-a auzit „Rimnicu Vilcea”: confirmă scurt numele corect în "
                               "replica ta („Râmnicu Vâlcea, județul Vâlcea, "
                               "da?”) și mergi mai departe."));
    EXPECT_NE(
        answer_of("Tarnita", "Cluj")
            .find("\nÎn județul Cluj nu am găsit o localitate cu acest nume. Spune-i ce ai auzit"),
        std::string::npos);
    EXPECT_EQ(answer_of("Prahova").substr(0, answer_of("Prahova").find('\n')),
              "REZULTAT: probabil. S-a auzit „Prahova”; cel mai probabil: Craiova — municipiu, "
              "reședința județului "
              "Dolj.");
}

TEST(ShippedList, Hints) {
    VORTELL_NEED_SHIPPED_LIST(idx);
    // The capital first, then the county seats in the order of the list (no populations).
    EXPECT_EQ(stt_place_hints(*idx, "", 120),
              (std::vector<std::string>{"București", "Alba Iulia", "Arad", "Pitești", "Bacău",
                                        "Oradea", "Bistrița", "Botoșani", "Brașov", "Brăila",
                                        "Buzău", "Reșița", "Cluj-Napoca"}));
    const auto alba = stt_place_hints(*idx, "Ne gasiti in judetul Alba", 400);
    ASSERT_GE(alba.size(), 12u);
    // Alba's county seat, then its municipalities, then its towns; then the county seats.
    EXPECT_EQ(std::vector<std::string>(alba.begin(), alba.begin() + 4),
              (std::vector<std::string>{"Alba Iulia", "Aiud", "Blaj", "Sebeș"}));
    EXPECT_EQ(alba[11], "București");
}

}  // namespace
}  // namespace vortell::places
