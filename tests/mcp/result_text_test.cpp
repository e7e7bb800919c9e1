// Tool result text: one row per content kind, the error and unfinished marks, and the limit.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mcp/result_text.h"

namespace vortell::mcp::schema {
namespace {

// Each row fixes both the success flag and the text. Success is lost only through a boolean true
// in `isError` or a `resultType` other than "complete"; the text is then still the tool's own if
// it gave one, and a fixed sentence if not.
TEST(ResultText, EachContentKind) {
    struct Case {
        const char* name;
        std::string result;
        bool ok;
        std::string text;
    };
    // Plain text is trimmed, but a text resource keeps its heading and line break even when empty.
    // Notes about omitted items follow the text wherever they stood in the list. Structured
    // content is used only when there is no text, and its keys come out sorted: b, a becomes a, b.
    // The image size is worked out from the base64 length: 4000 characters are 3000 bytes, a
    // little under 3 KB, shown as 3.
    const Case cases[] = {
        {"trimmed text", R"({"content":[{"type":"text","text":"  gata \n"}]})", true, "gata"},
        {"error without content", R"({"isError":true,"content":[]})", false,
         "Instrumentul a raportat o eroare, fără detalii."},
        {"nothing at all", R"({})", true, "OK (fără conținut)."},
        {"an error mark that is not a boolean", R"({"isError":"true","content":[{"type":"text","text":"x"}]})", true, "x"},
        {"error with text", R"({"isError":true,"content":[{"type":"text","text":"Nu există."}]})", false, "Nu există."},
        {"image", R"({"content":[{"type":"image","mimeType":"image/png","data":")" + std::string(4000, 'A') + R"("}]})",
         true, "[imagine image/png, 3 KB, omis: nu poate fi folosit într-un apel vocal]"},
        {"audio without data or type", R"({"content":[{"type":"audio"}]})", true,
         "[audio ?, 0 KB, omis: nu poate fi folosit într-un apel vocal]"},
        {"notes come after the text", R"({"content":[{"type":"image","data":"","mimeType":"image/gif"},{"type":"text","text":"t"}]})",
         true, "t\n[imagine image/gif, 0 KB, omis: nu poate fi folosit într-un apel vocal]"},
        {"structured content stands in for missing text",
         R"({"content":[{"type":"image","mimeType":"image/png"}],"structuredContent":{"b":1,"a":[true]}})", true,
         "{\"a\":[true],\"b\":1}\n[imagine image/png, 0 KB, omis: nu poate fi folosit într-un apel vocal]"},
        {"structured content is ignored beside text",
         R"({"content":[{"type":"text","text":"t"}],"structuredContent":{"a":1}})", true, "t"},
        {"text resource, even empty", R"({"content":[{"type":"resource","resource":{"uri":"file:///a","text":""}}]})",
         true, "Resursa file:///a:\n"},
        {"binary resource", R"({"content":[{"type":"resource","resource":{"uri":"file:///b","blob":"AA=="}}]})", true,
         "[resursă binară file:///b, omisă]"},
        {"resource without its object", R"({"content":[{"type":"resource"}]})", true, "[resursă binară ?, omisă]"},
        {"resource link with a name", R"({"content":[{"type":"resource_link","uri":"https://x/y","name":"Y"}]})", true,
         "[link la resursă: https://x/y (Y)]"},
        {"resource link with an empty name", R"({"content":[{"type":"resource_link","uri":"u","name":""}]})", true,
         "[link la resursă: u]"},
        {"unknown kind", R"({"content":[{"type":"video"}]})", true, "[conținut de tip „video”, omis]"},
        {"no kind", R"({"content":[{"text":"x"}]})", true, "[conținut de tip „”, omis]"},
        // A result that is not finished is never success, with or without text.
        {"input required", R"({"resultType":"input_required","content":[{"type":"text","text":"Ce fișier?"}]})", false,
         "Ce fișier?"},
        {"input required without text", R"({"resultType":"input_required"})", false,
         "Instrumentul nu a terminat: rezultatul e de tip „input_required”, nu unul complet."},
        {"a result type that is not text", R"({"resultType":3})", false,
         "Instrumentul nu a terminat: rezultatul e de tip „3”, nu unul complet."},
        {"complete", R"({"resultType":"complete","content":[{"type":"text","text":"ok"}]})", true, "ok"},
    };
    for (const auto& c : cases) {
        const auto parsed = json::parse(c.result);
        // A row whose JSON does not parse ends the test, since the next line dereferences the
        // parsed value.
        ASSERT_TRUE(parsed) << c.name;
        EXPECT_EQ(format_result(*parsed), (ResultText{c.ok, c.text})) << c.name;
    }
}

// Four base64 characters carry three bytes. 1366 characters give 1024 bytes once the half byte is
// dropped, exactly 1 KB; 1368 give 1026, which rounds up to 2. No data stays at 0 and is not
// raised to 1.
TEST(ResultText, ImageSizesRoundUpToWholeKilobytes) {
    for (const auto& [chars, kb] : {std::pair{1366, 1}, std::pair{1368, 2}, std::pair{0, 0}}) {
        // The extra pair of braces makes `content` an array with one object in it, the shape the
        // formatter reads.
        const json::Value r = {{"content", {{{"type", "image"}, {"mimeType", "i"}, {"data", std::string(chars, 'A')}}}}};
        EXPECT_EQ(format_result(r).text, fmt::format("[imagine i, {} KB, omis: nu poate fi folosit într-un apel vocal]", kb));
    }
}

// The limit applies to the text alone: the mark is added after the 4000 characters, so a cut
// result is longer than the limit. A text of exactly 4000 is returned unchanged and without a
// mark.
TEST(ResultText, LongTextsAreCutAtFourThousandCharacters) {
    EXPECT_EQ(limit_result(std::string(4000, 'a')), std::string(4000, 'a'));
    EXPECT_EQ(limit_result(std::string(5000, 'a')), std::string(4000, 'a') + "… [trunchiat: 4000 din 5000 caractere]");
    // Characters, not bytes.
    std::string accented;
    // Each "ș" takes two bytes in UTF-8, so this text has 4001 characters in 8002 bytes. Counting
    // bytes would cut it after 2000 letters and report the wrong total.
    for (int i = 0; i < 4001; ++i) accented += "ș";
    const auto cut = limit_result(accented);
    EXPECT_TRUE(cut.ends_with("ș… [trunchiat: 4000 din 4001 caractere]"));
    const json::Value r = {{"content", {{{"type", "text"}, {"text", std::string(4500, 'b')}}}}};
    // The formatter applies the limit itself, so its callers get a text that is already cut.
    EXPECT_EQ(format_result(r).text, std::string(4000, 'b') + "… [trunchiat: 4000 din 4500 caractere]");
}

}  // namespace
}  // namespace vortell::mcp::schema
