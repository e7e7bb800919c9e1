#include "retention/cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "core/regular_file.h"
#include "retention/log_impl.h"

namespace vortell::retention {

namespace fs = std::filesystem;

namespace {

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether one of the line's maximal runs of ASCII letters and digits is exactly a deleted id.
// Bytes outside ASCII (also those of invalid UTF-8) end a run like any other separator.
bool names_deleted(std::string_view line, const std::unordered_set<std::string_view>& ids) {
    std::size_t i = 0;
    while (i < line.size()) {
        if (!ascii_alnum(line[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < line.size() && ascii_alnum(line[end])) ++end;
        if (end - i == 8 && ids.contains(line.substr(i, 8))) return true;
        i = end;
    }
    return false;
}

bool write_all(int fd, std::string_view text, std::string& why) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            why = std::strerror(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes `text` over the existing file: truncated, never created (a file rotated away meanwhile
// is not brought back). The logger keeps appending to it afterwards. A file that shares its bytes
// with another name (a backup made of links) is never emptied through this one: a file of its own
// with `text` is renamed over the name (`replaced`; the logger must then open it anew), and the
// other name keeps what it had.
bool rewrite(const fs::path& file, const std::string& text, bool& replaced, std::string& why) {
    auto own = regular_file::open_own(file, O_WRONLY);
    if (!own && own.error() == regular_file::Own::shared) {
        auto written = regular_file::write_whole(file, text);
        if (!written) why = regular_file::error_of(file, written.error()).message;
        replaced = written.has_value();
        return replaced;
    }
    if (!own) {
        const bool gone = own.error() == regular_file::Own::missing;
        why = file.string() + (gone ? ": nu mai există" : ": nu e un fișier al jurnalului");
        return false;
    }
    if (::ftruncate(own->fd(), 0) != 0) {
        why = std::strerror(errno);
        return false;
    }
    const bool written = write_all(own->fd(), text, why);
    if (::close(own->release()) != 0 && written) {
        why = std::strerror(errno);
        return false;
    }
    return written;
}

// The file at `path` opened to be appended to, when it is still a file of its own name.
int open_append(const fs::path& path) {
    auto own = regular_file::open_own(path, O_WRONLY | O_APPEND);
    return own ? own->release() : -1;
}

// The file's data written to the disk before the swap: a rename over a file makes the file system
// write out the renamed file's pending data first (so that a crash cannot leave it empty), which
// would otherwise happen under the hold. Only the data: no journal commit, which would stall
// every other writer of the disk (the logger among them).
bool write_out(int fd) {
    return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0;
}

// The lines of `text` that name none of the ids; `dropped` counts the others.
std::string kept_lines(std::string_view text, const std::unordered_set<std::string_view>& ids,
                       std::uint64_t& dropped) {
    std::string kept;
    kept.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(start, end - start);
        if (names_deleted(line, ids)) ++dropped;
        else kept += line;
        start = end;
    }
    return kept;
}

bool read_range(int fd, std::uint64_t from, std::uint64_t to, std::string& out) {
    out.resize(to - from);
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(from + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One log file scrubbed aside: its kept lines, up to its last complete line when it was read, in
// a hidden file beside it, waiting to be swapped in.
struct Aside {
    fs::path file;
    fs::path aside;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t covered = 0;  // bytes of `file` the aside stands for
    std::uint64_t dropped = 0;
    int replaced = -1;  // the file swapped out, held open until the outputs go on

    Aside() = default;
    Aside(Aside&& o) noexcept { *this = std::move(o); }
    Aside& operator=(Aside&& o) noexcept {
        if (this != &o) {
            if (replaced >= 0) ::close(replaced);
            file = std::move(o.file);
            aside = std::move(o.aside);
            dev = o.dev;
            ino = o.ino;
            covered = o.covered;
            dropped = o.dropped;
            replaced = std::exchange(o.replaced, -1);
        }
        return *this;
    }
    ~Aside() {
        if (replaced >= 0) ::close(replaced);
    }
};

fs::path aside_path(const fs::path& file) {
    fs::path p = file;
    p.replace_filename("." + file.filename().string() + ".scrub");
    return p;
}

// Reads `file` and writes its kept lines aside. None when nothing in it names an id (or it cannot
// be read); a failure to write is told in `why`.
std::optional<Aside> prepare(const fs::path& file, const std::unordered_set<std::string_view>& ids, std::string& why) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string text;
    const bool read = ::fstat(fd, &st) == 0 && read_range(fd, 0, static_cast<std::uint64_t>(st.st_size), text);
    ::close(fd);
    if (!read) return std::nullopt;
    // A last line without its line feed may still be being written: it is left to the swap.
    const std::size_t last_nl = text.rfind('\n');
    const std::size_t covered = last_nl == std::string::npos ? 0 : last_nl + 1;
    Aside a;
    a.file = file;
    a.aside = aside_path(file);
    a.dev = st.st_dev;
    a.ino = st.st_ino;
    a.covered = covered;
    const std::string kept = kept_lines(std::string_view(text).substr(0, covered), ids, a.dropped);
    if (a.dropped == 0 && !names_deleted(std::string_view(text).substr(covered), ids)) return std::nullopt;
    // Made anew: what a scrub the application did not finish left at the name goes first.
    auto made = regular_file::create_own(a.aside);
    if (!made) {
        why = std::strerror(made.error());
        return std::nullopt;
    }
    const int out = made->release();
    const bool written = write_all(out, kept, why) && write_out(out);
    if (::close(out) != 0 || !written) {
        if (why.empty()) why = std::strerror(errno);
        ::unlink(a.aside.c_str());
        return std::nullopt;
    }
    return a;
}

// Brings the aside up to the file's last complete line, outside the hold, so that the swap has
// only the last moment's lines to add. False when the file is no longer the one read (the swap
// then finds out why) or the aside cannot be written.
bool catch_up(Aside& a, const std::unordered_set<std::string_view>& ids, std::string& why) {
    const int in = ::open(a.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    std::string tail;
    const bool same = ::fstat(in, &st) == 0 && st.st_dev == a.dev && st.st_ino == a.ino &&
                      static_cast<std::uint64_t>(st.st_size) >= a.covered;
    const bool read = same && read_range(in, a.covered, static_cast<std::uint64_t>(st.st_size), tail);
    ::close(in);
    if (!read) return false;
    const std::size_t last_nl = tail.rfind('\n');
    if (last_nl == std::string::npos) return true;
    tail.resize(last_nl + 1);
    const int out = open_append(a.aside);
    const bool written = out >= 0 && write_all(out, kept_lines(tail, ids, a.dropped), why) && write_out(out);
    if (out >= 0) ::close(out);
    if (!written) {
        if (why.empty()) why = std::strerror(errno);
        return false;
    }
    a.covered += tail.size();
    return true;
}

enum class Swapped { done, changed, failed };

// Under the held outputs: the aside is renamed over the file, then what was logged since the
// catch-up goes through the same filter onto it (in this order: a rename over a file makes the
// file system write out the renamed file's pending data first, and the aside has none). `changed`
// when the file is no longer the one read (rotated away, or cut): the aside is dropped and the
// file must be read again.
// `renamed_current` tells whether the file renamed over was the logger's current file (which must
// then be opened anew).
Swapped swap_in(Aside& a, const std::unordered_set<std::string_view>& ids, const fs::path& current,
                bool& renamed_current, std::string& why) {
    // The file swapped out stays open until the outputs go on: freeing its blocks waits for that.
    a.replaced = ::open(a.file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (a.replaced < 0 || ::fstat(a.replaced, &st) != 0 || st.st_dev != a.dev || st.st_ino != a.ino ||
        static_cast<std::uint64_t>(st.st_size) < a.covered) {
        ::unlink(a.aside.c_str());
        return Swapped::changed;
    }
    struct stat cur {};
    const bool is_current = !current.empty() && ::stat(current.c_str(), &cur) == 0 && cur.st_dev == st.st_dev &&
                            cur.st_ino == st.st_ino;
    std::string tail;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > a.covered && !read_range(a.replaced, a.covered, size, tail)) {
        why = std::strerror(errno);
        ::unlink(a.aside.c_str());
        return Swapped::failed;
    }
    if (::rename(a.aside.c_str(), a.file.c_str()) != 0) {
        why = std::strerror(errno);
        ::unlink(a.aside.c_str());
        return Swapped::failed;
    }
    renamed_current = is_current;
    if (tail.empty()) return Swapped::done;
    // Swapped in already: a tail that cannot be added is lost with its file's failure told.
    const int out = open_append(a.file);
    const bool written = out >= 0 && write_all(out, kept_lines(tail, ids, a.dropped), why);
    if (out >= 0) ::close(out);
    if (!written) {
        if (why.empty()) why = std::strerror(errno);
        return Swapped::failed;
    }
    return Swapped::done;
}

// The "*.log" files directly in the folder.
std::vector<fs::path> log_files(const fs::path& logs_dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(logs_dir, ec);
    if (ec) return out;
    for (const auto& entry : it) {
        if (entry.path().extension() == ".log" && entry.is_regular_file(ec)) out.push_back(entry.path());
    }
    return out;
}

}  // namespace

std::uint64_t scrub_logs(const fs::path& logs_dir, const std::vector<std::string>& ids) {
    if (ids.empty()) return 0;
    std::unordered_set<std::string_view> wanted;
    for (const auto& id : ids) {
        if (id.size() == 8) wanted.insert(id);
    }
    if (wanted.empty()) return 0;

    std::uint64_t dropped_total = 0;
    std::vector<std::string> failures;
    std::vector<fs::path> todo = log_files(logs_dir);
    // Each file is read and rewritten aside while the logger goes on; only the swap holds the
    // outputs (no line is written and no file rotated meanwhile, so none is lost or doubled). A
    // file rotated between the two is read again; one still moving after a few rounds is
    // rewritten in place under the hold.
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds && !todo.empty(); ++round) {
        std::vector<Aside> ready;
        for (const auto& file : todo) {
            std::string why;
            if (auto a = prepare(file, wanted, why)) ready.push_back(std::move(*a));
            else if (!why.empty()) failures.push_back(std::move(why));
        }
        todo.clear();
        if (ready.empty()) break;
        // What was logged while the files were read and written goes on the asides now; a file
        // that cannot be caught up is left to the swap, which sees what happened to it.
        for (auto& a : ready) {
            std::string why;
            if (!catch_up(a, wanted, why) && !why.empty()) failures.push_back(std::move(why));
        }
        // One file per hold: a line waits for one rename at most.
        const fs::path current = log::file_path();
        for (auto& a : ready) {
            Swapped swapped = Swapped::failed;
            std::string why;
            log::while_outputs_held([&] {
                bool renamed_current = false;
                swapped = swap_in(a, wanted, current, renamed_current, why);
                return renamed_current;
            });
            switch (swapped) {
                case Swapped::done: dropped_total += a.dropped; break;
                case Swapped::changed: todo.push_back(a.file); break;
                case Swapped::failed: failures.push_back(std::move(why)); break;
            }
        }
    }
    if (!todo.empty()) {
        // Asked before the hold, which keeps the logger's own lock.
        const fs::path current = log::file_path();
        log::while_outputs_held([&] {
            bool replaced_current = false;
            for (const auto& file : todo) {
                std::ifstream in(file, std::ios::binary);
                if (!in) continue;
                const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (in.bad()) continue;
                std::uint64_t dropped = 0;
                const std::string kept = kept_lines(text, wanted, dropped);
                if (dropped == 0) continue;
                std::string why;
                bool replaced = false;
                if (!rewrite(file, kept, replaced, why)) {
                    failures.push_back(std::move(why));
                    continue;
                }
                std::error_code same;
                if (replaced && !current.empty() && fs::equivalent(current, file, same)) replaced_current = true;
                dropped_total += dropped;
            }
            return replaced_current;
        });
    }
    for (const auto& why : failures) logger().warn("retenție: jurnalul nu a putut fi curățat: {}", why);
    return dropped_total;
}

StepFiles::StepFiles(fs::path recordings_dir, Progress progress)
    : recordings_dir_(std::move(recordings_dir)), progress_(std::move(progress)) {}

void StepFiles::operator()(const db::calls::StepMade& step) {
    total_ = step.files;
    const std::uint64_t before = done_;
    std::uint64_t handled = 0;
    auto told = [&](std::uint64_t done, std::uint64_t) {
        handled = done;
        if (!progress_) return;
        const std::uint64_t at = std::min(before + done, total_);
        told_end_ = at == total_;
        progress_(at, total_);
    };
    const auto removed = remove_recordings(recordings_dir_, step.deleted, told);
    done_ = before + handled;
    removed_.files += removed.files;
    removed_.bytes += removed.bytes;
}

void StepFiles::finish() {
    // Calls deleted meanwhile by another deletion were chosen, but no step handled their files.
    if (progress_ && total_ > 0 && !told_end_) progress_(total_, total_);
    told_end_ = true;
}

void after_delete(db::Db& db, const Folders& folders, const db::calls::Deleted& deleted) {
    if (deleted.empty()) return;
    (void)scrub_logs(folders.logs_dir, deleted.ids);
    if (auto r = db.reclaim_space(); !r) {
        logger().warn("ștergere: spațiul bazei nu a putut fi recuperat: {}", r.error().text());
    }
}

RemovedFiles sweep_orphan_recordings(db::Db& db, const fs::path& recordings_dir) {
    // The files first: one a call makes after this is named by a row stored before it.
    std::vector<fs::directory_entry> files;
    {
        std::error_code ec;
        for (fs::directory_iterator it(recordings_dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (!regular_file::is_part_name(it->path().filename().string())) files.push_back(*it);
        }
    }
    if (files.empty()) return {};
    auto keep = db.with([](db::Conn& c) -> Result<std::unordered_set<std::string>> {
        std::unordered_set<std::string> names;
        auto st = VT_TRY(c.prepare("SELECT id, recording_path FROM calls"));
        while (VT_TRY(st.step())) {
            const auto row = st.row();
            // A value a database tool stored as a BLOB still names its file by its bytes (a
            // recording is never taken for an orphan), and one of another type names none; a
            // typed read of either would fail the sweep and leave every orphan in place.
            auto bytes = [&](int i) -> std::optional<std::string> {
                const auto kind = row.storage(i);
                if (kind != db::StorageClass::text && kind != db::StorageClass::blob) return std::nullopt;
                auto b = row.blob(i);
                if (!b) return std::nullopt;
                return std::string(b->begin(), b->end());
            };
            if (auto id = bytes(0)) names.insert(*id + ".wav");
            if (auto p = bytes(1)) names.insert(fs::path(*p).filename().string());
        }
        return names;
    });
    if (!keep) return {};

    RemovedFiles out;
    std::error_code ec;
    for (const auto& entry : files) {
        const fs::path& file = entry.path();
        if (keep->contains(file.filename().string())) continue;
        // symlink_status: a link is left alone, whatever it points at.
        const auto status = entry.symlink_status(ec);
        if (ec || !fs::is_regular_file(status)) continue;
        const auto size = entry.file_size(ec);
        const std::uint64_t bytes = ec ? 0 : size;
        if (fs::remove(file, ec) && !ec) {
            ++out.files;
            out.bytes += bytes;
        }
    }
    return out;
}

}  // namespace vortell::retention
