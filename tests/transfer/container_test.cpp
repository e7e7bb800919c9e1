// The backup file: its encryption cross-checked with independent implementations, segment
// boundaries, and every way a damaged, altered or foreign file is told apart.
#include <gtest/gtest.h>
#include <sodium.h>
#include <zlib.h>

#include <cstring>

#include <cstdio>
#include <fstream>
#include <random>

#include "db/db.h"
#include "temp_dir.h"
#include "transfer/container.h"
#include "transfer/texts.h"

namespace vortell::transfer {
namespace container_tests {

namespace fs = std::filesystem;
using test::TempDir;

// These are the lowest costs used here: the parameter test below shows 8191 KiB and zero passes
// both refused, so 8192 (8 MiB) and 1 sit on the accepted edge and keep every derivation in these
// tests quick.
constexpr KdfParams CHEAP{8192, 1, 1};

// Gives the file's bytes unchanged, zeros included. A file that can't be opened gives an empty
// string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// Truncates first, so the tests can write case after case under one name with nothing left of a
// longer earlier one. The stream closes on return, so a reader opened next finds the whole
// content.
void spit(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}
// The same seed gives the same bytes on every platform, so a test can compute the expected content
// again instead of keeping it. Such bytes barely compress, so 140000 of them still fill more than
// two segments of 65536 after gzip.
std::string random_text(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

// Keeps everything read_all hands over, in file order, so a test can compare names and contents
// afterwards.
struct Seen final : Visitor {
    std::string json;
    std::vector<std::pair<std::string, std::string>> files;
    // Ignores the declared size and reads until a read gives 0, which marks the entry's end; an
    // entry longer than the 4096-byte buffer is gathered over several turns.
    Result<void> data(Source& r, std::uint64_t) override {
        char buf[4096];
        for (;;) {
            auto n = r.read(buf, sizeof buf);
            if (!n) return fail(read_error(n.error()));
            if (*n == 0) return {};
            json.append(buf, *n);
        }
    }
    // Trusts the declared size instead: the string is made that long and must be filled exactly,
    // so a source that ends early becomes an error, not a shorter file.
    Result<void> file(std::string_view name, std::uint64_t size, Source& r) override {
        std::string got(size, '\0');
        if (auto e = read_exact(r, got.data(), size); !e) return fail(read_error(e.error()));
        files.emplace_back(std::string(name), std::move(got));
        return {};
    }
};

// The creation time is fixed because the damage test looks for its digits in the written header
// and changes one of them.
Header header_for(bool encrypted) {
    Header h;
    h.schema = 24;
    h.app_version = "1.0.0";
    h.created_at = 1700000000000;
    if (encrypted) h.encryption = Encryption::create(CHEAP).value();
    return h;
}

// A file with data.json and two documents (one spanning three segments).
fs::path write_sample(const TempDir& dir, bool encrypted, const std::string& password = "parolă-lungă") {
    // The two kinds get different names, so one test can write both in the same folder.
    const auto path = dir / (encrypted ? "enc.vortell" : "plain.vortell");
    // The password must go with the header: it is passed only when header_for has put encryption
    // in it.
    auto w = Writer::create(path, header_for(encrypted), encrypted ? std::optional<std::string_view>(password) : std::nullopt);
    EXPECT_TRUE(w.has_value()) << w.error().message;
    EXPECT_TRUE((*w)->bytes("data.json", R"({"schema":24})").has_value());
    spit(dir / "a.bin", random_text(140000, 1));
    spit(dir / "b.txt", "hello");
    // The count returned is of the bytes read from the source, not of those written after
    // compression, so it is exactly 140000.
    EXPECT_EQ((*w)->file("files/documents/a.pdf", dir / "a.bin").value(), 140000u);
    EXPECT_EQ((*w)->file("files/documents/b.txt", dir / "b.txt").value(), 5u);
    EXPECT_TRUE((*w)->finish().has_value());
    return path;
}

// Gives what the command prints. If the command can't be started the result is empty, which fails
// the caller's comparison with the expected text.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out;
}

// Each sample is read twice, by the Python script and by read_all, so a mistake that the writer
// and our reader share would still show in the script's output.
TEST(BackupFile, IndependentReaderOpensWhatWeWrite) {
    TempDir dir("transfer");
    for (bool encrypted : {false, true}) {
        const auto path = write_sample(dir, encrypted);
        // Found beside this source through its compile-time path, so the source folder has to be
        // there when the test runs.
        const std::string oracle = fs::path(__FILE__).parent_path() / "oracle.py";
        // The error stream is joined to the output, so a Python failure shows in the mismatch
        // message. The password is passed for the plain file too.
        const auto out = run("/usr/bin/python3 " + oracle + " " + path.string() + " 'parolă-lungă' 2>&1");
        // The sizes are of the uncompressed contents: {"schema":24} is 13 bytes.
        EXPECT_EQ(out, "data.json 13\nfiles/documents/a.pdf 140000\nfiles/documents/b.txt 5\nok\n") << encrypted;
        // Exactly read and write for the owner, nothing for group or others, for the plain file as
        // well.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

        Seen seen;
        // The plain file is also opened with a password here, and that must not make it fail.
        auto h = read_all(path, "parolă-lungă", seen);
        ASSERT_TRUE(h.has_value()) << h.error().message;
        EXPECT_EQ(seen.json, R"({"schema":24})");
        ASSERT_EQ(seen.files.size(), 2u);
        EXPECT_EQ(seen.files[0].second, random_text(140000, 1));
    }
}

// Records the length of each write on its own, which is how the test sees where one sealed segment
// ends and the next begins.
struct Collect final : Sink {
    std::vector<std::size_t> sizes;
    std::string all;
    WriteResult write(std::string_view b) override {
        sizes.push_back(b.size());
        all.append(b);
        return {};
    }
};
// Gives 0 once the string is used up, the end mark its readers wait for. `at` never passes the
// size, so the subtraction in read can't wrap.
struct StringSource final : Source {
    std::string s;
    std::size_t at = 0;
    ReadResult<std::size_t> read(char* buf, std::size_t n) override {
        const auto k = std::min(n, s.size() - at);
        std::memcpy(buf, s.data() + at, k);
        at += k;
        return k;
    }
};

TEST(BackupFile, SegmentsEndWithExactlyOneLastSegment) {
    // One set of parameters serves both directions: the key is derived twice from it, and a
    // different salt would give the decrypting side another key.
    const auto enc = Encryption::create(CHEAP).value();
    // Each segment holds up to 65536 bytes and grows by 16 when sealed. Empty input still gives
    // one segment of 16; 65537 gives 65552 and 1 + 16 = 17; 131072 gives two full segments and no
    // empty third one.
    const struct {
        std::size_t plain;
        std::vector<std::size_t> sealed;
    } cases[] = {{0, {16}}, {65536, {65552}}, {65537, {65552, 17}}, {131072, {65552, 65552}}};
    for (const auto& c : cases) {
        Collect out;
        // The header text is bound into the sealing, so the DecryptSource below is given the same
        // "hdr".
        EncryptSink sink(derive_key(enc, "password").value(), "hdr", out);
        const auto plain = random_text(c.plain, 7);
        ASSERT_TRUE(sink.write(plain).has_value());
        ASSERT_TRUE(sink.finish().has_value());
        EXPECT_EQ(out.sizes, c.sealed) << c.plain;
        // After finish the last segment is out, so both another write and a second finish must be
        // refused.
        EXPECT_FALSE(sink.write("x").has_value());
        EXPECT_FALSE(sink.finish().has_value());

        StringSource src;
        src.s = out.all;
        DecryptSource dec(derive_key(enc, "password").value(), "hdr", src, true);
        // Ten bytes more than expected: surplus output would show in the comparison, and the
        // buffer is never full when the content ends, so a read of 0 can only mean the end, even
        // for the empty case.
        std::string back(c.plain + 10, '\0');
        std::size_t got = 0;
        for (;;) {
            auto n = dec.read(back.data() + got, back.size() - got);
            ASSERT_TRUE(n.has_value());
            if (*n == 0) break;
            got += *n;
        }
        EXPECT_EQ(back.substr(0, got), plain);
    }
}

// The header's key check tells a wrong password (refused before the body is read) from damage
// anywhere in the body, the first segment included; the header is authenticated all the same.
TEST(BackupFile, DamageAndWrongPasswordsAreToldApart) {
    TempDir dir("transfer");
    const auto path = write_sample(dir, true);
    const std::string good = slurp(path);
    // The length field is four bytes, lowest first; the two low ones are enough while the header
    // stays under 65536 bytes.
    const std::size_t hdr_len = static_cast<unsigned char>(good[8]) | (static_cast<unsigned char>(good[9]) << 8);
    // The body starts after 8 bytes of signature, 4 of length and the header itself.
    const std::size_t body = 12 + hdr_len;
    // The cases below touch the second segment and cut after it, so at least two full sealed
    // segments and something more must exist.
    ASSERT_GT(good.size(), body + 2 * 65552);
    // Changes the lowest bit of one byte in a fresh copy, so the cases don't add up.
    auto flip = [&](std::size_t at) {
        std::string s = good;
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    std::string created = good;
    const auto at = created.find("1700000000000");
    // Turns 1700000000000 into 1700010000000: the length stays the same and the JSON still parses,
    // so only the authentication of the header can notice.
    created[at + 5] = '1';
    // An empty password shares its code with a wrong one but has its own message. Offset 65552 - 1
    // is the last byte of the first segment's tag. The cut after 2 * 65552 leaves two whole,
    // unaltered segments, so what gives it away is that neither was sealed as the last one.
    const struct {
        const char* what;
        std::string file;
        std::string password;
        ErrorCode code;
        const i18n::Text* text;
    } cases[] = {
        {"wrong password", good, "parolă-lungA", ErrorCode::wrong_password, &texts::wrong_password},
        {"letter case", good, "PAROLĂ-LUNGĂ", ErrorCode::wrong_password, &texts::wrong_password},
        {"no password", good, "", ErrorCode::wrong_password, &texts::password_required},
        {"header changed", created, "parolă-lungă", ErrorCode::corrupt_file, &texts::modified},
        {"first segment flipped", flip(body + 100), "parolă-lungă", ErrorCode::corrupt_file, &texts::modified},
        {"first tag flipped", flip(body + 65552 - 1), "parolă-lungă", ErrorCode::corrupt_file, &texts::modified},
        {"second segment flipped", flip(body + 65552 + 100), "parolă-lungă", ErrorCode::corrupt_file, &texts::modified},
        {"byte appended", good + "x", "parolă-lungă", ErrorCode::corrupt_file, &texts::modified},
        {"cut at a segment boundary", good.substr(0, body + 2 * 65552), "parolă-lungă", ErrorCode::corrupt_file,
         &texts::modified},
        {"body empty", good.substr(0, body), "parolă-lungă", ErrorCode::corrupt_file, &texts::modified},
    };
    for (const auto& c : cases) {
        spit(dir / "t.vortell", c.file);
        Seen seen;
        auto r = read_all(dir / "t.vortell", c.password, seen);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().code, c.code) << c.what;
        // The damage cases all share one code, so the message is compared too.
        EXPECT_EQ(r.error().message, c.text->str()) << c.what;
    }
}

TEST(BackupFile, UnencryptedDamageIsRefused) {
    TempDir dir("transfer");
    const auto good = slurp(write_sample(dir, false));
    // Minus 1 and minus 9 cut the gzip trailer, which is 8 bytes, the second reaching one byte
    // into the compressed data; half falls in the body; 60 leaves 48 bytes of the JSON header
    // after the 12 fixed ones.
    for (std::size_t cut : {good.size() - 1, good.size() - 9, good.size() / 2, std::size_t(60)}) {
        spit(dir / "t.vortell", good.substr(0, cut));
        Seen seen;
        auto r = read_all(dir / "t.vortell", std::nullopt, seen);
        ASSERT_FALSE(r.has_value()) << cut;
        EXPECT_EQ(r.error().code, ErrorCode::corrupt_file) << cut;
        // Where the cut falls decides whether the data just ends or fails to decompress, so either
        // message will do.
        EXPECT_TRUE(r.error().message == texts::incomplete.str() || r.error().message == texts::cannot_decompress.str())
            << cut << ": " << r.error().message;
    }
    std::string bad = good;
    // Twenty bytes from the end is still compressed data, 12 bytes before the gzip trailer.
    // Nothing is missing here, so this is damage that the length can't reveal.
    bad[bad.size() - 20] ^= 0x40;
    spit(dir / "t.vortell", bad);
    Seen seen;
    auto r = read_all(dir / "t.vortell", std::nullopt, seen);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::corrupt_file);
}

// Declared ahead because the next test builds its file by hand with these helpers, which are
// defined further down.
std::string raw_file(const std::string& header_json);
std::string gzip(const std::string& s);
std::string entry(const std::string& name, const std::string& data);
std::string sha(const std::string& s);

// A file of the versions before the key check: one segment, so a wrong password and a damaged
// segment look the same, and the message says both.
TEST(BackupFile, WithoutAKeyCheckAFailingFirstSegmentMayBeEither) {
    TempDir dir("transfer");
    auto enc = Encryption::create(CHEAP).value();
    enc.check.reset();
    Header h = header_for(false);
    // The header must carry this same `enc`, since the key is derived from it below and the reader
    // derives its own from the header.
    h.encryption = enc;
    // As those versions wrote it: no "check" member at all.
    std::string hdr = header_json(h).dump();
    // Resetting the check still writes the member as null, so it is cut out of the text. This has
    // to come before sealing: the sink and the file must get the same header bytes, or even the
    // right password would fail.
    const auto member = hdr.find(",\"check\":null");
    ASSERT_NE(member, std::string::npos);
    hdr.erase(member, std::string(",\"check\":null").size());
    const std::string data = entry("data.json", R"({"schema":24})");
    Collect out;
    EncryptSink sink(derive_key(enc, "parolă-lungă").value(), hdr, out);
    // The order is that of a real file: entries, then the "#end" entry with the digest of all
    // entry bytes before it, then gzip, then sealing.
    ASSERT_TRUE(sink.write(gzip(data + entry("#end", sha(data)))).has_value());
    ASSERT_TRUE(sink.finish().has_value());
    const std::string good = raw_file(hdr) + out.all;
    std::string damaged = good;
    // raw_file(hdr).size() is where the body begins, so this byte lies in its only segment.
    damaged[raw_file(hdr).size() + 3] ^= 0x01;
    const struct {
        std::string file;
        const char* password;
    } cases[] = {{good, "parolă-lungA"}, {damaged, "parolă-lungă"}};
    for (const auto& c : cases) {
        spit(dir / "old.vortell", c.file);
        Seen seen;
        auto r = read_all(dir / "old.vortell", c.password, seen);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, ErrorCode::wrong_password);
        EXPECT_EQ(r.error().message, texts::wrong_password_or_damaged.str());
    }
    // The same file with the right password must open, which shows that the two refusals above
    // come from the password and the flipped bit, not from how the file was built.
    spit(dir / "old.vortell", good);
    Seen seen;
    ASSERT_TRUE(read_all(dir / "old.vortell", "parolă-lungă", seen).has_value());
    EXPECT_EQ(seen.json, R"({"schema":24})");
}

// Builds the start of a file: 8 signature bytes, the header's length in 4 bytes, lowest first,
// then the header. A header of 300 bytes gives 2C 01 00 00.
std::string raw_file(const std::string& header_json) {
    std::string s("VORTELL\x1A", 8);
    const auto n = static_cast<std::uint32_t>(header_json.size());
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return s + header_json;
}

TEST(BackupFile, HeadersOfForeignOrNewerFiles) {
    TempDir dir("transfer");
    // The one header here that must be accepted whole; cut to 20 bytes it keeps the 12 fixed ones
    // and 8 of its JSON, and must be reported as incomplete.
    const std::string ok = R"({"format":1,"schema":24,"app_version":"1","created_at":1,"compression":"gzip","encryption":null})";
    // A header with nothing but format 2 is called newer, not damaged, so the format has to be
    // judged before the other members are required. An unknown compression or a missing creation
    // time counts as damage.
    const struct {
        std::string file;
        ErrorCode code;
        std::string message;
    } cases[] = {
        {"VORTELL", ErrorCode::corrupt_file, texts::not_backup_short.str()},
        {"VORTELLX", ErrorCode::corrupt_file, texts::not_backup.str()},
        {raw_file(""), ErrorCode::corrupt_file, texts::header_damaged.str()},
        {raw_file(R"({"format":2})"), ErrorCode::version_too_new, i18n::format(texts::newer_version, 2, 1)},
        // The format is named, never the application's version: a build of the same version that
        // writes a newer schema is told apart from this one.
        {raw_file(R"({"format":1,"schema":)" + std::to_string(db::SCHEMA_VERSION + 1) +
                  R"(,"app_version":"1.0.0","created_at":1,"compression":"gzip"})"),
         ErrorCode::version_too_new,
         i18n::format(texts::newer_version, db::SCHEMA_VERSION + 1, db::SCHEMA_VERSION)},
        {raw_file(R"({"format":0,"schema":1,"app_version":"1","created_at":1,"compression":"gzip"})"), ErrorCode::corrupt_file,
         texts::header_damaged.str()},
        {raw_file(R"({"format":1,"schema":1,"app_version":"1","created_at":1,"compression":"zstd"})"), ErrorCode::corrupt_file,
         texts::header_damaged.str()},
        {raw_file(R"({"format":1,"schema":1,"app_version":"1","compression":"gzip"})"), ErrorCode::corrupt_file,
         texts::header_damaged.str()},
        {raw_file(ok).substr(0, 20), ErrorCode::corrupt_file, texts::incomplete.str()},
    };
    for (const auto& c : cases) {
        spit(dir / "h.vortell", c.file);
        FileSource src = FileSource::open(dir / "h.vortell").value();
        auto r = read_header(src);
        ASSERT_FALSE(r.has_value()) << c.file;
        EXPECT_EQ(r.error().code, c.code) << c.file;
        EXPECT_EQ(r.error().message, c.message) << c.file;
    }
    spit(dir / "h.vortell", raw_file(ok));
    FileSource src = FileSource::open(dir / "h.vortell").value();
    auto r = read_header(src);
    ASSERT_TRUE(r.has_value());
    // An "encryption" member that is null reads as no encryption.
    EXPECT_FALSE(r->first.encryption.has_value());
}

TEST(BackupFile, EncryptionParametersOutsideTheBoundsAreRefusedBeforeDerivation) {
    const auto base = Encryption::create(CHEAP).value();
    // Two kinds of refusal: numbers out of range and a salt or nonce of the wrong form are damage,
    // while another algorithm, algorithm version or segment size is taken as the work of a newer
    // version. 8191 is one under the cost the other tests use, and 1048577 is 1 KiB over 1 GiB.
    const struct {
        void (*change)(Encryption&);
        ErrorCode code;
    } cases[] = {
        {[](Encryption& e) { e.params.m_kib = 8191; }, ErrorCode::corrupt_file},
        {[](Encryption& e) { e.params.m_kib = 1048577; }, ErrorCode::corrupt_file},
        {[](Encryption& e) { e.params.t = 0; }, ErrorCode::corrupt_file},
        {[](Encryption& e) { e.params.p = 17; }, ErrorCode::corrupt_file},
        {[](Encryption& e) { e.kdf = "argon2i"; }, ErrorCode::version_too_new},
        {[](Encryption& e) { e.kdf_version = 16; }, ErrorCode::version_too_new},
        {[](Encryption& e) { e.chunk = 32768; }, ErrorCode::version_too_new},
        {[](Encryption& e) { e.salt = "AAAAAAAAAAAAAAAAAAAA"; }, ErrorCode::corrupt_file},  // 15 bytes
        {[](Encryption& e) { e.nonce = e.nonce.substr(0, 27); }, ErrorCode::corrupt_file},  // no padding
    };
    for (const auto& c : cases) {
        // Each case changes its own copy of valid parameters, so the refusal comes from that one
        // change.
        Encryption e = base;
        c.change(e);
        auto k = derive_key(e, "password");
        ASSERT_FALSE(k.has_value());
        EXPECT_EQ(k.error().code, c.code);
    }
}

// A hand-built entry stream, gzip-compressed as the writer would.
std::string gzip(const std::string& s) {
    // Zeroed, so zlib uses its own allocation functions.
    z_stream z{};
    // 31 is the largest window, 15, plus 16, which asks zlib for a gzip header and trailer instead
    // of its own.
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // One call to deflate has to finish the stream, so the buffer is larger than the input: a very
    // short text grows when compressed, if only by the gzip header and trailer.
    std::string out(s.size() + 1024, '\0');
    // zlib's input pointer isn't const, but deflate only reads through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z.avail_in = static_cast<uInt>(s.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // avail_out is the room left over, so the difference is the compressed length.
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}
// Layout: name length in 2 bytes, name, data length in 8 bytes, data, both lengths lowest byte
// first. entry("data.json", "{}") is 2 + 9 + 8 + 2 = 21 bytes and begins 09 00.
std::string entry(const std::string& name, const std::string& data) {
    std::string s;
    s.push_back(static_cast<char>(name.size() & 0xFF));
    s.push_back(static_cast<char>(name.size() >> 8));
    s += name;
    // Widened to 64 bits first, because shifting a 32-bit size by 32 or more is undefined.
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((static_cast<std::uint64_t>(data.size()) >> (8 * i)) & 0xFF));
    return s + data;
}
// The raw 32 bytes, not hex. The length is given explicitly because a digest may contain zeros.
std::string sha(const std::string& s) {
    unsigned char d[32];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    return std::string(reinterpret_cast<char*>(d), 32);
}

TEST(BackupFile, EntryStreamRules) {
    TempDir dir("transfer");
    const std::string hdr = R"({"format":1,"schema":24,"app_version":"1","created_at":1,"compression":"gzip"})";
    const std::string data = entry("data.json", "{}");
    // Streams refused for a name need no "#end", as reading stops there. Where data.json is
    // missing or doubled the digest doesn't cover the entries before it, yet the entry rule is
    // what must be reported, ahead of the checksum. A digest of 31 bytes counts as missing, not as
    // wrong. The last stream is complete gzip, so only the absent "#end" makes it incomplete.
    const struct {
        std::string stream;
        const i18n::Text* text;
    } cases[] = {
        {entry("#end", sha("")), &texts::no_data},
        {entry("files/documents/a.txt", "x") + entry("#end", sha("")), &texts::data_missing},
        {data + entry("data.json", "{}") + entry("#end", sha(data)), &texts::duplicate_data},
        {data + entry("files/documents/.hidden", "x"), &texts::unexpected_entry},
        {data + entry("files/documents/a/b", "x"), &texts::unexpected_entry},
        {data + entry("files/other/a", "x"), &texts::unexpected_entry},
        {data + entry("files/documents/" + std::string(201, 'a'), "x"), &texts::unexpected_entry},
        {data + entry("files/documents/\xff", "x"), &texts::invalid_name},
        {data + entry("#end", sha(data).substr(0, 31)), &texts::checksum_missing},
        {data + entry("#end", sha("other")), &texts::checksum_mismatch},
        {data + entry("#end", sha(data)) + "x", &texts::data_after_end},
        {data, &texts::incomplete},
    };
    for (const auto& c : cases) {
        // The gzip around each stream is intact, so the refusal has to come from the entry rules.
        spit(dir / "e.vortell", raw_file(hdr) + gzip(c.stream));
        Seen seen;
        auto r = read_all(dir / "e.vortell", std::nullopt, seen);
        ASSERT_FALSE(r.has_value()) << c.text->str();
        EXPECT_EQ(r.error().message, c.text->str());
    }
    // The other side of the name limit: 200 characters after the folder pass, where 201 were
    // refused above.
    const std::string fine = data + entry("files/documents/" + std::string(200, 'a'), "x");
    spit(dir / "e.vortell", raw_file(hdr) + gzip(fine + entry("#end", sha(fine))));
    Seen seen;
    EXPECT_TRUE(read_all(dir / "e.vortell", std::nullopt, seen).has_value());

    // At most 100,000 entries before the trailer: the next one is refused as soon as its name is
    // read, before the visitor sees it.
    for (const std::uint64_t files : {MAX_ENTRIES - 1, MAX_ENTRIES}) {
        std::string many = data;
        // The numbers make every name different, and the empty contents keep a stream of this many
        // entries small.
        for (std::uint64_t i = 0; i < files; ++i) many += entry("files/documents/" + std::to_string(i), "");
        spit(dir / "many.vortell", raw_file(hdr) + gzip(many + entry("#end", sha(many))));
        // Only counts. It leaves the "{}" of data.json unread, and read_all must still get past it
        // to the next entry and match the checksum.
        struct Count final : Visitor {
            std::uint64_t files = 0;
            Result<void> data(Source&, std::uint64_t) override { return {}; }
            Result<void> file(std::string_view, std::uint64_t, Source&) override {
                ++files;
                return {};
            }
        } count;
        auto r = read_all(dir / "many.vortell", std::nullopt, count);
        // data.json counts as an entry too: MAX_ENTRIES - 1 files and it make exactly the limit
        // and pass, while MAX_ENTRIES files make one too many.
        if (files < MAX_ENTRIES) {
            EXPECT_TRUE(r.has_value()) << r.error().message;
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, i18n::format(texts::too_many_entries, MAX_ENTRIES));
            // In the refused file data.json and MAX_ENTRIES - 1 files fill the limit, so those
            // files were handed over and the last one was not.
            EXPECT_EQ(count.files, MAX_ENTRIES - 1);
        }
    }
}

}  // namespace container_tests
}  // namespace vortell::transfer
