/*
 * Checks how provider addresses for tests are parsed, limited to loopback HTTP and installed for
 * lookup. A comma-separated list of name=address pairs goes through parse, which returns the
 * accepted bases beside a list of warnings. The last test drives the same path from environment
 * variables through load_from_environment, after which lookup answers from a map shared by the
 * process. That test therefore has to set the variables before each load and empty the map when it
 * is done.
 */
#include "core/test_bases.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace vortell::test_bases {
namespace {

TEST(TestBases, OnlyLoopbackHttpAddressesCount) {
    struct Case {
        std::string_view url;
        bool ok;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4011", true},
        {"http://127.9.8.7:80/v1/", true},
        {"https://localhost:8443/x?y=1", true},
        {"HTTP://LOCALHOST", true},
        {"http://[::1]:4010/v1", true},
        {"http://10.0.0.5:4010", false},          // a private address is another machine
        {"http://128.0.0.1", false},
        {"http://127.0.0.1.evil.example", false},  // a host that only begins like the loopback
        {"http://127.0.0.256", false},
        {"http://127.0.0", false},
        {"http://evil@127.0.0.1", false},  // a user part
        {"http://127.0.0.1@evil.example/", false},
        {"http://[::2]:80", false},
        {"http://127.0.0.1:99999", false},
        {"http://127.0.0.1:80a", false},
        {"ftp://127.0.0.1", false},
        {"ws://127.0.0.1:1", false},
        {"127.0.0.1:4010", false},
        {"http://127.0.0.1/a b", false},
        {"http://127.0.0.1/\r\nX: y", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.ok) << c.url;
}

TEST(TestBases, ParsesPairsInTestModeAndWarnsAboutTheRest) {
    // The text splits into nine pieces: four are accepted (openai twice), the empty one between
    // the two commas is skipped silently, and the other four each give a warning.
    const auto p = parse(" openai=http://127.0.0.1:4010 , deepgram = http://127.0.0.1:4011/ ,,twilio=http://localhost:9,"
                         "gladia=http://192.168.1.2:80,nobody=http://127.0.0.1:1,broken,=http://127.0.0.1:2,"
                         "openai=http://127.0.0.1:4020",
                         true);
    const Map expected = {{"deepgram", "http://127.0.0.1:4011/"},
                          {"openai", "http://127.0.0.1:4020"},  // a later pair for a name wins
                          {"twilio", "http://localhost:9"}};
    EXPECT_EQ(p.bases, expected);
    // Fatal on a mismatch, because the lines below index the list. Warnings keep the order of the
    // pairs in the text.
    ASSERT_EQ(p.warnings.size(), 4u);
    EXPECT_NE(p.warnings[0].find("adresa pentru gladia nu este pe acest calculator"), std::string::npos);
    EXPECT_NE(p.warnings[1].find("furnizorul „nobody” nu este cunoscut"), std::string::npos);
    EXPECT_NE(p.warnings[2].find("perechea „broken”"), std::string::npos);
    EXPECT_NE(p.warnings[3].find("perechea „=http://127.0.0.1:2”"), std::string::npos);
    for (const auto& w : p.warnings) EXPECT_TRUE(w.starts_with("test: ")) << w;
}

TEST(TestBases, OutsideTheTestModeTheVariableIsIgnoredWithOneWarning) {
    const auto p = parse("deepgram=http://127.0.0.1:4011", false);
    EXPECT_TRUE(p.bases.empty());
    ASSERT_EQ(p.warnings.size(), 1u);
    EXPECT_NE(p.warnings[0].find("este ignorată"), std::string::npos);
    // No variable: nothing to say.
    EXPECT_TRUE(parse(std::nullopt, false).warnings.empty());
    EXPECT_TRUE(parse(std::nullopt, true).bases.empty());
}

TEST(TestBases, TheEnvironmentIsReadOnlyInTestMode) {
    ::setenv("VORTELL_TEST_PROVIDER_BASE", "rime=http://127.0.0.1:4015", 1);
    ::unsetenv("VORTELL_TEST_BRIDGE");
    // The variable is set here but the test mode is not, so nothing may be returned or installed.
    EXPECT_TRUE(load_from_environment().empty());
    EXPECT_FALSE(lookup("rime"));
    ::setenv("VORTELL_TEST_BRIDGE", "1", 1);
    EXPECT_EQ(load_from_environment(), (Map{{"rime", "http://127.0.0.1:4015"}}));
    EXPECT_EQ(lookup("rime"), "http://127.0.0.1:4015");
    EXPECT_EQ(installed().size(), 1u);
    ::unsetenv("VORTELL_TEST_PROVIDER_BASE");
    ::unsetenv("VORTELL_TEST_BRIDGE");
    // The installed map outlives this test, so it is emptied for those that run later in the same
    // process.
    install({});
    EXPECT_FALSE(lookup("rime"));
}

}  // namespace
}  // namespace vortell::test_bases
