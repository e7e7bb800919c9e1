/*
 * Stores document files by one sequence: ask `db` whether the disk has room, open a replacement
 * for the target, fill it through its descriptor, then commit. Every failure returns before or
 * from the commit, which alone puts the new content in place. Neither writer calls
 * `make_private_dir`, so creating the folder is left to the caller. System failures become `io`
 * errors through the small helpers at the top.
 */
#include "knowledge/files_impl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/regular_file.h"
#include "db/room.h"

namespace vortell::knowledge::files {

namespace {

AppError io_error(int err) { return AppError::io(std::strerror(err)); }

// A refusal has its own message and goes first; `errno` text is only the fallback.
AppError open_error(const std::filesystem::path& path, const regular_file::OpenError& e) {
    if (auto refused = regular_file::refusal(path, e)) return *refused;
    return io_error(e.err);
}

Result<regular_file::Replacement> begin(const std::filesystem::path& path) {
    auto r = regular_file::Replacement::begin(path, 0600);
    if (!r) return fail(open_error(path, r.error()));
    return std::move(*r);
}

Result<void> commit(regular_file::Replacement& r) {
    if (auto done = r.commit(); !done) return fail(open_error(r.target(), done.error()));
    return {};
}

}  // namespace

Result<void> make_private_dir(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& piece : dir) {
        partial /= piece;
        if (partial == partial.root_path()) continue;
        // EEXIST lets existing parents pass, but it is also what a plain file of that name gives,
        // hence the `stat` after the loop.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fail(io_error(errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(io_error(errno));
    if (!S_ISDIR(st.st_mode)) return fail(io_error(ENOTDIR));
    return {};
}

std::size_t remove_leftovers(const std::filesystem::path& dir) {
    std::size_t removed = regular_file::remove_parts(dir);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        // `is_regular_file` follows links, so links are ruled out separately. An entry whose type
        // can't be read is skipped, not counted.
        if (it->path().extension() != ".part" || it->is_symlink(kind) || !it->is_regular_file(kind)) continue;
        std::error_code gone;
        if (std::filesystem::remove(it->path(), gone)) ++removed;
    }
    return removed;
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                          const std::filesystem::path& data_folder) {
    if (auto room = db::room_for_file(path.parent_path(), bytes.size(), data_folder); !room) {
        return fail(room.error().error());
    }
    auto out = VT_TRY(begin(path));
    while (!bytes.empty()) {
        // A write may take only part of the bytes: if 4 of 10 go out, the loop continues with the
        // remaining 6. An interrupted call is simply repeated.
        const ssize_t n = ::write(out.fd(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return commit(out);
}

Result<Copied> copy_atomic(const std::filesystem::path& source, const std::filesystem::path& path, std::uint64_t limit,
                           const std::filesystem::path& data_folder) {
    // The source is the user's path: it may have become a pipe or a device since it was checked.
    auto opened = regular_file::open_read(source);
    if (!opened) return fail(open_error(source, opened.error()));
    const auto folder = path.parent_path();
    // The size it reports decides the room asked first; what it really brings is checked once copied.
    if (auto room = db::room_for_file(folder, std::min(opened->size_bytes(), limit), data_folder); !room) {
        return fail(room.error().error());
    }
    auto out = VT_TRY(begin(path));
    // Reads from the descriptor already opened and checked, so swapping the file at `source`
    // meanwhile changes nothing.
    auto copied = regular_file::copy_at_most(opened->fd(), out.fd(), limit);
    if (!copied) {
        if (copied.error().kind == regular_file::CopyError::Kind::too_long) return Copied::too_long;
        if (copied.error().kind == regular_file::CopyError::Kind::stalled) return fail(regular_file::stalled(source));
        return fail(io_error(copied.error().err));
    }
    // Asked again with the count really copied, since a source reporting 0 bytes may bring many;
    // it must precede the commit so a refusal keeps the old file.
    if (auto room = db::room_after_file(folder, *copied, data_folder); !room) return fail(room.error().error());
    VT_CHECK(commit(out));
    return Copied::whole;
}

}  // namespace vortell::knowledge::files
