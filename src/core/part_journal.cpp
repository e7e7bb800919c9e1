#include "core/part_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/regular_file.h"

namespace vortell::part_journal {
namespace fs = std::filesystem;
namespace {

struct Journal {
    std::mutex mu;
    std::optional<fs::path> path;     // GUARDED_BY(mu); none before `start`
    std::vector<std::string> parts;   // GUARDED_BY(mu)
};

Journal& journal() {
    static Journal j;
    return j;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes `parts` as the whole list: beside it first, flushed, then renamed over it, so a crash
// leaves the old list or the new one, never half of one.
// REQUIRES: the journal's mu is held.
bool save(const fs::path& path, const std::vector<std::string>& parts) {
    std::string bytes;
    for (const auto& p : parts) {
        bytes += p;
        bytes += '\0';
    }
    const fs::path next = path.string() + ".new";
    // Made anew, never opened where it is: a name of it left there (by a crash) may be a second
    // name of someone else's file, which must keep its bytes.
    (void)::unlink(next.c_str());
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written || ::rename(next.c_str(), path.c_str()) != 0) {
        (void)::unlink(next.c_str());
        return false;
    }
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return true;
}

// The list a stopped run left, or none when there is none or it is not one (too large, no
// entries ended, an entry that is no full path).
std::optional<std::vector<std::string>> load(const fs::path& path, bool& damaged) {
    damaged = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        damaged = errno != ENOENT;
        return std::nullopt;
    }
    struct stat st {};
    std::string bytes;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxBytes;
    if (ok) {
        // One byte past the bound is read, so a list that grew since the fstat is told too large.
        bytes.resize(kMaxBytes + 1);
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        ok = ok && got <= kMaxBytes;
    }
    ::close(fd);
    std::vector<std::string> parts;
    if (ok && !bytes.empty() && bytes.back() != '\0') ok = false;
    for (std::size_t at = 0; ok && at < bytes.size();) {
        const std::size_t end = bytes.find('\0', at);
        std::string entry = bytes.substr(at, end - at);
        at = end + 1;
        if (entry.empty() || entry.front() != '/' || parts.size() >= kMaxEntries) ok = false;
        parts.push_back(std::move(entry));
    }
    if (!ok) {
        damaged = true;
        return std::nullopt;
    }
    return parts;
}

}  // namespace

std::size_t start(const fs::path& path) {
    auto& j = journal();
    std::lock_guard lock(j.mu);
    j.path = path;
    j.parts.clear();
    bool damaged = false;
    std::size_t removed = 0;
    if (const auto parts = load(path, damaged)) {
        for (const auto& entry : *parts) {
            const fs::path part(entry);
            // Only what is still a part of ours: a name of the part pattern, a regular file in
            // itself (lstat: a link put there is left, and so is what it leads to).
            if (!regular_file::is_part_name(part.filename().string())) continue;
            struct stat st {};
            if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (::unlink(part.c_str()) == 0) ++removed;
        }
    } else if (damaged) {
        log::get("files").warn("fișiere: lista fișierelor începute este deteriorată sau prea mare; este ignorată");
    }
    if (damaged || removed > 0 || fs::exists(path)) (void)save(path, j.parts);
    return removed;
}

bool remember(const fs::path& part) {
    auto& j = journal();
    std::lock_guard lock(j.mu);
    if (!j.path || j.parts.size() >= kMaxEntries || !part.is_absolute()) return false;
    j.parts.push_back(part.string());
    if (save(*j.path, j.parts)) return true;
    j.parts.pop_back();
    return false;
}

void forget(const fs::path& part) {
    auto& j = journal();
    std::lock_guard lock(j.mu);
    const auto it = std::find(j.parts.begin(), j.parts.end(), part.string());
    if (it == j.parts.end()) return;
    j.parts.erase(it);
    if (j.path) (void)save(*j.path, j.parts);
}

void test_stop() {
    auto& j = journal();
    std::lock_guard lock(j.mu);
    j.path.reset();
    j.parts.clear();
}

}  // namespace vortell::part_journal
