// Minisign keys and signatures, checked with libsodium (Ed25519; BLAKE2b-512 for the pre-hashed
// form).
//
//   public key text:  "untrusted comment: ..." LF base64("Ed" | key id (8) | public key (32))
//   signature text:   "untrusted comment: ..." LF base64(alg (2) | key id (8) | signature (64)) LF
//                     "trusted comment: " TEXT LF base64(global signature (64))
//
// alg "ED" signs the BLAKE2b-512 digest of the file (minisign's default, "pre-hashed"); "Ed" the
// file itself. The global signature covers the 64 signature bytes followed by TEXT, so the
// trusted comment cannot be changed without the key. An update package is accepted only when
// both signatures hold, the key ids match and the trusted comment names the release's version
// (`version:<version>` among its blank-separated words): a valid signature of an older package
// cannot be replayed as a newer release.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "update/failure.h"

namespace vortell::update {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = true;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The key of a public-key text (two lines, CR LF tolerated); none for anything else.
std::optional<PublicKey> parse_public_key(std::string_view text);
// The key of the packaged configuration's "pubkey": Base64 of the public-key text.
std::optional<PublicKey> parse_packaged_key(std::string_view base64_text);

// A signature text (four lines); a `signature` failure for anything malformed.
Outcome<Signature> parse_signature(std::string_view text);

// Whether the trusted comment names `version` (a word "version:<version>").
bool names_version(std::string_view trusted_comment, std::string_view version);

// Checks `bytes` against the signature text (Base64 of the .minisig text, as the feed carries it)
// and that its trusted comment names `version`. Failures are of kind `signature`.
Outcome<void> verify(const PublicKey& key, std::string_view signature_base64, std::string_view bytes,
                     std::string_view version);

// The same over a parsed signature, with the digest already taken for the pre-hashed form
// (`blake2b512`, 64 bytes) or the whole file (`bytes`) for the legacy one.
Outcome<void> verify_parsed(const PublicKey& key, const Signature& sig, std::string_view bytes,
                            std::string_view version);

// Incremental BLAKE2b-512, so a download is hashed as it arrives.
class Blake2b {
public:
    Blake2b();
    void update(std::string_view bytes);
    std::array<std::uint8_t, 64> finish();

private:
    alignas(64) unsigned char state_[384];
};

}  // namespace vortell::update
