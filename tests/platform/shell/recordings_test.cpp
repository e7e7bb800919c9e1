/*
 * Checks by direct calls, with no server running, the functions that turn a request into an
 * answer: an asset URI resolved to a file of the recordings folder, a Range header turned into a
 * byte range, the bridge's host, origin and token tests, and the lookup of embedded page files.
 * The recordings tests share a fixture that builds a small tree on disk before a test and deletes
 * it afterwards; the other tests need no setup. The resolver's error code decides the status of an
 * answer: invalid_input comes out as 403 and not_found as 404.
 */
#include "platform/shell/recordings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/shell/access.h"
#include "platform/shell/assets.h"

#include "uri_support.h"

namespace vortell::platform::shell {
namespace {
namespace fs = std::filesystem;

using test::encode;

class RecordingsScheme : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at once out of each other's tree. Tests of
        // one process reuse the path, so TearDown must have removed it: create_symlink fails on a
        // link that already exists.
        base_ = fs::temp_directory_path() / ("vortell-rec-" + std::to_string(::getpid()));
        fs::create_directories(base_ / "data" / "recordings");
        // Resolved after the folder is created, since canonical fails on a missing path. The tests
        // compare results with root_, which would differ if the temporary folder were itself
        // reached through a link.
        root_ = fs::canonical(base_ / "data" / "recordings");
        std::ofstream(root_ / "abc12345.wav") << std::string(1000, 'x');
        std::ofstream(base_ / "data" / "secret.txt") << "secret";
        // The link lies inside the folder and its target outside, so a check of the path's text
        // alone would accept it.
        fs::create_symlink(base_ / "data" / "secret.txt", root_ / "link.wav");
        fs::create_directory(root_ / "sub");
    }
    void TearDown() override { fs::remove_all(base_); }
    std::string uri(const fs::path& p) { return "asset://localhost/" + encode(p.string()); }

    fs::path base_;
    fs::path root_;
};

TEST_F(RecordingsScheme, ServesAFileOfTheFolder) {
    auto f = recording_file(root_, uri(root_ / "abc12345.wav"));
    ASSERT_TRUE(f.has_value()) << f.error().message;
    EXPECT_EQ(*f, root_ / "abc12345.wav");
}

TEST_F(RecordingsScheme, RefusesEscapes) {
    const std::string dotdot = root_.string() + "/../secret.txt";
    // invalid_input is for a path refused by its form: a "..", a control character, a relative
    // path or a broken escape. not_found is for a well-formed path that names no regular file of
    // the folder.
    const struct {
        std::string uri;
        ErrorCode code;
    } cases[] = {
        {uri(dotdot), ErrorCode::invalid_input},                                         // ".." encoded once
        {"asset://localhost/" + root_.string() + "/../secret.txt", ErrorCode::invalid_input},  // ".." plain
        {"asset://localhost/" + encode(root_.string()) + "%252F..%252Fsecret.txt", ErrorCode::invalid_input},  // twice
        {uri(root_ / "link.wav"), ErrorCode::not_found},   // a symbolic link out of the folder
        {uri(base_ / "data" / "secret.txt"), ErrorCode::not_found},  // outside
        {uri(root_), ErrorCode::not_found},                // the folder itself
        {uri(root_ / "sub"), ErrorCode::not_found},        // not a regular file
        {uri(root_ / "missing.wav"), ErrorCode::not_found},
        {"asset://localhost/relative.wav", ErrorCode::invalid_input},
        {"asset://localhost/" + encode(root_.string()) + "%2Fa%00b.wav", ErrorCode::invalid_input},  // NUL
        {"asset://localhost/" + encode(root_.string()) + "%2Fa%0Ab.wav", ErrorCode::invalid_input},  // control
        {"asset://localhost/%zz", ErrorCode::invalid_input},
        {"asset://localhost/%2", ErrorCode::invalid_input},
    };
    for (const auto& c : cases) {
        auto f = recording_file(root_, c.uri);
        // Fatal, because the next line reads error(), which is there only when no value is.
        ASSERT_FALSE(f.has_value()) << c.uri;
        EXPECT_EQ(f.error().code, c.code) << c.uri;
    }
}

TEST_F(RecordingsScheme, AnswersRanges) {
    const auto file = uri(root_ / "abc12345.wav");
    auto whole = answer_recording(root_, file, std::nullopt);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.length, 1000u);
    EXPECT_EQ(whole.content_type, "audio/wav");

    // Both ends of a range are included: 199 - 100 + 1 = 100 bytes.
    auto part = answer_recording(root_, file, "bytes=100-199");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.offset, 100u);
    EXPECT_EQ(part.length, 100u);
    EXPECT_EQ(part.content_range, "bytes 100-199/1000");

    // The last of 1000 bytes is at offset 999, so nothing is left to send from 1000 on; the answer
    // still tells the full size.
    auto past = answer_recording(root_, file, "bytes=1000-");
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.content_range, "bytes */1000");

    EXPECT_EQ(answer_recording(root_, uri(root_ / "link.wav"), std::nullopt).status, 404);
    EXPECT_EQ(answer_recording(root_, "asset://localhost/" + root_.string() + "/../x", std::nullopt).status, 403);
}

TEST(RangeHeader, Forms) {
    using R = ByteRange;
    // `kind` is compared with the index of the variant that parse_range returns, so its numbers
    // follow the order of the alternatives. A suffix counts from the end: -10 of 100 bytes starts
    // at 100 - 10 = 90, and -500 is clipped to start at 0. A malformed header counts as none and
    // gives the whole file, while a well-formed one that selects no byte is unsatisfiable.
    const struct {
        std::optional<std::string_view> header;
        std::uint64_t size;
        int kind;  // 0 whole, 1 range, 2 unsatisfiable
        R range;
    } cases[] = {
        {std::nullopt, 100, 0, {}},
        {"bytes=0-9", 100, 1, {0, 9}},
        {"bytes=90-", 100, 1, {90, 99}},
        {"bytes=-10", 100, 1, {90, 99}},
        {"bytes=-500", 100, 1, {0, 99}},
        {"bytes=50-500", 100, 1, {50, 99}},  // end clipped
        {"bytes=100-", 100, 2, {}},
        {"bytes=-0", 100, 2, {}},
        {"bytes=0-", 0, 2, {}},
        {"bytes=9-1", 100, 0, {}},           // malformed: ignored
        {"bytes=a-b", 100, 0, {}},
        {"items=0-9", 100, 0, {}},
        {"bytes=0-9,20-29", 100, 0, {}},     // several ranges: whole file
        {"bytes=+1-9", 100, 0, {}},
        {"bytes=18446744073709551616-", 100, 0, {}},  // overflow
    };
    for (const auto& c : cases) {
        const auto r = parse_range(c.header, c.size);
        ASSERT_EQ(static_cast<int>(r.index()), c.kind) << (c.header ? *c.header : "(none)");
        // std::get throws for any other alternative, so the bounds are read for kind 1 alone.
        if (c.kind == 1) {
            EXPECT_EQ(std::get<R>(r).first, c.range.first) << *c.header;
            EXPECT_EQ(std::get<R>(r).last, c.range.last) << *c.header;
        }
    }
}

TEST(TestBridgeAccess, HostOriginToken) {
    EXPECT_TRUE(host_allowed("127.0.0.1:4000", 4000));
    // The whole string has to match: another name for the same machine, a missing port or extra
    // text after the right port is refused.
    for (auto h : {"localhost:4000", "127.0.0.1:4001", "127.0.0.1", "evil.example:4000", "127.0.0.1:4000.evil", ""}) {
        EXPECT_FALSE(host_allowed(h, 4000)) << h;
    }
    EXPECT_TRUE(origin_allowed("http://127.0.0.1:4000", 4000));
    EXPECT_FALSE(origin_allowed(std::nullopt, 4000));
    // The third one starts with the full allowed origin and adds one digit, so a prefix comparison
    // would let it through.
    for (auto o : {"http://localhost:4000", "https://127.0.0.1:4000", "http://127.0.0.1:40000", "null",
                   "http://evil.example"}) {
        EXPECT_FALSE(origin_allowed(std::string_view(o), 4000)) << o;
    }
    const std::string t = new_token();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_NE(t, new_token());
    EXPECT_TRUE(token_matches(t, t));
    EXPECT_FALSE(token_matches(t.substr(0, 63), t));
    // Two empty strings are equal and still do not match, so an unset token admits no one.
    EXPECT_FALSE(token_matches("", ""));
    std::string other = t;
    // Picks a letter that differs from the one in place, so the length stays the same and exactly
    // one character is wrong.
    other[10] = other[10] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(token_matches(other, t));

    // The value comes back percent-decoded, and the name has to match whole: "tokens" is not
    // "token".
    EXPECT_EQ(query_param("/bridge?token=ab%2Fc&x=1", "token"), "ab/c");
    EXPECT_EQ(query_param("/bridge?x=1&token=zz", "token"), "zz");
    EXPECT_EQ(query_param("/bridge?tokens=zz", "token"), std::nullopt);
    EXPECT_EQ(query_param("/bridge", "token"), std::nullopt);
    EXPECT_EQ(target_path("/bridge?token=1"), "/bridge");
}

TEST(EmbeddedAssets, IndexAndFallbacks) {
    auto index = resolve_asset(embedded_assets(), "/");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->path, "/index.html");
    EXPECT_TRUE(index->is_html);
    EXPECT_NE(index->body.find("<title>Vortell</title>"), std::string::npos);
    EXPECT_NE(embedded_policy().find("script-src 'self'"), std::string_view::npos);

    // An unknown path gets the index page, even when it looks like a script; `fallback` is what
    // tells this answer from a file that was found.
    auto missing = resolve_asset(embedded_assets(), "/assets/missing-123.js?x=1");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->path, "/index.html");
    EXPECT_TRUE(missing->fallback);

    for (const auto& a : embedded_assets()) {
        auto served = resolve_asset(embedded_assets(), a.path);
        ASSERT_TRUE(served.has_value()) << a.path;
        // Compares the length of the body served with the size recorded for the asset.
        EXPECT_EQ(served->body.size(), a.size) << a.path;
        EXPECT_FALSE(served->fallback);
    }
    EXPECT_EQ(content_type_for("/assets/index-x.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("/a/font.WOFF2"), "font/woff2");
    EXPECT_EQ(content_type_for("/a/noext"), "application/octet-stream");
    EXPECT_FALSE(brotli_decompress("not brotli", 10).has_value());
}

}  // namespace
}  // namespace vortell::platform::shell
