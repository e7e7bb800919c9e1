// Unicode white space inside texts: where the first one stands and the words between runs.
#include "models/white_space.h"

#include <gtest/gtest.h>

namespace vortell::models {
namespace {

TEST(WhiteSpace, FindAndSplitAtUnicodeWhiteSpace) {
    EXPECT_EQ(find_white_space("ab"), std::string_view::npos);
    EXPECT_EQ(find_white_space("ăb\u00a0c"), 3u);
    EXPECT_EQ(find_white_space("\u200bx y"), 4u);  // a zero-width space is not white space

    using Words = std::vector<std::string_view>;
    EXPECT_EQ(split_white_space(""), Words{});
    EXPECT_EQ(split_white_space(" \t\n"), Words{});
    EXPECT_EQ(split_white_space("  Cluj\u3000\u3000Napoca\u2003 "), (Words{"Cluj", "Napoca"}));
    EXPECT_EQ(split_white_space("a\xff b"), (Words{"a\xff", "b"}));  // an invalid byte is kept
}

}  // namespace
}  // namespace vortell::models
