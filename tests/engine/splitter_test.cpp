/*
 * Streams text into a SentenceSplitter and checks what comes out: push() returns the sentences
 * that are over, flush() the rest, and pending() must then be empty. The first test runs a table
 * of cutting rules; the second shows that emitted() moves only for sentences with something left
 * to say. The last two call clean_for_speech() and is_abbreviation() directly, without a splitter.
 */
#include "engine/speech/splitter.h"

#include <gtest/gtest.h>

namespace vortell::engine {
namespace {

using Strings = std::vector<std::string>;

struct Case {
    const char* name;
    std::vector<const char*> pieces;  // pushed in order
    // One flat list, so a row cannot tell which push released a sentence. To pin the moment, end
    // the pieces there: "Vă mulțumim pentru apel!" alone releases nothing, and a second piece
    // starting with a space releases it.
    Strings released;                 // by all the pushes together
    std::optional<std::string> flushed;
    std::uint32_t emitted_before = 0;  // sentences released before (lowers the soft-end limit)
};

TEST(Splitter, CutsStreamedTextIntoSentences) {
    // A full stop cuts once something follows it and the sentence is long enough: "Da." is 3
    // characters and stays, "Da. Sigur." is 10 and goes. A comma can end the first sentence at 62
    // characters but not at 58, and after one release the same 62 are no longer enough.
    const Case cases[] = {
        {"full stop waits for what follows", {"Bună ziua. Sunt Ana."}, {"Bună ziua."}, "Sunt Ana."},
        {"too short to cut", {"Da. Sigur. "}, {"Da. Sigur."}, std::nullopt},
        {"title abbreviation", {"Vă așteaptă Dr. Popescu mâine. "}, {"Vă așteaptă Dr. Popescu mâine."}, std::nullopt},
        {"initial", {"Vă sună domnul I. Popescu. "}, {"Vă sună domnul I. Popescu."}, std::nullopt},
        {"digit is no abbreviation",
         {"Adresa este str. Mihai Eminescu nr. 5. "},
         {"Adresa este str. Mihai Eminescu nr. 5."},
         std::nullopt},
        {"etc", {"Trimiteți actele, dosarul etc. Apoi vă sunăm. "}, {"Trimiteți actele, dosarul etc. Apoi vă sunăm."}, std::nullopt},
        {"ora", {"Ne vedem mâine la ora. Vă mulțumim. "}, {"Ne vedem mâine la ora. Vă mulțumim."}, std::nullopt},
        {"decimal point", {"Costă 3.5 lei."}, {}, "Costă 3.5 lei."},
        {"first sentence at a comma",
         {"Am verificat programarea dumneavoastră pentru mâine dimineață, și totul este în regulă"},
         {"Am verificat programarea dumneavoastră pentru mâine dimineață,"},
         "și totul este în regulă"},
        {"later sentence at a comma needs 140",
         {"Am verificat programarea dumneavoastră pentru mâine dimineață, și totul este în regulă"},
         {},
         "Am verificat programarea dumneavoastră pentru mâine dimineață, și totul este în regulă",
         1},
        {"58 characters are not enough", {"Am verificat programarea dumneavoastră de mâine dimineață, "}, {}, "Am verificat programarea dumneavoastră de mâine dimineață,"},
        {"line feed", {"Titlu\nText"}, {"Titlu"}, "Text"},
        {"one character before the line feed", {"A\nB"}, {}, "A B"},
        {"exclamation waits for the next piece", {"Vă mulțumim pentru apel!"}, {}, "Vă mulțumim pentru apel!"},
        {"exclamation then its next piece", {"Vă mulțumim pentru apel!", " Pe curând."}, {"Vă mulțumim pentru apel!"}, "Pe curând."},
        {"numbered list", {"1. Luni la ora 10. Marți la ora 12. "}, {"1. Luni la ora 10.", "Marți la ora 12."}, std::nullopt},
        {"time is not cut", {"Vă aștept la 10:30 mâine. "}, {"Vă aștept la 10:30 mâine."}, std::nullopt},
        {"pieces of any size",
         {"Bu", "nă zi", "ua", ". Cu ce", " vă pot ajuta? ", "Mulțumesc"},
         {"Bună ziua.", "Cu ce vă pot ajuta?"},
         "Mulțumesc"},
        {"symbols only are dropped", {"*** ... Bine ați venit! "}, {"... Bine ați venit!"}, std::nullopt},
    };
    for (const Case& c : cases) {
        // New for each row, since the count of released sentences changes where a comma may cut
        // and would carry over.
        SentenceSplitter s;
        // Bring `emitted` up without leaving anything pending.
        for (std::uint32_t i = 0; i < c.emitted_before; ++i) ASSERT_EQ(s.push("Primul enunț. \n").size(), 1u) << c.name;
        Strings got;
        for (const char* p : c.pieces)
            for (auto& x : s.push(p)) got.push_back(std::move(x));
        EXPECT_EQ(got, c.released) << c.name;
        // Has to follow the last push: it takes out the unfinished rest, which leaves pending()
        // empty below.
        EXPECT_EQ(s.flush(), c.flushed) << c.name;
        EXPECT_TRUE(s.pending().empty());
    }
}

TEST(Splitter, OnlySentencesThatSurviveCleaningCount) {
    SentenceSplitter s;
    EXPECT_TRUE(s.push("--------\n").empty());
    EXPECT_EQ(s.emitted(), 0u);
    // These 64 characters are cut at the comma, which at this length only a first sentence gets,
    // so the dashes did not use that up.
    EXPECT_EQ(s.push("Bună ziua, vă mulțumim că ați sunat la cabinetul nostru medical, "),
              Strings{"Bună ziua, vă mulțumim că ați sunat la cabinetul nostru medical,"});
    EXPECT_EQ(s.emitted(), 1u);
    EXPECT_FALSE(s.flush());
}

TEST(Splitter, CleaningForSpeech) {
    struct C {
        const char* in;
        // nullopt, not an empty string, when cleaning leaves nothing to say, as for "---".
        std::optional<std::string> out;
    };
    const C cases[] = {
        {"**Programări** disponibile:\n- luni\n- marți", "Programări disponibile: luni marți"},
        {"• 10:00 | 11:00", "10:00 11:00"},
        {"---", std::nullopt},
        {"* * *", std::nullopt},
        {"  ## Titlu  \r\n\r\n> citat `cod`  ", "Titlu citat cod"},
        {"Vizitați https://exemplu.ro 😀 (+40) 1.", "Vizitați https://exemplu.ro 😀 (+40) 1."},
        {"snake_case_name", "snakecasename"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_for_speech(c.in), c.out) << c.in;
}

TEST(Splitter, Abbreviations) {
    EXPECT_TRUE(is_abbreviation("Dr"));
    EXPECT_TRUE(is_abbreviation("la ora"));
    EXPECT_TRUE(is_abbreviation("domnul I"));
    EXPECT_TRUE(is_abbreviation("Jud"));
    // The last word decides: "la ora" passes for its "ora", while here it is "5", so "nr. 5. " can
    // end a sentence.
    EXPECT_FALSE(is_abbreviation("nr. 5"));
    // A single letter passes as an initial when it is a capital, like the "I" above.
    EXPECT_FALSE(is_abbreviation("litera a"));
    EXPECT_FALSE(is_abbreviation("(vezi)"));
    EXPECT_FALSE(is_abbreviation(""));
    EXPECT_FALSE(is_abbreviation("doctor"));
}

}  // namespace
}  // namespace vortell::engine
