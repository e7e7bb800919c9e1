#include "local_models/engines/archive_impl.h"

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/regular_file.h"
#include "db/room.h"

namespace vortell::local_models::archive_io {

namespace {

std::string why(::archive* a) {
    const char* s = archive_error_string(a);
    return s ? std::string(s) : std::string("unknown error");
}

}  // namespace

Result<std::unique_ptr<Reader>> Reader::open(const std::filesystem::path& path, Kind kind) {
    // The file-access error first, as the owner's file system would word it.
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe == nullptr) return fail(AppError::io(fmt::format("{}: {}", path.string(), std::strerror(errno))));
    std::fclose(probe);
    ::archive* a = archive_read_new();
    if (kind == Kind::zip) {
        archive_read_support_format_zip(a);
    } else {
        archive_read_support_filter_bzip2(a);
        archive_read_support_format_tar(a);
    }
    if (archive_read_open_filename(a, path.c_str(), 8192) != ARCHIVE_OK) {
        const std::string w = why(a);
        archive_read_free(a);
        return fail(ErrorCode::corrupt_file, w);
    }
    return std::unique_ptr<Reader>(new Reader(a));
}

Reader::~Reader() { archive_read_free(a_); }

Result<std::optional<Entry>> Reader::next() {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a_, &e);
    if (rc == ARCHIVE_EOF) return std::optional<Entry>{};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(ErrorCode::corrupt_file, why(a_));
    Entry out;
    if (const char* p = archive_entry_pathname_utf8(e)) out.path = p;
    else if (const char* q = archive_entry_pathname(e)) out.path = q;
    const auto type = archive_entry_filetype(e);
    out.regular = type == AE_IFREG;
    out.directory = type == AE_IFDIR;
    entry_bytes_ = archive_entry_size_is_set(e) && archive_entry_size(e) > 0 ? static_cast<std::uint64_t>(archive_entry_size(e)) : 0;
    return std::optional<Entry>(std::move(out));
}

std::optional<Reader::CopyError> Reader::copy_to(const std::filesystem::path& dest) {
    // Whole or not at all, and never through what stood at the name (a link, a second name of
    // another file, an earlier entry of the same name): written beside it and renamed over it.
    const auto folder = dest.parent_path();
    if (auto room = db::room_for_file(folder, entry_bytes_, folder); !room) return CopyError{false, room.error().error().message};
    auto out = regular_file::Replacement::begin(dest, 0600);
    if (!out) return CopyError{false, regular_file::error_of(dest, out.error()).message};
    std::vector<char> buf(1 << 20);
    std::uint64_t written = 0;
    for (;;) {
        const la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
        if (n < 0) return CopyError{true, why(a_)};  // the part goes with `out`
        if (n == 0) break;
        for (la_ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out->fd(), buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return CopyError{false, fmt::format("{}: {}", dest.string(), std::strerror(errno))};
            done += w;
        }
        written += static_cast<std::uint64_t>(n);
    }
    if (auto room = db::room_after_file(folder, written, folder); !room) return CopyError{false, room.error().error().message};
    // Not flushed: the model is marked ready only after every file is in place, and a power cut
    // before its marker leaves a model that is fetched again.
    if (auto done = out->commit(regular_file::Replacement::Flush::no); !done) {
        return CopyError{false, regular_file::error_of(dest, done.error()).message};
    }
    return std::nullopt;
}

Result<void> make_folders(const std::filesystem::path& root, const std::filesystem::path& rel) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return fail(AppError::io(fmt::format("{}: {}", root.string(), ec.message())));
    std::filesystem::path at = root;
    for (const auto& part : rel) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(AppError::io(fmt::format("{}: {}", at.string(), std::strerror(errno))));
        }
        // Never followed: a link there (to anywhere) would take the entries out of `root`.
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return fail(AppError::io(fmt::format("{}: {}", at.string(), std::strerror(ENOTDIR))));
        }
    }
    return {};
}

std::optional<std::filesystem::path> safe_relative(std::string_view stored) {
    std::string s(stored);
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    if (s.empty() || s.front() == '/') return std::nullopt;
    std::filesystem::path out;
    std::size_t i = 0;
    while (i <= s.size()) {
        const std::size_t j = std::min(s.find('/', i), s.size());
        const std::string part = s.substr(i, j - i);
        if (part == ".." || (part.size() >= 2 && part[1] == ':')) return std::nullopt;
        if (!part.empty() && part != ".") out /= part;
        i = j + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace vortell::local_models::archive_io
