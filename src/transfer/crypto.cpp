/*
 * Turns a password and the header's encryption parameters into a key, then seals or opens a body
 * stream segment by segment. derive_key yields the StreamKey that EncryptSink and DecryptSource
 * each own, and key_check and check_matches work on that same key. Both stream classes count
 * segments in next_ and build nonces through nonce_of, so they must agree on index, last flag and
 * header bytes, or the tag does not verify. Each holds back one step before settling the last
 * flag: the sink keeps one extra plaintext byte, the source reads one unit ahead. The sink needs
 * finish as its closing call, since only that writes the last segment.
 */
#include "transfer/crypto.h"

#include <argon2.h>
#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/base64.h"
#include "transfer/texts.h"

namespace vortell::transfer {

namespace {

// Clears the whole capacity, not just the size, because bytes of longer earlier content can remain
// past the current end.
void wipe(std::string& s) {
    if (s.capacity() > 0) sodium_memzero(s.data(), s.capacity());
    s.clear();
}

// nonce(i) = prefix || be32(i) || flag
std::array<unsigned char, 24> nonce_of(const StreamKey& k, std::uint64_t i, bool last) {
    std::array<unsigned char, 24> n{};
    std::memcpy(n.data(), k.prefix.data(), 19);
    // The index goes in big-endian: i = 258 gives bytes 00 00 01 02. Only the low 32 bits fit, so
    // callers check MAX_SEGMENT first; a larger index would repeat a nonce under the same key.
    n[19] = static_cast<unsigned char>(i >> 24);
    n[20] = static_cast<unsigned char>(i >> 16);
    n[21] = static_cast<unsigned char>(i >> 8);
    n[22] = static_cast<unsigned char>(i);
    n[23] = last ? 0x01 : 0x00;
    return n;
}

constexpr std::uint64_t MAX_SEGMENT = 0xFFFFFFFFull;

}  // namespace

StreamKey::~StreamKey() {
    sodium_memzero(key.data(), key.size());
    sodium_memzero(prefix.data(), prefix.size());
}

Result<std::string> random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what has arrived.
        const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(ErrorCode::internal, texts::no_randomness.str());
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
}

// Leaves `check` unset, since it can only be computed once a key has been derived from this salt.
Result<Encryption> Encryption::create(KdfParams costs) {
    auto salt = VT_TRY(random_bytes(16));
    auto prefix = VT_TRY(random_bytes(19));
    Encryption e;
    e.params = costs;
    e.salt = base64::encode(salt);
    e.nonce = base64::encode(prefix);
    return e;
}

Result<std::unique_ptr<StreamKey>> derive_key(const Encryption& enc, std::string_view password) {
    // The version is compared here because argon2id_hash_raw takes no version argument, and the
    // chunk because both stream classes use the fixed SEGMENT_PLAIN.
    if (enc.kdf != "argon2id" || enc.aead != "xchacha20poly1305-stream-be32" || enc.kdf_version != 19 ||
        enc.chunk != SEGMENT_PLAIN) {
        return fail(ErrorCode::version_too_new, texts::unsupported_encryption.str());
    }
    const auto& p = enc.params;
    if (p.m_kib < 8192 || p.m_kib > 1048576 || p.t < 1 || p.t > 16 || p.p < 1 || p.p > 16) {
        return fail(ErrorCode::corrupt_file, texts::unusual_parameters.str());
    }
    auto salt = base64::decode(enc.salt);
    if (!salt || salt->size() < 16 || salt->size() > 64) return fail(ErrorCode::corrupt_file, texts::header_damaged.str());
    auto prefix = base64::decode(enc.nonce);
    if (!prefix || prefix->size() != 19) return fail(ErrorCode::corrupt_file, texts::header_damaged.str());

    auto key = std::make_unique<StreamKey>();
    std::memcpy(key->prefix.data(), prefix->data(), 19);
    const int rc = argon2id_hash_raw(p.t, p.m_kib, p.p, password.data(), password.size(), salt->data(), salt->size(),
                                     key->key.data(), key->key.size());
    if (rc != ARGON2_OK) return fail(ErrorCode::internal, fmt::format("Argon2: {}", argon2_error_message(rc)));
    return key;
}

namespace {
// Changing this text changes every check value, so the right password would no longer match files
// already written.
constexpr std::string_view kCheckLabel = "vortell backup key check";
}  // namespace

std::string key_check(const StreamKey& key) {
    std::array<unsigned char, 32> mac{};
    crypto_generichash(mac.data(), mac.size(), reinterpret_cast<const unsigned char*>(kCheckLabel.data()),
                       kCheckLabel.size(), key.key.data(), key.key.size());
    return base64::encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::optional<bool> check_matches(const Encryption& enc, const StreamKey& key) {
    if (!enc.check) return std::nullopt;
    const std::string want = key_check(key);
    // The lengths are compared first because sodium_memcmp reads want.size() bytes from both
    // sides. A check of another length therefore counts as a mismatch.
    return want.size() == enc.check->size() && sodium_memcmp(want.data(), enc.check->data(), want.size()) == 0;
}

// ---- EncryptSink ---------------------------------------------------------------------------

EncryptSink::EncryptSink(std::unique_ptr<StreamKey> key, std::string header, Sink& inner)
    : key_(std::move(key)), header_(std::move(header)), inner_(inner) {
    // Room for a full segment plus the held-back byte means appending never reallocates, which
    // would leave an unwiped copy of plaintext in freed memory.
    plain_.reserve(SEGMENT_PLAIN + 1);
    sealed_.resize(SEGMENT_SEALED);
}

EncryptSink::~EncryptSink() { wipe(plain_); }

WriteResult EncryptSink::seal(std::size_t n, bool last) {
    if (next_ > MAX_SEGMENT) return std::unexpected(std::string("criptarea a eșuat"));
    const auto nonce = nonce_of(*key_, next_, last);
    unsigned long long out_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            reinterpret_cast<unsigned char*>(sealed_.data()), &out_len, reinterpret_cast<const unsigned char*>(plain_.data()),
            n, reinterpret_cast<const unsigned char*>(header_.data()), header_.size(), nullptr, nonce.data(),
            key_->key.data()) != 0) {
        return std::unexpected(std::string("criptarea a eșuat"));
    }
    // Advances before the write, so an index already used for encryption is not used again even if
    // inner_ fails.
    ++next_;
    return inner_.write(std::string_view(sealed_.data(), static_cast<std::size_t>(out_len)));
}

WriteResult EncryptSink::write(std::string_view bytes) {
    if (!key_) return std::unexpected(std::string("criptare încheiată"));
    // After each successful round plain_ holds at most 65,536 bytes, so room is at least 1. A
    // first write of 65,536 bytes seals nothing yet; one more byte seals segment 0 and stays
    // behind as the start of segment 1.
    while (!bytes.empty()) {
        // A segment is sealed as non-last only when more plaintext follows it.
        const std::size_t room = SEGMENT_PLAIN + 1 - plain_.size();
        const std::size_t k = std::min(room, bytes.size());
        plain_.append(bytes.substr(0, k));
        bytes.remove_prefix(k);
        if (plain_.size() > SEGMENT_PLAIN) {
            if (auto r = seal(SEGMENT_PLAIN, false); !r) return r;
            const char rest = plain_[SEGMENT_PLAIN];
            sodium_memzero(plain_.data(), plain_.size());
            plain_.assign(1, rest);
        }
    }
    return {};
}

WriteResult EncryptSink::finish() {
    if (!key_) return std::unexpected(std::string("criptare deja încheiată"));
    // Runs even with no plaintext left: an empty body still produces one last segment, just its
    // 16-byte tag.
    auto r = seal(plain_.size(), true);
    wipe(plain_);
    // The missing key is what marks the sink as finished for write and finish.
    key_.reset();
    return r;
}

// ---- DecryptSource -------------------------------------------------------------------------

DecryptSource::DecryptSource(std::unique_ptr<StreamKey> key, std::string header, Source& inner, bool key_checked)
    : key_(std::move(key)), header_(std::move(header)), inner_(inner), key_checked_(key_checked) {}

DecryptSource::~DecryptSource() { wipe(plain_); }

// One ciphertext unit: up to a sealed segment, short only at the end of the input.
ReadResult<std::string> DecryptSource::read_unit() {
    std::string unit(SEGMENT_SEALED, '\0');
    std::size_t got = 0;
    // inner_ may return short reads, so the loop fills the unit until a read gives 0. That makes a
    // short unit proof of the end of input.
    while (got < unit.size()) {
        auto r = inner_.read(unit.data() + got, unit.size() - got);
        if (!r) return std::unexpected(std::move(r).error());
        if (*r == 0) break;
        got += *r;
    }
    unit.resize(got);
    return unit;
}

ReadResult<std::size_t> DecryptSource::read(char* buf, std::size_t n) {
    for (;;) {
        if (pos_ < plain_.size()) {
            const std::size_t k = std::min(n, plain_.size() - pos_);
            std::memcpy(buf, plain_.data() + pos_, k);
            pos_ += k;
            return k;
        }
        if (ended_ || !key_) return 0;
        std::string unit;
        if (has_ahead_) {
            unit = std::move(ahead_);
            has_ahead_ = false;
        } else {
            auto u = read_unit();
            if (!u) return std::unexpected(std::move(u).error());
            unit = std::move(*u);
        }
        const bool first = first_;
        first_ = false;
        const auto fault = first && !key_checked_ ? ReadFault::unopened : ReadFault::modified;
        // Also catches an empty input, and keeps the subtraction of SEGMENT_TAG below from
        // wrapping around.
        if (unit.size() < SEGMENT_TAG || next_ > MAX_SEGMENT) {
            ended_ = true;
            return read_fail(fault);
        }
        // A short unit must be the last; a full one is last only if nothing follows. If a body of
        // two full units is cut after 65,552 bytes, unit 0 is tried with flag 0x01 though sealed
        // with 0x00, and fails to open.
        bool last = true;
        if (unit.size() == SEGMENT_SEALED) {
            auto a = read_unit();
            if (!a) return std::unexpected(std::move(a).error());
            if (!a->empty()) {
                ahead_ = std::move(*a);
                has_ahead_ = true;
                last = false;
            }
        }
        const auto nonce = nonce_of(*key_, next_, last);
        std::string out(unit.size() - SEGMENT_TAG, '\0');
        unsigned long long out_len = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                reinterpret_cast<unsigned char*>(out.data()), &out_len, nullptr,
                reinterpret_cast<const unsigned char*>(unit.data()), unit.size(),
                reinterpret_cast<const unsigned char*>(header_.data()), header_.size(), nonce.data(), key_->key.data()) != 0) {
            ended_ = true;
            return read_fail(fault);
        }
        // Wiped before the move, which would otherwise release the old segment's plaintext
        // uncleared.
        wipe(plain_);
        plain_ = std::move(out);
        pos_ = 0;
        ++next_;
        // The loop then goes round again instead of returning, so an empty last segment ends in a
        // read of 0 through ended_.
        if (last) {
            ended_ = true;
            key_.reset();
        }
    }
}

}  // namespace vortell::transfer
