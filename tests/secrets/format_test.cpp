/*
 * Checks the pure text functions under the vault: how its JSON is written, cut into chunks and
 * joined again, how values are masked and how account names are built. No keyring or index store
 * takes part. Planning and joining are tested as a pair, since the digest in a plan's head is what
 * the join demands back.
 */
#include "secrets/vault_format.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "secrets/accounts.h"

namespace vortell::secrets {
namespace {

// Measures chunks in UTF-16 units, the measure the limit uses, rather than in bytes.
std::vector<std::size_t> unit_sizes(const ChunkPlan& plan) {
    std::vector<std::size_t> out;
    for (const auto& c : plan.chunks) out.push_back(utf16_units(c));
    return out;
}

TEST(ChunkPlan, SplitsByUnitsAndAlternatesSlots) {
    const std::string text(25, 'x');
    // No current slot: the plan starts with slot a. 25 units at a limit of 10 give 10, 10 and 5.
    auto plan = plan_vault_write(text, 10, std::nullopt);
    EXPECT_EQ(plan.slot, "a");
    EXPECT_EQ(unit_sizes(plan), (std::vector<std::size_t>{10, 10, 5}));
    EXPECT_EQ(plan.head,
              R"({"chunks":{"n":3,"sha256":")" + sha256_hex(text) + R"(","slot":"a"},"v":1})");
    // The third argument is the slot in use. The plan picks the other one, so new chunks do not
    // overwrite those the present head points to.
    EXPECT_EQ(plan_vault_write(text, 10, std::string("a")).slot, "b");
    EXPECT_EQ(plan_vault_write(text, 10, std::string("b")).slot, "a");
    // The pieces join back to the text under the head's digest.
    EXPECT_EQ(join_chunks(plan.chunks, sha256_hex(text)), text);
}

TEST(ChunkPlan, NeverSplitsACharacter) {
    // A limit below two units still holds any character: chunks of two units.
    const std::string text = "a\U0001F511b\u0103\U0001F511";  // 1 + 2 + 1 + 1 + 2 units
    auto plan = plan_vault_write(text, 1, std::nullopt);
    EXPECT_EQ(plan.chunks, (std::vector<std::string>{"a", "\U0001F511", "b\u0103", "\U0001F511"}));
    for (const auto& c : plan.chunks) EXPECT_TRUE(valid_utf8(c)) << c;
}

TEST(JoinChunks, DigestMustMatchExactly) {
    const std::vector<std::string> chunks{"ab", "c"};
    std::string digest = sha256_hex("abc");
    EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(join_chunks(chunks, digest), "abc");
    // The same digest in capitals is refused: the comparison is by exact text, not by hexadecimal
    // value.
    std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
    EXPECT_EQ(join_chunks(chunks, digest), std::nullopt);
}

TEST(VaultText, CompactWithVersionFirst) {
    EXPECT_EQ(vault_text({}).value(), R"({"v":1,"secrets":{}})");
    EXPECT_EQ(vault_text({{"k", "a\"b\\"}}).value(), R"({"v":1,"secrets":{"k":"a\"b\\"}})");
}

TEST(Utf8, RejectsIllFormedText) {
    EXPECT_TRUE(valid_utf8("ăâ🔑"));
    // In order: a byte UTF-8 never uses, a lead byte without its continuation, an overlong form, a
    // surrogate and a code point above U+10FFFF.
    for (std::string_view bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        EXPECT_FALSE(valid_utf8(bad));
    }
}

struct MaskCase {
    const char* value;
    const char* expected;
};

class MaskValue : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskValue, RevealsOnlyLongSecrets) {
    EXPECT_EQ(mask_value(GetParam().value), GetParam().expected);
}

// The value is trimmed before it is counted, and sixteen characters is the least that shows its
// last four. Fifteen two-byte letters are 30 bytes but still hidden; one more character reveals
// the tail.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaskValue,
    ::testing::Values(MaskCase{"", "••••"}, MaskCase{"1234", "••••"},
                      // Eight to fifteen characters: a PIN or a SIP password stays hidden.
                      MaskCase{"abcdefgh", "••••"}, MaskCase{"0123456789abcde", "••••"},
                      MaskCase{"0123456789abcdef", "••••cdef"},
                      MaskCase{"  0123456789abcdef\n", "••••cdef"},
                      MaskCase{"sk-proj-0123456789wxyz", "••••wxyz"},
                      // Characters, not bytes.
                      MaskCase{"ăâîșțăâîșțăâîșț", "••••"},
                      MaskCase{"ăâîșțăâîșțăâîșțx", "••••îșțx"}));

TEST(Accounts, NamesAsTheApplicationUsesThem) {
    EXPECT_EQ(tool_header_account("a1", "t1", "X-Api-Key"), "agent:a1:tool:t1:header:x-api-key");
    // Tool header names keep their outer blanks, and only ASCII letters are lowered: Ä stays while
    // B becomes b.
    EXPECT_EQ(tool_header_account("a1", "t1", " Ä-B "), "agent:a1:tool:t1:header: Ä-b ");
    // MCP header names are trimmed as well as lowered; environment names are trimmed but keep
    // their case.
    EXPECT_EQ(mcp_header_account("s", "  X-Token "), "mcp:s:header:x-token");
    EXPECT_EQ(mcp_env_account("s", " API_KEY "), "mcp:s:env:API_KEY");
    EXPECT_EQ(provider_account("openai"), "provider:openai");
    EXPECT_EQ(sip_password_account("s1"), "sip:s1:password");
    EXPECT_EQ(agent_webhook_auth_account("a1"), "agent:a1:webhook_auth");
}

TEST(Accounts, FixedLegacyAccountsCoverTheCatalogue) {
    auto names = fixed_legacy_accounts();
    // The migration test for a fresh install counts one keyring read for each of these names, so a
    // change here changes that count too.
    EXPECT_EQ(names.size(), 25u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const char* n : {"provider:openai", "provider:local_kokoro", "provider:twilio_auth_token",
                          "chatgpt:registration", "chatgpt:host_id"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    }
}

}  // namespace
}  // namespace vortell::secrets
