// Byte streams of the backup file: what the container, the encryption and the compression pass
// to each other.
//
//   writing:  entries -> Sha256 + GzipSink -> [EncryptSink] -> FileSink (8 KiB buffer, 0600)
//   reading:  FileSource (256 KiB pieces) -> [DecryptSource] -> GunzipSource -> Hashing -> entry readers
//
// A sink accepts all bytes or fails with a detail text (the container words the user's message).
// A source hands out at most the asked number of bytes, 0 at its end, or a `ReadError` whose
// `fault` says how the user is told: a segment that does not open (a modified file; the first
// segment of a file without a key check: a wrong password or damage, which cannot be told
// apart), a broken compressed stream, a premature end, or the file system's error. Each instance
// belongs to one thread from start to end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/i18n.h"
#include "core/regular_file.h"

namespace vortell::transfer {

enum class ReadFault { unopened, modified, corrupt, truncated, io };

struct ReadError {
    ReadFault fault = ReadFault::io;
    std::string detail;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
using WriteResult = std::expected<void, std::string>;

inline std::unexpected<ReadError> read_fail(ReadFault fault, std::string detail = {}) {
    return std::unexpected(ReadError{fault, std::move(detail)});
}

class Sink {
public:
    virtual ~Sink() = default;
    virtual WriteResult write(std::string_view bytes) = 0;
};

class Source {
public:
    virtual ~Source() = default;
    // At most `n` bytes into `buf`; 0 only at the end of the stream.
    virtual ReadResult<std::size_t> read(char* buf, std::size_t n) = 0;
};

// Reads exactly `n` bytes; an end before that is `truncated`.
ReadResult<void> read_exact(Source& src, char* buf, std::size_t n);

// The output file: created (replacing a regular file, never following a link, never opening a
// pipe, a device or a folder that stands at the path) with mode 0600, written through an 8 KiB
// buffer; `finish` flushes and forces the data to the disk.
class FileSink final : public Sink {
public:
    // The system's error text, or the user's "isn't a file" text, on failure.
    static std::expected<FileSink, std::string> create(const std::filesystem::path& path);
    // Over a descriptor someone else owns (a `regular_file::Replacement`'s part): `finish` only
    // flushes, and the owner forces the data to the disk and closes it.
    static FileSink over(int fd) { return FileSink(fd, false); }
    FileSink(FileSink&& o) noexcept;
    FileSink& operator=(FileSink&&) = delete;
    ~FileSink() override;
    WriteResult write(std::string_view bytes) override;
    WriteResult finish();

private:
    explicit FileSink(int fd, bool owned = true) : fd_(fd), owned_(owned) { buf_.reserve(8192); }
    WriteResult flush();
    int fd_ = -1;
    bool owned_ = true;
    std::string buf_;
};

// The input file, read in pieces by a `regular_file::PieceReader`. Only a regular file of the
// user's opens: a pipe, a device, a socket, a folder or a file of /proc, /sys or /dev at the path
// is refused at once (see core/regular_file.h); a file that brings nothing for the stall limit
// fails the read (`io`) instead of holding the thread.
class FileSource final : public Source {
public:
    static std::expected<FileSource, regular_file::OpenError> open(const std::filesystem::path& path);
    FileSource(FileSource&& o) noexcept = default;
    FileSource& operator=(FileSource&&) = delete;
    ~FileSource() override = default;
    ReadResult<std::size_t> read(char* buf, std::size_t n) override;
    // The file's size from the open file; 0 when it cannot be read.
    std::uint64_t size() const;

private:
    FileSource(regular_file::OpenFile file, regular_file::PieceReader reader, std::filesystem::path path)
        : file_(std::move(file)), reader_(std::move(reader)), path_(std::move(path)) {}
    regular_file::OpenFile file_;
    regular_file::PieceReader reader_;
    std::filesystem::path path_;
    std::span<const char> piece_;  // what `reader_` gave last
    std::size_t pos_ = 0;          // of it handed out
};

// The user's error for a file that did not open: "isn't a file" for what is not a regular file,
// the kernel file's error for one of /proc, /sys or /dev, else `couldnt_open` filled with the
// system's reason.
AppError open_error(const std::filesystem::path& path, const regular_file::OpenError& e, const i18n::Text& couldnt_open);

// At most `limit` bytes of the inner source.
class LimitedSource final : public Source {
public:
    LimitedSource(Source& inner, std::uint64_t limit) : inner_(inner), left_(limit) {}
    ReadResult<std::size_t> read(char* buf, std::size_t n) override;
    std::uint64_t left() const { return left_; }

private:
    Source& inner_;
    std::uint64_t left_;
};

}  // namespace vortell::transfer
