// Folding, word tokens, phonetic keys and the weighted distance the place lookup is built on.
#include "places/text.h"

#include <gtest/gtest.h>

namespace vortell::places {
namespace {

TEST(PlaceText, FoldName) {
    struct Case {
        const char* text;
        const char* folded;
    };
    const Case cases[] = {
        {"Râmnicu Vâlcea", "ramnicuvalcea"},
        {"Rîmnicu Vîlcea", "ramnicuvalcea"},          // old spelling with î inside a word
        {"Întorsura Buzăului", "antorsurabuzaului"},  // a word-initial Î too becomes a
        {"Cluj-Napoca", "clujnapoca"},
        {"Ştefăneşti", "stefanesti"},  // cedilla letters
        {"ȘTEFĂNEȘTI", "stefanesti"},
        {"Sectorul 3", "sectorul3"},
        {"", ""},
        {"  \t ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fold_name(c.text), c.folded) << c.text;
}

TEST(PlaceText, Tokens) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(tokens("Târgu-Mureș"), (Words{"târgu", "mureș"}));
    EXPECT_EQ(tokens("Ştefăneşti"), (Words{"ștefănești"}));  // cedilla -> comma letters
    EXPECT_EQ(tokens("a.b,c"), (Words{"a", "b", "c"}));
    EXPECT_EQ(tokens("  Baia de ARAMĂ "), (Words{"baia", "de", "aramă"}));
    EXPECT_EQ(tokens("Sectorul 3"), (Words{"sectorul", "3"}));
    EXPECT_EQ(tokens("Αθήνα Київ"), (Words{"αθήνα", "київ"}));  // letters of any script
    EXPECT_TRUE(tokens(" ,.- !").empty());
    EXPECT_TRUE(tokens("").empty());
}

TEST(PlaceText, PhoneticKeysFollowRomanianSpelling) {
    struct Case {
        const char* word;
        const char* key;
    };
    const Case cases[] = {
        {"Brașov", "brasou"},
        {"Chișinău", "kisinou"},
        {"Gheorgheni", "georgeni"},
        {"Giurgiu", "GurGu"},
        {"ciocănești", "cokanesti"},
        {"cimpina", "cimpina"},
        {"Câmpina", "kympina"},
        {"Târgu", "tyrgu"},
        {"ceahlău", "cahlou"},
        {"geoagiu", "GoaGu"},
        {"Djupin", "Gupin"},
        {"Xenia", "ksenia"},
        {"Quintus", "kuintus"},
        {"Hârlău", "hyrlou"},
        {"Işalniţa", "isalnita"},
        {"Mănăstirea", "manastirea"},
        {"Zărnești", "zarnesti"},
        {"Bacău", "bakou"},
        {"Oradea", "oradea"},
        {"Huedin", "huedin"},
        {"Ocna", "okna"},
        {"Ghica", "gika"},
        {"Lacul", "lakul"},
        {"Fântânele", "fyntynele"},
        {"Lunca", "lunka"},
        {"Ploiești", "ploiesti"},
        {"Sectorul", "sektorul"},
        {"Wolf", "volf"},
        {"Ötvös", "otvos"},
        {"é", "e"},
        {"Ana-Maria", "anamaria"},
        {"3", "3"},
        {"Roșiori", "rosiori"},
        {"Ciurea", "curea"},
        {"Gârcina", "gyrcina"},
        {"Ogra", "ogra"},
        {"Jiblea", "jiblea"},
        {"ec", "ek"},
        {"g", "g"},
        {"au", "ou"},
        {"a", "a"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(phon_word(c.word), c.key) << c.word;
}

TEST(PlaceText, KeysOfSeveralWordsAndRuns) {
    const std::vector<std::string> words = {"satu", "nou"};
    EXPECT_EQ(phon_words(words), "satunou");
    const std::vector<std::string> joined = {"valea", "albă"};
    EXPECT_EQ(phon_words(joined), "valeaalba");  // two a's where the words meet
    EXPECT_EQ(collapse_runs("valeaalba"), "valealba");
    EXPECT_EQ(collapse_runs("aaabbbcca"), "abca");
    EXPECT_EQ(collapse_runs(""), "");
    EXPECT_TRUE(phon_words({}).empty());
}

TEST(PlaceText, ConsonantMask) {
    EXPECT_EQ(consonant_mask("aeiouy"), 0u);
    EXPECT_EQ(consonant_mask("brasou"),
              (1ull << ('b' & 63)) | (1ull << ('r' & 63)) | (1ull << ('s' & 63)));
    // Digits and some letters share bits ('0' and 'p'): the mask is only a filter.
    EXPECT_EQ(consonant_mask("p"), consonant_mask("0"));
    EXPECT_NE(consonant_mask("G"), consonant_mask("g"));
}

TEST(PlaceText, CostTable) {
    const Costs& c = costs();
    EXPECT_EQ(&c, &costs());  // built once
    struct Case {
        char x, y;
        float cost;
    };
    const Case cases[] = {
        {'a', 'a', 0.0f},  {'a', 'y', 0.25f}, {'i', 'y', 0.25f}, {'e', 'i', 0.35f},
        {'o', 'u', 0.35f}, {'a', 'o', 0.6f},  {'e', 'y', 0.6f},  {'b', 'p', 0.6f},
        {'b', 'v', 0.6f},  {'f', 'p', 0.6f},  {'f', 'v', 0.6f},  {'d', 't', 0.6f},
        {'m', 'n', 0.6f},  {'s', 'z', 0.6f},  {'j', 's', 0.6f},  {'c', 's', 0.6f},
        {'c', 'k', 0.6f},  {'g', 'k', 0.6f},  {'c', 'G', 0.6f},  {'g', 'G', 0.6f},
        {'j', 'G', 0.6f},  {'u', 'v', 0.6f},  {'b', 'd', 1.0f},  {'a', 'b', 1.0f},
        {'k', 'G', 1.0f},  {'s', 't', 1.0f},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c.sub[k.x][k.y], k.cost) << k.x << k.y;
        EXPECT_EQ(c.sub[k.y][k.x], k.cost) << k.y << k.x;
    }
    for (char v : std::string("aeiouy")) EXPECT_EQ(c.indel[v], 0.6f) << v;
    EXPECT_EQ(c.indel['h'], 0.5f);
    EXPECT_EQ(c.indel['b'], 1.0f);
    EXPECT_EQ(c.indel['G'], 1.0f);
}

TEST(PlaceText, DistanceWithoutFreeStart) {
    struct Case {
        const char* a;
        const char* b;
        float limit;
        std::optional<float> expected;
    };
    const Case cases[] = {
        {"brasov", "brasou", 10.0f, 0.6f},
        {"konstanta", "constanta", 10.0f, 0.6f},
        {"abc", "", 10.0f, 2.6f},
        {"", "abc", 10.0f, 2.6f},
        {"", "", 0.0f, 0.0f},
        {"kluj", "kluj", 0.0f, 0.0f},
        {"kluj", "klu", 0.0f, std::nullopt},  // a limit of 0 wants equal keys
        {"georgeni", "GorGeni", 10.0f, 1.8f},
        {"abc", "abd", 0.99f, std::nullopt},  // just over the limit
        {"abc", "abd", 1.0f, 1.0f},           // exactly at the limit is accepted
        // Lengths 2 and 9 differ by 7: half of it passes a limit of 3.4 before any row is computed.
        {"ab", "abcdefghi", 3.4f, std::nullopt},
        // ... and with a limit of 3.5 the distance itself (seven insertions: 5.7) is over.
        {"ab", "abcdefghi", 3.5f, std::nullopt},
        {"ab", "abcdefghi", 5.7f, 5.7f},
    };
    for (const auto& c : cases) {
        const auto d = distance(c.a, c.b, false, c.limit);
        if (!c.expected) {
            EXPECT_FALSE(d) << c.a << " / " << c.b << " gave " << d.value_or(-1);
        } else {
            ASSERT_TRUE(d) << c.a << " / " << c.b;
            EXPECT_FLOAT_EQ(*d, *c.expected) << c.a << " / " << c.b;
        }
    }
}

TEST(PlaceText, DistanceWithFreeStartMatchesTheEnd) {
    EXPECT_EQ(distance("napoka", "klujnapoka", true, 0.1f), 0.0f);
    EXPECT_FLOAT_EQ(distance("ab", "abxx", true, 10.0f).value(), 1.6f);
    EXPECT_FALSE(distance("napoka", "klujnapoka", false, 2.0f));  // the same without free start
    // The lengths are not compared first: the end of a long key may match a short one.
    EXPECT_EQ(distance("ab", std::string(40, 'z') + "ab", true, 0.0f), 0.0f);
}

TEST(PlaceText, DistanceUsesTheFirst63Bytes) {
    const std::string a = std::string(63, 'a') + "bbbb";
    const std::string b = std::string(63, 'a') + "cccc";
    EXPECT_EQ(distance(a, b, false, 0.0f), 0.0f);  // cut, not rejected
    const std::string shorter = std::string(63, 'a');
    // Equal in their first 63 bytes, but 4 bytes apart in length: refused at a limit below 2.
    EXPECT_FALSE(distance(a, shorter, false, 1.9f));
    EXPECT_EQ(distance(a, shorter, false, 2.0f), 0.0f);
}

}  // namespace
}  // namespace vortell::places
