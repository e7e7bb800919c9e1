#include "retention/backups.h"

#include <sys/stat.h>

#include "core/utf8.h"
#include "retention/log_impl.h"

namespace vortell::retention {

namespace fs = std::filesystem;

namespace {

bool backup_name(const fs::path& p) {
    const std::string name = p.filename().string();
    // Bytes that are not UTF-8 do not change the "backup-" prefix test.
    return name.size() >= 7 && name.starts_with("backup-");
}

// A link is unlinked, never followed; a folder goes with everything in it.
std::error_code remove_entry(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec) return ec;
    if (fs::is_symlink(st)) {
        fs::remove(p, ec);
        return ec;
    }
    fs::remove_all(p, ec);
    return ec;
}

}  // namespace

std::vector<fs::path> backup_dirs(const fs::path& data_dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(data_dir, ec);
    if (ec) return out;
    for (const auto& e : it) {
        if (!backup_name(e.path())) continue;
        std::error_code sec;
        if (fs::is_directory(e.path(), sec)) out.push_back(e.path());
    }
    return out;
}

std::uint64_t dir_size(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    for (const auto& e : it) {
        std::error_code sec;
        const auto st = fs::symlink_status(e.path(), sec);
        if (sec) continue;
        if (fs::is_directory(st)) {
            total += dir_size(e.path());
        } else if (fs::is_symlink(st)) {
            const auto target = fs::read_symlink(e.path(), sec);
            if (!sec) total += target.native().size();
        } else {
            const auto n = fs::file_size(e.path(), sec);
            if (!sec) total += n;
        }
    }
    return total;
}

BackupsSummary backups_info(const fs::path& data_dir) {
    BackupsSummary s;
    for (const auto& d : backup_dirs(data_dir)) {
        ++s.count;
        std::error_code ec;
        // A link to a folder counts only itself: its target is not ours.
        if (fs::is_symlink(fs::symlink_status(d, ec))) continue;
        s.bytes += dir_size(d);
    }
    return s;
}

Result<std::uint32_t> delete_backups(const fs::path& data_dir) {
    std::uint32_t n = 0;
    for (const auto& d : backup_dirs(data_dir)) {
        if (auto ec = remove_entry(d)) return fail(AppError::io(ec.message()));
        ++n;
    }
    return n;
}

std::uint32_t remove_old_backups(const fs::path& data_dir, fs::file_time_type now, std::chrono::hours max_age) {
    std::uint32_t n = 0;
    for (const auto& d : backup_dirs(data_dir)) {
        std::error_code ec;
        // The link's own time for a link: its target's age is not the copy's.
        struct stat st {};
        if (::lstat(d.c_str(), &st) != 0) continue;
        const auto changed = fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(st.st_mtime));
        if (now - changed < max_age) continue;
        if (auto err = remove_entry(d)) {
            logger().warn("retenție: copia de siguranță {} nu a putut fi ștearsă: {}", d.filename().string(), err.message());
            continue;
        }
        ++n;
    }
    return n;
}

}  // namespace vortell::retention
