// Semantic versions and their order, the package file name, and the rule that decides whether a
// build has an updater at all.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "update/config.h"
#include "update/updates.h"
#include "update/version.h"

namespace vortell::update {
namespace {

// Accepted text comes back without a leading v, so v1.2.3 reads 1.2.3. A number in the pre-release
// part may not start with a zero either, which is why 1.2.3-01 is refused, as is an empty part
// after the hyphen or between dots.
TEST(Versions, ParseOnlySemanticVersions) {
    struct Case {
        const char* text;
        const char* want;  // nullptr: refused
    } cases[] = {
        {"1.2.3", "1.2.3"},
        {"v1.2.3", "1.2.3"},
        {"1.2.3-beta.1+7", "1.2.3-beta.1+7"},
        {"10.20.30-rc.1", "10.20.30-rc.1"},
        {"1.2", nullptr},
        {"1.2.3.4", nullptr},
        {"01.2.3", nullptr},
        {"1.2.3-01", nullptr},
        {"1.2.3-", nullptr},
        {"1.2.3-a..b", nullptr},
        {"1.2.3 (b)", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto v = parse_version(c.text);
        if (c.want == nullptr) {
            EXPECT_FALSE(v) << c.text;
        } else {
            ASSERT_TRUE(v) << c.text;
            EXPECT_EQ(v->text(), c.want);
        }
    }
}

TEST(Versions, OrderFollowsSemanticPrecedence) {
    // Each is lower than the next.
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                               "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "1.10.0", "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        const auto a = *parse_version(ascending[i]);
        const auto b = *parse_version(ascending[i + 1]);
        EXPECT_TRUE(compare(a, b) < 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_TRUE(compare(b, a) > 0) << ascending[i + 1] << " > " << ascending[i];
    }
    EXPECT_TRUE(compare(*parse_version("1.2.3+1"), *parse_version("1.2.3+2")) == 0);  // build ignored
}

// The input need not be a version: parse_version() refuses 1.2.3 (b), yet here it merely loses its
// space and brackets. Dropping the slashes turns ../../etc/x into part of a single file name
// instead of a path that climbs out of the folder.
TEST(Versions, PackageFileNameKeepsOnlySafeCharacters) {
    EXPECT_EQ(package_file_name("1.2.3-beta+7"), "vortell-1.2.3-beta+7.update");
    EXPECT_EQ(package_file_name("1.2.3 (b)"), "vortell-1.2.3b.update");
    EXPECT_EQ(package_file_name("../../etc/x"), "vortell-....etcx.update");
}

// Builds the two-line shape of a minisign public key file, a comment and then the key, in Base64
// as the packaged configuration holds it.
std::string key_text(std::string_view second_line, std::string_view first = "untrusted comment: minisign public key") {
    return base64::encode(std::string(first) + "\n" + std::string(second_line) + "\n");
}

TEST(Configured, NeedsAnHttpsFeedAndAMinisignShapedKey) {
    // 40 and 39 test both sides of the limit on the key line. A real minisign key line has 56
    // characters: configured() judges the shape, and parsing the key is a separate step.
    const std::string forty(40, 'A');
    const std::string thirty_nine(39, 'A');
    struct Case {
        const char* name;
        nlohmann::json updater;
        bool want;
    } cases[] = {
        {"https feed and a 40-character key line", {{"endpoints", {"https://x.example/feed.json"}}, {"pubkey", key_text(forty)}}, true},
        {"one https feed among others", {{"endpoints", {"http://a", 3, "https://b.example"}}, {"pubkey", key_text(forty)}}, true},
        {"empty key", {{"endpoints", {"https://x.example"}}, {"pubkey", ""}}, false},
        {"only http feeds", {{"endpoints", {"http://x.example/feed"}}, {"pubkey", key_text(forty)}}, false},
        {"39 characters on the key line", {{"endpoints", {"https://x.example"}}, {"pubkey", key_text(thirty_nine)}}, false},
        {"a single line", {{"endpoints", {"https://x.example"}}, {"pubkey", base64::encode("untrusted comment: k")}}, false},
        {"not Base64", {{"endpoints", {"https://x.example"}}, {"pubkey", "not base64!"}}, false},
        {"not UTF-8", {{"endpoints", {"https://x.example"}}, {"pubkey", base64::encode("untrusted comment: \xff\xfe\n" + forty)}}, false},
        {"key not text", {{"endpoints", {"https://x.example"}}, {"pubkey", 5}}, false},
        {"endpoints not a list", {{"endpoints", "https://x.example"}, {"pubkey", key_text(forty)}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(configured(&c.updater), c.want) << c.name;
    EXPECT_FALSE(configured(nullptr));
    EXPECT_FALSE(configured_in(nlohmann::json{{"version", "1.0.0"}}));
    // configured_in() finds the section under plugins, then updater. The first row is reused
    // because it is an accepted one, so its place in the table matters.
    EXPECT_TRUE(configured_in({{"plugins", {{"updater", cases[0].updater}}}}));
}

// The variable is cleared first because the Updater fixture sets it and leaves it set for the
// process.
TEST(Configured, ABuildFromSourceHasNoUpdater) {
    // No build settings and no test mode: nothing to check against.
    ::unsetenv("VORTELL_TEST_BRIDGE");
    EXPECT_FALSE(configured_in(packaged_configuration("1.0.0")));
    EXPECT_TRUE(package_kind().empty());
}

}  // namespace
}  // namespace vortell::update
