// Encryption of a backup's body: a password stretched by Argon2id (RFC 9106, version 0x13) into
// a 32-byte key, then the compressed body sealed in 65,536-byte segments with
// XChaCha20-Poly1305 (the STREAM construction, 32-bit big-endian counter).
//
//   nonce(i) = prefix[19] || be32(i) || last ? 0x01 : 0x00        (24 bytes)
//   body     = seal(seg0) || seal(seg1) || ... || seal(last)       (every seal adds a 16-byte tag)
//
// Every segment authenticates the header bytes of the file, so the clear header cannot be
// changed unnoticed. A segment that does not open says only that the key or the bytes are wrong;
// so the header also carries `check`, a keyed hash of a fixed text under the derived key, which
// tells a wrong password (the check fails before any body byte is read) from a damaged or
// changed file (the check passes, a segment fails). Files written before the check existed have
// none: there a failing first segment can be either. There is always exactly one last segment; a
// reader looks one unit ahead to find it without knowing the file's length, so appended bytes
// and cuts are both detected.
//
// Keys and plaintext buffers are wiped with `sodium_memzero` when they are released.
// Costs are bounded at import (8 MiB..1 GiB, 1..16 passes, 1..16 lanes) before any key is
// derived, so a file cannot make the reader allocate without limit.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "transfer/stream.h"

namespace vortell::transfer {

inline constexpr std::size_t SEGMENT_PLAIN = 65536;
inline constexpr std::size_t SEGMENT_TAG = 16;
inline constexpr std::size_t SEGMENT_SEALED = SEGMENT_PLAIN + SEGMENT_TAG;

struct KdfParams {
    std::uint32_t m_kib = 65536;  // [KiB]
    std::uint32_t t = 3;          // passes
    std::uint32_t p = 4;          // lanes
    bool operator==(const KdfParams&) const = default;
};

// The header's `encryption` object.
struct Encryption {
    std::string kdf = "argon2id";
    std::uint32_t kdf_version = 19;
    KdfParams params;
    std::string salt;  // Base64 of 16 random bytes
    std::string aead = "xchacha20poly1305-stream-be32";
    std::string nonce;  // Base64 of the 19-byte nonce prefix
    std::uint32_t chunk = 65536;
    // Base64 of the 32-byte key check (`key_check`); none in files of earlier versions.
    std::optional<std::string> check;

    // Fresh random salt and nonce prefix; internal ("no randomness") when the source fails.
    static Result<Encryption> create(KdfParams costs);
    bool operator==(const Encryption&) const = default;
};
constexpr auto json_record(const KdfParams*) {
    return json::record<KdfParams>("KdfParams", json::req("m_kib", &KdfParams::m_kib), json::req("t", &KdfParams::t),
                                   json::req("p", &KdfParams::p));
}
constexpr auto json_record(const Encryption*) {
    using E = Encryption;
    return json::record<E>("Encryption", json::req("kdf", &E::kdf), json::req("kdf_version", &E::kdf_version),
                           json::req("params", &E::params), json::req("salt", &E::salt), json::req("aead", &E::aead),
                           json::req("nonce", &E::nonce), json::req("chunk", &E::chunk), json::opt("check", &E::check));
}

// The derived key with the nonce prefix; wiped when released.
struct StreamKey {
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 19> prefix{};
    StreamKey() = default;
    StreamKey(const StreamKey&) = default;  // a second pass over the same file reuses the key
    StreamKey& operator=(const StreamKey&) = delete;
    ~StreamKey();
};

// Checks the scheme, the costs, salt and nonce (in this order; the first failing check decides)
// and derives the key. Errors: version_too_new (unknown scheme), corrupt_file (unusual costs,
// damaged salt or nonce), internal ("Argon2: {}").
Result<std::unique_ptr<StreamKey>> derive_key(const Encryption& enc, std::string_view password);

// The Base64 text of the header's `check` for this key: BLAKE2b-256 keyed with the key over a
// fixed label. It reveals nothing a segment does not: testing a password against it costs the
// same key derivation.
std::string key_check(const StreamKey& key);
// Whether the key matches the header's check; none when the header has no check.
std::optional<bool> check_matches(const Encryption& enc, const StreamKey& key);

// Seals what it is given, segment by segment, into `inner`. `finish` seals the rest as the last
// segment; writing after it fails.
class EncryptSink final : public Sink {
public:
    EncryptSink(std::unique_ptr<StreamKey> key, std::string header, Sink& inner);
    ~EncryptSink() override;
    WriteResult write(std::string_view bytes) override;
    WriteResult finish();

private:
    WriteResult seal(std::size_t n, bool last);
    std::unique_ptr<StreamKey> key_;
    std::string header_;
    Sink& inner_;
    std::string plain_;
    std::string sealed_;
    std::uint64_t next_ = 0;
};

// Opens the segments of `inner` in order and hands out their plaintext; nothing of a segment that
// does not open is ever handed out.
class DecryptSource final : public Source {
public:
    // `key_checked`: the key passed the header's check, so a segment that does not open, the
    // first included, is damage (`modified`); without a check a failing first segment is
    // `unopened` (a wrong password or damage).
    DecryptSource(std::unique_ptr<StreamKey> key, std::string header, Source& inner, bool key_checked);
    ~DecryptSource() override;
    ReadResult<std::size_t> read(char* buf, std::size_t n) override;

private:
    ReadResult<std::string> read_unit();
    std::unique_ptr<StreamKey> key_;
    std::string header_;
    Source& inner_;
    std::string plain_;
    std::size_t pos_ = 0;
    std::string ahead_;
    bool has_ahead_ = false;
    bool first_ = true;
    bool key_checked_ = false;
    bool ended_ = false;
    std::uint64_t next_ = 0;
};

// `n` bytes of the system's secure random source (internal "no randomness" on failure).
Result<std::string> random_bytes(std::size_t n);

}  // namespace vortell::transfer
