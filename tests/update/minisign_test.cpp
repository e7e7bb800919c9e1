// Signatures made by Debian's minisign are checked by ours: both forms, and every way a package,
// its trusted comment or the key can be wrong.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "update/minisign.h"
#include "update/update_support.h"

namespace vortell::update {
namespace {

using namespace testing;

// The package stays in memory as bytes and is written to disk when sign() runs, so the signature
// covers what bytes holds at that moment and a test can pass the same string to verify().
struct Signed {
    TempDir dir{"signed"};
    std::string bytes = std::string(100'000, 'x') + "the package";
    std::string sign(const std::string& comment, bool legacy = false) {
        write_file(dir.path() / "pkg", bytes);
        // minisign writes plain text, while verify() takes the Base64 of that text.
        return base64::encode(keys().sign(dir.path() / "pkg", comment, legacy));
    }
};

PublicKey key() { return *parse_packaged_key(keys().packaged_pubkey()); }

TEST(Minisign, AcceptsBothFormsWhenTheCommentNamesTheVersion) {
    Signed s;
    for (bool legacy : {false, true}) {
        const auto sig = s.sign("timestamp:1\tversion:1.4.0\tfile:pkg", legacy);
        EXPECT_TRUE(verify(key(), sig, s.bytes, "1.4.0")) << (legacy ? "legacy" : "pre-hashed");
    }
}

TEST(Minisign, RefusesWhatTheKeyDoesNotVouchFor) {
    Signed s;
    const auto good = s.sign("version:1.4.0");
    // Another key pair, made the same way.
    TempDir other("other-key");
    sh("minisign -G -W -p " + (other.path() / "k.pub").string() + " -s " + (other.path() / "k.sec").string());
    const auto other_key = *parse_public_key(read_file(other.path() / "k.pub"));

    // The signature text with its trusted comment replaced (the global signature no longer holds).
    auto text = *base64::decode(good);
    const auto at = text.find("version:1.4.0");
    auto forged = text;
    // Both strings have 13 characters, so the rest of the text keeps its place. The case below
    // also asks for 1.5.0: the rewritten comment names the wanted version, which leaves the global
    // signature as the reason to refuse.
    forged.replace(at, 13, "version:1.5.0");

    // The row with three lines relies on the text ending in a newline: searching back from size()
    // - 2 skips that one and finds the newline after the third line, so the cut drops the global
    // signature.
    struct Case {
        const char* name;
        PublicKey k;
        std::string sig;
        std::string bytes;
        std::string version;
    } cases[] = {
        {"one byte of the package changed", key(), good, s.bytes.substr(0, s.bytes.size() - 1) + "X", "1.4.0"},
        {"signed for another version", key(), good, s.bytes, "1.5.0"},
        {"trusted comment rewritten", key(), base64::encode(forged), s.bytes, "1.5.0"},
        {"another key", other_key, good, s.bytes, "1.4.0"},
        {"not Base64", key(), "%%%", s.bytes, "1.4.0"},
        {"three lines only", key(), base64::encode(text.substr(0, text.rfind('\n', text.size() - 2))), s.bytes, "1.4.0"},
        {"empty", key(), "", s.bytes, "1.4.0"},
    };
    for (const auto& c : cases) {
        const auto r = verify(c.k, c.sig, c.bytes, c.version);
        // error() is read next, so a case that verifies must stop the test here.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, FailureKind::signature) << c.name;
    }
}

TEST(Minisign, TheVersionMustBeAWholeWordOfTheComment) {
    EXPECT_TRUE(names_version("timestamp:1\tversion:1.4.0", "1.4.0"));
    EXPECT_TRUE(names_version("version:1.4.0 file:x", "1.4.0"));
    EXPECT_FALSE(names_version("version:1.4.0-rc.1", "1.4.0"));
    // 1.4.0 is the tail of 11.4.0, so a plain search for the number would match.
    EXPECT_FALSE(names_version("version:11.4.0", "1.4.0"));
    EXPECT_FALSE(names_version("xversion:1.4.0", "1.4.0"));
    EXPECT_FALSE(names_version("file:vortell-1.4.0.tar.gz", "1.4.0"));
}

TEST(Minisign, ReadsThePackagedKeyOnly) {
    EXPECT_TRUE(parse_packaged_key(keys().packaged_pubkey()));
    EXPECT_FALSE(parse_packaged_key(keys().public_text()));  // the text itself, not its Base64
    // 56 Base64 characters decode to 42 bytes, the length of a minisign public key, so the length
    // is not what gets this one refused.
    EXPECT_FALSE(parse_public_key("untrusted comment: x\n" + std::string(56, 'A') + "\n"));  // not "Ed"
}

}  // namespace
}  // namespace vortell::update
