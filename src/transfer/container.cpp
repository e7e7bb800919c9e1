/*
 * Writes and reads the backup container: an eight-byte magic, a length-prefixed JSON header, then
 * one gzip member, encrypted when the header says so, holding named entries and closed by a "#end"
 * entry with a SHA-256. Writer chains its sinks so that entry bytes are hashed, compressed,
 * perhaps encrypted and then stored; read_all runs the same chain backwards and hands the entries
 * to a visitor one by one. Both sides hash the uncompressed entry stream, so the digest depends on
 * neither compression nor encryption. A writer's output is complete only after finish(), and a
 * reader's only once the visitor's verified() is called.
 */
#include "transfer/container.h"

#include <openssl/evp.h>
#include <sodium.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "core/utf8.h"
#include "db/db.h"
#include "transfer/texts.h"

namespace vortell::transfer {

namespace fs = std::filesystem;

namespace {

constexpr char MAGIC[8] = {'V', 'O', 'R', 'T', 'E', 'L', 'L', 0x1A};
constexpr std::size_t GZ_BUF = 32 * 1024;
// Upper limit for the buffer with which Writer::file reads its source; it also sets how often that
// method looks at the cancel flag.
constexpr std::size_t PIECE = 262144;

AppError corrupt(const i18n::Text& t) { return AppError::make(ErrorCode::corrupt_file, t.str()); }
AppError corrupt_with(std::string message) { return AppError::make(ErrorCode::corrupt_file, std::move(message)); }
AppError write_err(std::string_view detail) {
    return AppError::make(ErrorCode::io, i18n::format(texts::write_failed, detail));
}

// Appends the n low bytes of v, lowest first, and drops whatever does not fit. With n = 2, 300
// (0x012C) becomes the bytes 2C 01.
void put_le(std::string& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Walks from the last byte down so that the first ends up lowest: 2C 01 gives 1, then 1 * 256 + 44
// = 300. The cast to unsigned char matters, because a plain char of 0x80 or more may be negative
// and would set all the high bits.
std::uint64_t get_le(const char* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// A file of a format this build does not read: named by its number (the container's, or the
// data's schema), never by the version of the application that wrote it.
AppError too_new(std::uint64_t format, std::uint64_t readable) {
    return AppError::make(ErrorCode::version_too_new, i18n::format(texts::newer_version, format, readable));
}

// ---- gzip ----------------------------------------------------------------------------------

// deflate (level 6 for a file) into one gzip member: no name, comment or extra field, mtime 0,
// OS 255.
class GzipSink final : public Sink {
public:
    // Window bits 15 + 16 ask zlib for a gzip wrapper instead of a zlib one. A constructor cannot
    // return the failure, so ok() has to be asked before the first write.
    explicit GzipSink(Sink& inner, int level = 6) : inner_(inner), out_(GZ_BUF, '\0') {
        ok_ = deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        if (ok_) {
            std::memset(&head_, 0, sizeof head_);
            head_.os = 255;
            // zlib keeps this pointer and reads the header only when it emits it during a later
            // deflate call, so head_ must be a member and not a local.
            deflateSetHeader(&z_, &head_);
        }
    }
    // Frees zlib's state and writes nothing. Without finish() the buffered output and the gzip
    // trailer are lost.
    ~GzipSink() override {
        if (ok_) deflateEnd(&z_);
    }
    bool ok() const { return ok_; }
    WriteResult write(std::string_view bytes) override { return pump(bytes, Z_NO_FLUSH); }
    WriteResult finish() { return pump({}, Z_FINISH); }

private:
    // Feeds the bytes to deflate and passes on each filled piece of out_. A write may produce
    // nothing at all, since deflate holds data back until it has a block or is told to finish.
    WriteResult pump(std::string_view bytes, int flush) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z_.avail_in = static_cast<uInt>(bytes.size());
        for (;;) {
            z_.next_out = reinterpret_cast<Bytef*>(out_.data());
            z_.avail_out = static_cast<uInt>(out_.size());
            const int rc = deflate(&z_, flush);
            // Z_BUF_ERROR is let through on purpose: it only says that no progress was possible in
            // this call, and the loop condition below deals with it.
            if (rc == Z_STREAM_ERROR) return std::unexpected(std::string("deflate"));
            const std::size_t have = out_.size() - z_.avail_out;
            if (have > 0) {
                if (auto r = inner_.write(std::string_view(out_.data(), have)); !r) return r;
            }
            // While writing, a full output buffer may hide more pending output, so the loop ends
            // only when the input is used up and room was left over. While finishing, only
            // Z_STREAM_END proves that the gzip trailer is out.
            if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
        }
        return {};
    }
    Sink& inner_;
    z_stream z_{};
    gz_header head_{};
    std::string out_;
    bool ok_ = false;
};

// Unpacks one gzip member on demand. A read may return fewer bytes than asked for; for a non-zero
// n, 0 means that the member ended properly and nothing followed it. Input that stops early is
// reported as truncated, never as an end.
class GunzipSource final : public Source {
public:
    explicit GunzipSource(Source& inner) : inner_(inner), in_(GZ_BUF) {
        ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
    }
    ~GunzipSource() override {
        if (ok_) inflateEnd(&z_);
    }
    ReadResult<std::size_t> read(char* buf, std::size_t n) override {
        if (!ok_) return read_fail(ReadFault::corrupt);
        if (done_ || n == 0) return 0;
        z_.next_out = reinterpret_cast<Bytef*>(buf);
        // avail_out is zlib's 32-bit type, so a larger request is capped at 1 GiB and the caller
        // gets a short read.
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        for (;;) {
            // Refills only when zlib has used everything, as next_in points into in_ and a refill
            // overwrites it. Once eof_ is set the source is not asked again, but inflate may still
            // have output to give.
            if (z_.avail_in == 0 && !eof_) {
                auto r = inner_.read(in_.data(), in_.size());
                if (!r) return std::unexpected(std::move(r).error());
                if (*r == 0) eof_ = true;
                z_.next_in = reinterpret_cast<Bytef*>(in_.data());
                z_.avail_in = static_cast<uInt>(*r);
            }
            const uInt before = z_.avail_out;
            const int rc = inflate(&z_, Z_NO_FLUSH);
            const std::size_t produced = before - z_.avail_out;
            // zlib reports the end only after the member's own CRC and length have matched.
            if (rc == Z_STREAM_END) {
                // One member only: anything after it is not ours.
                if (z_.avail_in > 0) return read_fail(ReadFault::corrupt);
                // Extra bytes may sit in in_, which the check above covers, or still be unread in
                // the source, so one more byte is asked for there.
                char probe;
                auto more = inner_.read(&probe, 1);
                if (!more) return std::unexpected(std::move(more).error());
                if (*more != 0) return read_fail(ReadFault::corrupt);
                done_ = true;
                return produced;
            }
            // Z_BUF_ERROR is missing from this list because it merely means that inflate needs
            // more input; the loop then refills, or ends as truncated below.
            if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR) {
                return read_fail(ReadFault::corrupt);
            }
            if (produced > 0) return produced;
            if (eof_ && z_.avail_in == 0) return read_fail(ReadFault::truncated);
        }
    }

private:
    Source& inner_;
    z_stream z_{};
    std::vector<char> in_;
    bool ok_ = false;
    bool eof_ = false;
    bool done_ = false;
};

// A running SHA-256, through OpenSSL: with the processor's SHA instructions it is several times
// faster than a portable one, and it runs over every byte of a backup (twice on import).
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    // Copies the running state into a context of its own, so the copy and the original can go on
    // separately. digest() and the snapshots in read_all depend on this.
    Sha256(const Sha256& o) : ctx_(EVP_MD_CTX_new()) { EVP_MD_CTX_copy_ex(ctx_, o.ctx_); }
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    // The digest of everything so far; the running state goes on.
    std::array<unsigned char, 32> digest() const {
        // Finalising ends a context, so it is done on a copy and the original can still take
        // updates.
        Sha256 copy(*this);
        std::array<unsigned char, 32> d{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(copy.ctx_, d.data(), &len);
        return d;
    }

private:
    EVP_MD_CTX* ctx_;
};

// Feeds every byte it hands out into a running SHA-256.
class Hashing final : public Source {
public:
    explicit Hashing(Source& inner) : inner_(inner) {}
    ReadResult<std::size_t> read(char* buf, std::size_t n) override {
        auto r = inner_.read(buf, n);
        if (r && *r > 0) st_.update(buf, *r);
        return r;
    }
    // Returns a reference to the live state, which moves on with the next read; a caller that
    // wants to keep this moment must copy it.
    const Sha256& snapshot() const { return st_; }
    // The source beneath, for bytes that must stay out of the hash, such as the stored digest
    // itself.
    Source& raw() { return inner_; }

private:
    Source& inner_;
    Sha256 st_;
};

// Reads what a visitor left of an entry. The bytes still have to pass through the hash, and the
// next entry head starts right behind them.
Result<void> discard(Source& src) {
    char buf[8192];
    for (;;) {
        auto r = src.read(buf, sizeof buf);
        if (!r) return fail(read_error(r.error()));
        if (*r == 0) return {};
    }
}

}  // namespace

// The text made from this is written to the file and also given to the encryption, so its bytes
// must not change between the two uses. An unencrypted backup gets an explicit null, which
// read_header treats like a missing member.
json::Ordered header_json(const Header& h) {
    json::Ordered o;
    o["format"] = h.format;
    o["schema"] = h.schema;
    o["app_version"] = h.app_version;
    o["created_at"] = h.created_at;
    o["compression"] = h.compression;
    if (h.encryption) o["encryption"] = json::to_ordered(*h.encryption);
    else o["encryption"] = nullptr;
    return o;
}

// Accepts 1 to 200 characters from letters, digits, "-", "." and "_", without a leading dot.
// "scan_1.pdf" passes; "..", ".hidden" and "a/b" do not, so a name can hold no path separator and
// cannot name a parent folder.
bool valid_file_name(std::string_view f) {
    if (f.empty() || f.size() > 200 || f.front() == '.') return false;
    for (unsigned char c : f) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The full list of names an entry may have: the data, the trailer, or a plain file name directly
// under one of the two folders. read_all refuses the whole backup for any other name, so a new
// kind of entry must be added here too.
bool valid_entry_name(std::string_view name) {
    if (name == "data.json" || name == "#end") return true;
    for (std::string_view prefix : {std::string_view("files/documents/"), std::string_view("files/recordings/")}) {
        if (name.starts_with(prefix)) return valid_file_name(name.substr(prefix.size()));
    }
    return false;
}

// Turns a fault from any layer of the reading chain into the error the user sees. Data that cannot
// be opened gets a text naming both causes, a wrong password or damage.
AppError read_error(const ReadError& e) {
    switch (e.fault) {
        case ReadFault::unopened:
            return AppError::make(ErrorCode::wrong_password, texts::wrong_password_or_damaged.str());
        case ReadFault::modified: return corrupt(texts::modified);
        case ReadFault::corrupt: return corrupt(texts::cannot_decompress);
        case ReadFault::truncated: return corrupt(texts::incomplete);
        case ReadFault::io: break;
    }
    return AppError::make(ErrorCode::io, i18n::format(texts::read_failed, e.detail));
}

// ---- Writer --------------------------------------------------------------------------------

struct Writer::Impl {
    fs::path path;
    // Each sink writes into one declared before it: gz into enc or file, enc into file. Members
    // are destroyed in reverse order, so no sink outlives its target. Impl lives on the heap, so
    // these references stay valid when the Writer takes it over.
    std::optional<FileSink> file;
    std::unique_ptr<EncryptSink> enc;
    std::unique_ptr<GzipSink> gz;
    Sha256 sha;
    bool finished = false;

    // Every entry head and all entry content go through here, and the hash takes them before
    // compression. Bytes sent straight to gz would be missing from the digest; finish() does that
    // for the trailer alone.
    Result<void> put(std::string_view bytes) {
        sha.update(bytes.data(), bytes.size());
        if (auto r = gz->write(bytes); !r) return fail(write_err(r.error()));
        return {};
    }
    // Two bytes of name length, the name, eight bytes of content length. For "data.json" with 5
    // bytes of content that is 09 00, the nine letters, then 05 and seven zero bytes: 19 bytes
    // before the content. The size is fixed here, before any content is written.
    Result<void> entry_head(std::string_view name, std::uint64_t size) {
        std::string head;
        put_le(head, name.size(), 2);
        head.append(name);
        put_le(head, size, 8);
        return put(head);
    }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::~Writer() = default;

Result<std::unique_ptr<Writer>> Writer::create(const fs::path& path, const Header& header,
                                              std::optional<std::string_view> password) {
    auto f = FileSink::create(path);
    if (!f) return fail(write_err(f.error()));
    return create_on(std::move(*f), header, password);
}

Result<std::unique_ptr<Writer>> Writer::create(int fd, const Header& header, std::optional<std::string_view> password) {
    return create_on(FileSink::over(fd), header, password);
}

// Writes the magic, the header length and the header in the clear, then sets up the chain for the
// body. A header that asks for encryption needs a password that is not empty; without encryption,
// a password given is ignored.
Result<std::unique_ptr<Writer>> Writer::create_on(FileSink file, const Header& given, std::optional<std::string_view> password) {
    if (given.encryption && (!password || password->empty())) {
        return fail(ErrorCode::invalid_input, texts::password_missing.str());
    }
    // The key comes first: its check goes into the header, which every segment authenticates.
    Header header = given;
    std::unique_ptr<StreamKey> key;
    if (header.encryption) {
        key = VT_TRY(derive_key(*header.encryption, *password));
        header.encryption->check = key_check(*key);
    }
    // Dumped once, after the check was added. The same string goes to the file and to EncryptSink,
    // and the reader passes the stored bytes to DecryptSource, so both ends work with identical
    // header bytes.
    const std::string hdr = json::dump(header_json(header));
    auto impl = std::make_unique<Impl>();
    impl->file.emplace(std::move(file));
    std::string pre(MAGIC, 8);
    put_le(pre, hdr.size(), 4);
    pre += hdr;
    if (auto r = impl->file->write(pre); !r) return fail(write_err(r.error()));
    Sink* out = &*impl->file;
    if (key) {
        impl->enc = std::make_unique<EncryptSink>(std::move(key), hdr, *impl->file);
        out = impl->enc.get();
    }
    impl->gz = std::make_unique<GzipSink>(*out);
    if (!impl->gz->ok()) return fail(write_err("deflate"));
    return std::unique_ptr<Writer>(new Writer(std::move(impl)));
}

// Runs the real fill through a throwaway compressor to learn the packed size, without storing
// anything. Returns the uncompressed length first, then the room to reserve.
SizeEstimate estimate_size(const std::function<Result<void>(Sink&)>& fill, std::uint64_t file_bytes, std::size_t files,
                           bool encrypted) {
    // What passes through it, counted (and handed on to `inner` when there is one).
    struct Counter final : Sink {
        Sink* inner = nullptr;
        std::uint64_t n = 0;
        WriteResult write(std::string_view b) override {
            n += b.size();
            return inner != nullptr ? inner->write(b) : WriteResult{};
        }
    };
    // The fastest deflate: its output is a little larger than the writer's (level 6), so the
    // estimate errs on the side of asking for more room.
    Counter compressed;
    GzipSink deflated(compressed, 1);
    Counter given;
    if (deflated.ok()) given.inner = &deflated;
    // Should the compression not run, the bundle counts whole.
    const bool counted = fill(given).has_value();
    const bool finished = counted && deflated.ok() && deflated.finish().has_value();
    const std::uint64_t data = finished ? compressed.n : given.n;
    // Entry heads (a name of at most 217 bytes and two lengths each), the header, the trailer;
    // stored files grow by deflate's few bytes per block when they do not compress.
    std::uint64_t total = data + file_bytes + file_bytes / 1000 + (files + 2) * 256 + 65536 + 8 + 12;
    // Each segment of plain text carries a tag; the + 1 covers the last, partly filled segment.
    if (encrypted) total += (total / SEGMENT_PLAIN + 1) * SEGMENT_TAG;
    return {given.n, total};
}

Result<void> Writer::bytes(std::string_view name, std::string_view data) {
    VT_CHECK(impl_->entry_head(name, data.size()));
    return impl_->put(data);
}

// For content that is produced piece by piece. The size must be known beforehand, as the head goes
// out first, and fill must then write exactly that many bytes.
Result<void> Writer::stream(std::string_view name, std::uint64_t size, const std::function<Result<void>(Sink&)>& fill) {
    VT_CHECK(impl_->entry_head(name, size));
    struct Counting final : Sink {
        Impl* impl;
        std::uint64_t n = 0;
        // A sink can only report a string, so the full error is kept here and preferred over
        // whatever fill makes of it; otherwise the error code would be lost.
        std::optional<AppError> err;
        WriteResult write(std::string_view b) override {
            n += b.size();
            if (auto r = impl->put(b); !r) {
                err = r.error();
                return std::unexpected(r.error().message);
            }
            return {};
        }
    } sink;
    sink.impl = impl_.get();
    auto r = fill(sink);
    if (sink.err) return fail(*sink.err);
    VT_CHECK(r);
    // The head with the promised size is already written, so a different count would shift every
    // later entry. The container cannot be continued after this error.
    if (sink.n != size) return fail(write_err("entry length changed"));
    return {};
}

// Stores a file at the length it had when opened and returns that length. Bytes appended meanwhile
// are left out; a file that became shorter is an error. For 600,000 bytes, full reads bring
// 262,144, 262,144 and 75,712.
Result<std::uint64_t> Writer::file(std::string_view name, const fs::path& source, const std::atomic<bool>* cancel) {
    auto src = FileSource::open(source);
    if (!src) {
        if (auto refused = regular_file::refusal(source, src.error())) return fail(*refused);
        return fail(ErrorCode::io, i18n::format(texts::source_unreadable, source.string(), std::strerror(src.error().err)));
    }
    const std::uint64_t size = src->size();
    VT_CHECK(impl_->entry_head(name, size));
    // An empty file gets a one-byte buffer that is never used, since the loop below does not run.
    std::vector<char> piece(std::min<std::uint64_t>(PIECE, std::max<std::uint64_t>(size, 1)));
    std::uint64_t left = size;
    while (left > 0) {
        // Checked before each piece. Cancelling leaves the entry cut off in the middle, so the
        // writer must not be finished afterwards. Relaxed order is enough, as the flag announces
        // no other data.
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
            return fail(ErrorCode::cancelled, texts::export_cancelled.str());
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        auto r = src->read(piece.data(), want);
        if (!r) return fail(ErrorCode::io, i18n::format(texts::source_unreadable, source.string(), r.error().detail));
        if (*r == 0) return fail(ErrorCode::io, i18n::format(texts::source_changed, source.string()));
        VT_CHECK(impl_->put(std::string_view(piece.data(), *r)));
        left -= *r;
    }
    return size;
}

// Writes the trailer and closes the chain from the top down: the gzip end must reach the
// encryption before that is finished, and the last segment must reach the file before the file is.
Result<void> Writer::finish() {
    if (impl_->finished) return fail(write_err("finished"));
    // Set before the work, so a failed finish cannot be tried again and append a second trailer.
    impl_->finished = true;
    // Taken before the trailer, which then goes directly to gz: the digest covers everything up
    // to, but not including, the "#end" head.
    const auto digest = impl_->sha.digest();
    std::string trailer;
    put_le(trailer, 4, 2);
    trailer += "#end";
    put_le(trailer, 32, 8);
    trailer.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    if (auto r = impl_->gz->write(trailer); !r) return fail(write_err(r.error()));
    if (auto r = impl_->gz->finish(); !r) return fail(write_err(r.error()));
    if (impl_->enc) {
        if (auto r = impl_->enc->finish(); !r) return fail(write_err(r.error()));
    }
    if (auto r = impl_->file->finish(); !r) return fail(write_err(r.error()));
    return {};
}

// ---- Reader --------------------------------------------------------------------------------

Result<std::pair<Header, std::string>> read_header(Source& src) {
    char magic[8];
    std::size_t got = 0;
    // A read may return less than asked for, hence the loop. It stops quietly at the end of the
    // file, so that a file of fewer than eight bytes is called not a backup instead of an
    // incomplete one.
    while (got < 8) {
        auto r = src.read(magic + got, 8 - got);
        if (!r) return fail(read_error(r.error()));
        if (*r == 0) break;
        got += *r;
    }
    if (got < 8) return fail(corrupt(texts::not_backup_short));
    if (std::memcmp(magic, MAGIC, 8) != 0) return fail(corrupt(texts::not_backup));
    char len4[4];
    if (auto r = read_exact(src, len4, 4); !r) {
        if (r.error().fault == ReadFault::truncated) return fail(corrupt(texts::incomplete));
        return fail(read_error(r.error()));
    }
    const std::uint64_t n = get_le(len4, 4);
    // The length comes from the file, so it is bounded before memory is reserved for it.
    if (n == 0 || n > 65536) return fail(corrupt(texts::header_damaged));
    std::string bytes(n, '\0');
    if (auto r = read_exact(src, bytes.data(), n); !r) {
        if (r.error().fault == ReadFault::truncated) return fail(corrupt(texts::incomplete));
        return fail(read_error(r.error()));
    }
    auto parsed = json::parse_strict(bytes);
    if (!parsed || !parsed->is_object()) return fail(corrupt(texts::header_damaged));
    const auto& v = *parsed;
    // A newer file is recognised before its shape is checked.
    if (v.contains("format") && v["format"].is_number_unsigned() && v["format"].get<std::uint64_t>() > FORMAT) {
        return fail(too_new(v["format"].get<std::uint64_t>(), FORMAT));
    }
    if (v.contains("schema") && v["schema"].is_number_unsigned() && v["schema"].get<std::uint64_t>() > db::SCHEMA_VERSION) {
        return fail(too_new(v["schema"].get<std::uint64_t>(), db::SCHEMA_VERSION));
    }
    Header h;
    try {
        for (const char* k : {"format", "schema", "app_version", "created_at", "compression"}) {
            if (!v.contains(k)) return fail(corrupt(texts::header_damaged));
        }
        if (!v["format"].is_number_unsigned() || !v["schema"].is_number_unsigned() || !v["app_version"].is_string() ||
            !v["created_at"].is_number_integer() || !v["compression"].is_string()) {
            return fail(corrupt(texts::header_damaged));
        }
        // The checks above have already turned away numbers beyond what this build reads, so
        // narrowing to 32 bits loses nothing.
        h.format = v["format"].get<std::uint32_t>();
        h.schema = v["schema"].get<std::uint32_t>();
        h.app_version = v["app_version"].get<std::string>();
        h.created_at = v["created_at"].get<std::int64_t>();
        h.compression = v["compression"].get<std::string>();
        if (v.contains("encryption") && !v["encryption"].is_null()) {
            auto e = json::read<Encryption>(v["encryption"]);
            if (!e) return fail(corrupt(texts::header_damaged));
            h.encryption = std::move(*e);
        }
    } catch (const std::exception&) {
        return fail(corrupt(texts::header_damaged));
    }
    if (h.format == 0 || h.compression != "gzip") return fail(corrupt(texts::header_damaged));
    // The header's bytes are returned as they were read, because DecryptSource needs exactly
    // these; dumping the parsed header again might give other text.
    return std::pair{std::move(h), std::move(bytes)};
}

// Reads the whole container once and calls the visitor in stored order: data first, then files.
// The digest is compared only at the end, so what the visitor receives is provisional until
// verified(). `kept` may carry a key from an earlier pass, which saves deriving it again, though
// an encrypted file still needs a password.
Result<Header> read_all(const fs::path& path, std::optional<std::string_view> password, Visitor& visitor,
                        std::unique_ptr<StreamKey>* kept) {
    auto file = FileSource::open(path);
    if (!file) return fail(open_error(path, file.error(), texts::open_failed));
    auto [header, bytes] = VT_TRY(read_header(*file));
    Source* body = &*file;
    std::unique_ptr<DecryptSource> dec;
    if (header.encryption) {
        if (!password || password->empty()) return fail(ErrorCode::wrong_password, texts::password_required.str());
        std::unique_ptr<StreamKey> key;
        if (kept != nullptr && *kept) key = std::make_unique<StreamKey>(**kept);
        else key = VT_TRY(derive_key(*header.encryption, *password));
        // An empty result means that the header could not settle whether the key fits. Reading
        // then goes on, and DecryptSource is told whether the key was confirmed.
        const auto checked = check_matches(*header.encryption, *key);
        if (checked && !*checked) return fail(ErrorCode::wrong_password, texts::wrong_password.str());
        // Kept only after the check did not refuse it, so a key known to be wrong is not handed to
        // the next pass.
        if (kept != nullptr && !*kept) *kept = std::make_unique<StreamKey>(*key);
        dec = std::make_unique<DecryptSource>(std::move(key), bytes, *file, checked.has_value());
        body = dec.get();
    }
    GunzipSource gz(*body);
    Hashing h(gz);

    bool first = true;
    bool had_data = false;
    for (std::uint64_t count = 0;; ++count) {
        // `auto` drops the reference and copies the state as it was before this entry's head. The
        // head must be read to see whether it is the trailer, and by then h has hashed it.
        const auto before = h.snapshot();
        char l2[2];
        if (auto r = read_exact(h, l2, 2); !r) return fail(read_error(r.error()));
        std::string name(get_le(l2, 2), '\0');
        if (auto r = read_exact(h, name.data(), name.size()); !r) return fail(read_error(r.error()));
        bool utf8_ok = true;
        for (std::size_t i = 0; i < name.size();) {
            const auto sc = utf8::decode(name, i);
            // An ill-formed sequence decodes as U+FFFD over one byte; a real U+FFFD takes three.
            if (sc.value == 0xFFFD && sc.size == 1) {
                utf8_ok = false;
                break;
            }
            i += sc.size;
        }
        if (!utf8_ok) return fail(corrupt(texts::invalid_name));
        if (!valid_entry_name(name)) return fail(corrupt(texts::unexpected_entry));
        char l8[8];
        if (auto r = read_exact(h, l8, 8); !r) return fail(read_error(r.error()));
        const std::uint64_t size = get_le(l8, 8);
        // The data must come first. "#end" is let through here so that a container without entries
        // still has its checksum compared and is then reported as having no data.
        if (first && name != "data.json" && name != "#end") return fail(corrupt(texts::data_missing));
        if (name == "#end") {
            const auto want = before.digest();
            if (size != 32) return fail(corrupt(texts::checksum_missing));
            char got[32];
            // Read past the hash, as the writer never hashed these bytes either.
            if (auto r = read_exact(h.raw(), got, 32); !r) return fail(read_error(r.error()));
            if (sodium_memcmp(want.data(), got, 32) != 0) return fail(corrupt(texts::checksum_mismatch));
            char extra;
            // Asks for one byte more. Besides finding data after the trailer, this makes
            // GunzipSource run to the end of the member, so its CRC and any bytes behind it are
            // checked as well.
            auto more = h.raw().read(&extra, 1);
            if (!more) return fail(read_error(more.error()));
            if (*more != 0) return fail(corrupt(texts::data_after_end));
            if (!had_data) return fail(corrupt(texts::no_data));
            visitor.verified(want);
            return header;
        }
        // The trailer does not count: at most MAX_ENTRIES entries before it.
        if (count >= MAX_ENTRIES) return fail(corrupt_with(i18n::format(texts::too_many_entries, MAX_ENTRIES)));
        if (name == "data.json") {
            if (!first) return fail(corrupt(texts::duplicate_data));
            if (size > MAX_DATA_BYTES) return fail(corrupt(texts::too_large));
            first = false;
            had_data = true;
            LimitedSource entry(h, size);
            VT_CHECK(visitor.data(entry, size));
            // The visitor need not read the entry to its end; the rest is read here so that the
            // hash and the position are right for the next head.
            VT_CHECK(discard(entry));
            continue;
        }
        first = false;
        LimitedSource entry(h, size);
        VT_CHECK(visitor.file(name, size, entry));
        VT_CHECK(discard(entry));
    }
}

// Meant for a visitor's file(): copies the entry to dest and compares the byte count with the
// announced size before finishing the file. A mismatch is reported as an incomplete backup and
// finish() is not called.
Result<void> copy_entry(Source& reader, std::uint64_t size, const fs::path& dest) {
    auto out = FileSink::create(dest);
    if (!out) return fail(write_err(out.error()));
    std::vector<char> buf(8192);
    std::uint64_t copied = 0;
    for (;;) {
        auto r = reader.read(buf.data(), buf.size());
        if (!r) return fail(read_error(r.error()));
        if (*r == 0) break;
        copied += *r;
        if (auto w = out->write(std::string_view(buf.data(), *r)); !w) return fail(write_err(w.error()));
    }
    if (copied != size) return fail(corrupt(texts::incomplete));
    if (auto w = out->finish(); !w) return fail(write_err(w.error()));
    return {};
}

}  // namespace vortell::transfer
