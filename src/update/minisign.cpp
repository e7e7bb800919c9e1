/*
 * Reads minisign keys and signatures and decides whether a package is accepted. The path is
 * verify, which undoes the feed's Base64, then parse_signature, which cuts the text into
 * fixed-size fields, then verify_parsed, which compares the key ids and checks the package's
 * signature, the one over the trusted comment, and last the version named there. libsodium has to
 * be initialised before its functions are used, so verify_parsed and Blake2b both go through
 * sodium_ready.
 */
#include "update/minisign.h"

#include <cstring>
#include <vector>

#include <sodium.h>

#include "core/base64.h"

namespace vortell::update {
namespace {

// One line of `text` at a time, without its LF and a CR before it.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. A last line without LF still counts
    // and a final LF adds no empty line: "a", CR LF, "b", LF gives "a" and "b".
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool sodium_ready() {
    // The static runs sodium_init once, even with several threads calling. It returns 1 when the
    // library was already set up, hence the >= 0.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    // Copies N bytes whatever the length of `bytes`, so callers must have checked the size first.
    std::memcpy(out.data(), bytes.data(), N);
}

constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return std::nullopt;
    const auto raw = base64::decode(trim(lines[1]));
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the copies below rely on that exact
    // size.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::nullopt;
    PublicKey key;
    copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

std::optional<PublicKey> parse_packaged_key(std::string_view base64_text) {
    const auto text = base64::decode(trim(base64_text));
    if (!text) return std::nullopt;
    return parse_public_key(*text);
}

Outcome<Signature> parse_signature(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
        return failure(FailureKind::signature, "semnătura nu are cele patru rânduri ale formatului minisign");
    const auto raw = base64::decode(trim(lines[1]));
    // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
    if (!raw || raw->size() != 74) return failure(FailureKind::signature, "semnătura nu se poate decoda");
    Signature sig;
    const auto alg = raw->substr(0, 2);
    // The two names differ in letter case alone, so this comparison must stay case-sensitive.
    if (alg == "ED") sig.prehashed = true;
    else if (alg == "Ed") sig.prehashed = false;
    else return failure(FailureKind::signature, "algoritm de semnătură necunoscut");
    copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
    // Not trimmed: the global signature covers these bytes, and losing a trailing blank would make
    // it fail.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    const auto global = base64::decode(trim(lines[3]));
    if (!global || global->size() != 64) return failure(FailureKind::signature, "semnătura globală nu se poate decoda");
    copy_into(sig.global_signature, *global);
    return sig;
}

bool names_version(std::string_view comment, std::string_view version) {
    const std::string want = "version:" + std::string(version);
    std::size_t i = 0;
    while (i < comment.size()) {
        while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < comment.size() && comment[j] != ' ' && comment[j] != '\t') ++j;
        // The whole word has to match: "version:1.4.0-rc1" does not name 1.4.0, while "file:x
        // version:1.4.0" does.
        if (j > i && comment.substr(i, j - i) == want) return true;
        i = j;
    }
    return false;
}

Outcome<void> verify_parsed(const PublicKey& key, const Signature& sig, std::string_view bytes,
                            std::string_view version) {
    if (!sodium_ready()) return failure(FailureKind::other, "libsodium nu a putut porni");
    // A different id gives a clearer message early; the proof lies in the signature checks below.
    if (sig.key_id != key.key_id)
        return failure(FailureKind::signature, "semnătura e făcută cu altă cheie decât cea a aplicației");
    int ok;
    if (sig.prehashed) {
        Blake2b h;
        h.update(bytes);
        const auto digest = h.finish();
        ok = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        ok = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                         bytes.size(), key.key.data());
    }
    if (ok != 0) return failure(FailureKind::signature, "semnătura nu corespunde kitului");
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0)
        return failure(FailureKind::signature, "comentariul de încredere nu e semnat cu cheia aplicației");
    // Comes after the global signature check, because until that holds the comment could be
    // anybody's text.
    if (!names_version(sig.trusted_comment, version))
        return failure(FailureKind::signature, "comentariul de încredere nu numește versiunea " + std::string(version));
    return {};
}

Outcome<void> verify(const PublicKey& key, std::string_view signature_base64, std::string_view bytes,
                     std::string_view version) {
    const auto text = base64::decode(trim(signature_base64));
    if (!text) return failure(FailureKind::signature, "semnătura din flux nu e Base64");
    auto sig = parse_signature(*text);
    if (!sig) return std::unexpected(sig.error());
    return verify_parsed(key, *sig, bytes, version);
}

Blake2b::Blake2b() {
    // state_ is a plain byte buffer, which keeps sodium.h out of the header. It must be large
    // enough for libsodium's own state, and this is checked at compile time.
    static_assert(sizeof(state_) >= sizeof(crypto_generichash_state));
    (void)sodium_ready();
    // No key and 64 bytes of output; the length has to equal the one finish asks for.
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, 64);
}

void Blake2b::update(std::string_view bytes) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Uses up the state: another digest needs a new object.
std::array<std::uint8_t, 64> Blake2b::finish() {
    std::array<std::uint8_t, 64> out{};
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), out.data(), out.size());
    return out;
}

}  // namespace vortell::update
