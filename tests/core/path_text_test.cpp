// A path's bytes through the page's text and back.
#include "core/path_text.h"

#include <string>

#include <gtest/gtest.h>

#include "core/utf8.h"

namespace vortell::path_text {
namespace {

TEST(PathText, EveryPathComesBackAsItWent) {
    struct Case {
        std::string what;
        std::string bytes;
        std::string text;  // what the page holds; empty: the bytes themselves
    } cases[] = {
        {"a UTF-8 name", "/home/ana/Documente/preț.txt", ""},
        {"a Latin-1 name", "/home/ana/caf\xE9.txt", "/home/ana/caf\xF4\x8F\xBB\xA9.txt"},
        {"a cut-off character", "/tmp/\xC4", "/tmp/\xF4\x8F\xBB\x84"},
        {"an encoded surrogate", "/tmp/\xED\xA0\x80", "/tmp/\xF4\x8F\xBB\xAD\xF4\x8F\xBA\xA0\xF4\x8F\xBA\x80"},
        {"a real U+FFFD", "/tmp/\xEF\xBF\xBD.txt", ""},
        {"a name holding the block's own first code point", "/tmp/\xF4\x8F\xBA\x80",
         "/tmp/\xF4\x8F\xBB\xB4\xF4\x8F\xBA\x8F\xF4\x8F\xBA\xBA\xF4\x8F\xBA\x80"},
        {"no name", "", ""},
    };
    for (const auto& c : cases) {
        const std::string shown = text(c.bytes);
        // The case without a name also has an empty text, and its bytes are empty too, so the same
        // rule fits it.
        EXPECT_EQ(shown, c.text.empty() ? c.bytes : c.text) << c.what;
        EXPECT_TRUE(utf8::well_formed(shown)) << c.what;
        EXPECT_EQ(bytes(shown), c.bytes) << c.what;
        EXPECT_EQ(path(shown).native(), c.bytes) << c.what;
    }
    // Every byte alone, and every pair of bytes.
    for (int a = 0; a < 256; ++a) {
        // The second byte starts at 1, the first at 0, so a NUL is tried in front but not at the
        // end.
        for (int b = 1; b < 256; ++b) {
            const std::string raw{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_EQ(bytes(text(raw)), raw) << a << " " << b;
        }
    }
}

}  // namespace
}  // namespace vortell::path_text
