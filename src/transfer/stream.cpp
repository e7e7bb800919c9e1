/*
 * Moves a backup's bytes between memory and a file descriptor, with buffered writing on one side
 * and piecewise reading on the other. Written bytes gather in the sink's buffer and reach the
 * descriptor through `flush`, so an output is complete only after `finish` has succeeded. On the
 * reading side a call may give fewer bytes than asked; `read_exact` loops over any source to fill
 * a fixed length, and `LimitedSource` confines a reader to one stretch of a shared stream.
 */
#include "transfer/stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vortell::transfer {

// On failure the bytes already read stay consumed and `buf` is partly filled. With `n` 0 it
// succeeds without touching the source.
ReadResult<void> read_exact(Source& src, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        auto r = src.read(buf + got, n - got);
        if (!r) return std::unexpected(std::move(r).error());
        if (*r == 0) return read_fail(ReadFault::truncated);
        got += *r;
    }
    return {};
}

// ---- FileSink ------------------------------------------------------------------------------

std::expected<FileSink, std::string> FileSink::create(const std::filesystem::path& path) {
    // 0600: a backup can carry every key of the vault.
    auto opened = regular_file::open_write(path, 0600);
    if (!opened) {
        if (auto refused = regular_file::refusal(path, opened.error())) return std::unexpected(refused->message);
        return std::unexpected(std::string(std::strerror(opened.error().err)));
    }
    return FileSink(opened->release());
}

// The moved-from sink gets -1, so its destructor can't close the descriptor now held here.
FileSink::FileSink(FileSink&& o) noexcept : fd_(std::exchange(o.fd_, -1)), owned_(o.owned_), buf_(std::move(o.buf_)) {}

// Closes without flushing: a sink dropped before `finish` loses what is still buffered.
FileSink::~FileSink() {
    if (fd_ >= 0 && owned_) ::close(fd_);
}

WriteResult FileSink::flush() {
    std::size_t off = 0;
    while (off < buf_.size()) {
        // The system may take only part of the buffer, so `off` advances by what it took and the
        // loop offers the rest.
        const ssize_t w = ::write(fd_, buf_.data() + off, buf_.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        off += static_cast<std::size_t>(w);
    }
    buf_.clear();
    return {};
}

WriteResult FileSink::write(std::string_view bytes) {
    if (fd_ < 0) return std::unexpected(std::string("closed"));
    // With 8000 bytes buffered and 300 arriving, the 8000 go out first and the 300 start the next
    // buffer.
    if (buf_.size() + bytes.size() > 8192) {
        if (auto r = flush(); !r) return r;
    }
    if (bytes.size() >= 8192) {
        // `assign` overwrites nothing: any buffered byte plus these 8192 or more exceeds the limit
        // above, so the buffer was just flushed.
        buf_.assign(bytes);
        return flush();
    }
    buf_.append(bytes);
    return {};
}

WriteResult FileSink::finish() {
    if (auto r = flush(); !r) return r;
    if (!owned_) {
        fd_ = -1;
        return {};
    }
    if (::fsync(fd_) != 0) return std::unexpected(std::string(std::strerror(errno)));
    // Cleared before the close, so the destructor doesn't close the number again even when this
    // close fails.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

// ---- FileSource ----------------------------------------------------------------------------

std::expected<FileSource, regular_file::OpenError> FileSource::open(const std::filesystem::path& path) {
    auto opened = regular_file::open_read(path);
    if (!opened) return std::unexpected(opened.error());
    auto reader = regular_file::PieceReader::start(opened->fd());
    if (!reader) return std::unexpected(regular_file::OpenError{regular_file::Fault::system, reader.error()});
    return FileSource(std::move(*opened), std::move(*reader), path);
}

AppError open_error(const std::filesystem::path& path, const regular_file::OpenError& e, const i18n::Text& couldnt_open) {
    if (auto refused = regular_file::refusal(path, e)) return *refused;
    return AppError::make(ErrorCode::io, i18n::format(couldnt_open, std::strerror(e.err)));
}

std::uint64_t FileSource::size() const {
    struct stat st {};
    if (file_.fd() < 0 || ::fstat(file_.fd(), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

ReadResult<std::size_t> FileSource::read(char* out, std::size_t n) {
    if (n == 0) return 0;
    // A new piece is fetched only once the last is used up: a 100-byte piece read with `n` 64
    // gives 64, then 36.
    if (pos_ == piece_.size()) {
        auto piece = reader_.next();
        if (!piece && piece.error().kind == regular_file::CopyError::Kind::stalled) {
            return read_fail(ReadFault::io, regular_file::stalled(path_).message);
        }
        if (!piece) return read_fail(ReadFault::io, std::strerror(piece.error().err));
        piece_ = *piece;
        pos_ = 0;
        if (piece_.empty()) return 0;
    }
    const std::size_t k = std::min(n, piece_.size() - pos_);
    std::memcpy(out, piece_.data() + pos_, k);
    pos_ += k;
    return k;
}

ReadResult<std::size_t> LimitedSource::read(char* buf, std::size_t n) {
    // Asking for 0 bytes must return here, or the inner source's 0 would be taken for a premature
    // end below.
    if (left_ == 0 || n == 0) return 0;
    // Compared in 64 bits, so a large `left_` isn't cut before the minimum is taken.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    auto r = inner_.read(buf, want);
    if (!r) return r;
    // The entry declared more bytes than the stream holds.
    if (*r == 0) return read_fail(ReadFault::truncated);
    left_ -= *r;
    return r;
}

}  // namespace vortell::transfer
