// The backup file ("*.vortell"): a clear header, then one gzip member of named entries,
// encrypted when the file carries secrets (transfer/crypto.h).
//
//   offset 0   "VORTELL" 0x1A
//   offset 8   u32 LE  n = header length (1..65,536)
//   offset 12  n bytes compact JSON header {format, schema, app_version, created_at,
//              compression "gzip", encryption null|{...}}
//   then       gzip(entries)  or  seal(gzip(entries)) with the header bytes as associated data
//
//   entry  = u16 LE name length, name, u64 LE data length, data
//   entries: "data.json" (first, once), "files/documents/<f>" and "files/recordings/<f>",
//            then "#end" with the 32-byte SHA-256 of every entry byte before it.
//
// Limits a reader enforces before trusting a declared length: at most 100,000 entries (the next
// one is refused as soon as its name is read) and at most 2 GiB of "data.json". A file entry's
// length is only what the file claims: the reader hands it out as it decompresses, and a caller
// that writes entries somewhere reads the file once without writing (the declared lengths then
// proven by the file itself) and checks their sum against the room it has before a second pass
// writes (transfer/load.h). "data.json" is never held whole in memory as bytes: the visitor gets a
// reader of it (the bundle is parsed from the stream). File entries stream through 8 KiB buffers.
//
// Blocking code, one thread per instance. Errors are `AppError`s in the UI language.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "transfer/crypto.h"
#include "transfer/stream.h"

namespace vortell::transfer {

inline constexpr std::uint32_t FORMAT = 1;
inline constexpr std::uint64_t MAX_ENTRIES = 100000;
inline constexpr std::uint64_t MAX_DATA_BYTES = 2ull * 1024 * 1024 * 1024;  // of "data.json" [bytes]

struct Header {
    std::uint32_t format = FORMAT;
    std::uint32_t schema = 0;
    std::string app_version;
    std::int64_t created_at = 0;  // [ms since the epoch]
    std::string compression = "gzip";
    std::optional<Encryption> encryption;
};
json::Ordered header_json(const Header& h);

// Entry names a reader accepts: "data.json", "#end", or "files/documents/" / "files/recordings/"
// followed by 1..200 bytes of [A-Za-z0-9._-] not starting with ".".
bool valid_entry_name(std::string_view name);
bool valid_file_name(std::string_view name);

class Writer {
public:
    // Creates `path` (0600, replacing a file) and writes the header. An `encryption` without a
    // password is invalid_input.
    static Result<std::unique_ptr<Writer>> create(const std::filesystem::path& path, const Header& header,
                                                 std::optional<std::string_view> password);
    // The same over a descriptor someone else owns (the part of a `regular_file::Replacement`):
    // `finish` flushes into it, the owner forces it to the disk and puts it in place.
    static Result<std::unique_ptr<Writer>> create(int fd, const Header& header, std::optional<std::string_view> password);
    ~Writer();
    Result<void> bytes(std::string_view name, std::string_view data);
    // An entry of `size` bytes produced by `fill` into the given sink; exactly `size` must come.
    Result<void> stream(std::string_view name, std::uint64_t size, const std::function<Result<void>(Sink&)>& fill);
    // A file, streamed; its size is taken when it is opened. `cancel`, when set, is watched
    // between pieces.
    Result<std::uint64_t> file(std::string_view name, const std::filesystem::path& source,
                               const std::atomic<bool>* cancel = nullptr);
    // Trailer, end of the gzip member and of the encryption, flush, fsync.
    Result<void> finish();

    struct Impl;

private:
    static Result<std::unique_ptr<Writer>> create_on(FileSink file, const Header& header,
                                                    std::optional<std::string_view> password);
    explicit Writer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// About how many bytes a `Writer` puts in the file for a "data.json" produced by `fill` and
// `files` files of `file_bytes` bytes in all, erring on the larger side: the bundle compressed
// (quickly: a little larger than the writer's own compression), the files as they are (documents
// and recordings barely compress), entry heads, header, trailer and, when `encrypted`, each
// segment's tag. What an export checks against the free space before it writes; `fill` runs once,
// and its exact length comes back too (the entry's declared length).
struct SizeEstimate {
    std::uint64_t data_bytes = 0;  // of "data.json", uncompressed
    std::uint64_t file_bytes = 0;  // of the whole backup file, about
};
SizeEstimate estimate_size(const std::function<Result<void>(Sink&)>& fill, std::uint64_t file_bytes, std::size_t files,
                           bool encrypted);

// The header and its exact bytes; the source is left at the first body byte.
Result<std::pair<Header, std::string>> read_header(Source& src);

class Visitor {
public:
    virtual ~Visitor() = default;
    // "data.json": a reader of exactly `size` bytes (the visitor parses from it).
    virtual Result<void> data(Source& reader, std::uint64_t size) = 0;
    // A file entry (full name with its prefix); the visitor may read all, part or none of it.
    virtual Result<void> file(std::string_view name, std::uint64_t size, Source& reader) = 0;
    // The trailer's checksum matched: the SHA-256 of every entry byte (the file's identity for a
    // second pass).
    virtual void verified(const std::array<unsigned char, 32>& digest) { (void)digest; }
};

// Reads the whole file once (see the top of this file). `key`, when given, keeps the key of an
// encrypted file between passes: an empty one is filled with the key derived here, a filled one is
// used instead of deriving it again. A wrong password fails before any body byte is read when the
// header carries a key check.
Result<Header> read_all(const std::filesystem::path& path, std::optional<std::string_view> password, Visitor& visitor,
                        std::unique_ptr<StreamKey>* key = nullptr);

// Creates (0600) or replaces `dest` and copies the entry into it; exactly `size` bytes must come.
Result<void> copy_entry(Source& reader, std::uint64_t size, const std::filesystem::path& dest);

// The user's message for an error met while reading the body.
AppError read_error(const ReadError& e);

}  // namespace vortell::transfer
