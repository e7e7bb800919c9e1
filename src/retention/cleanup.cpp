#include "retention/cleanup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <unordered_set>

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

// Writes `text` over the existing file: truncated, never created (a file rotated away meanwhile
// is not brought back). The logger keeps appending to it afterwards.
bool rewrite(const fs::path& file, const std::string& text, std::string& why) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            why = std::strerror(errno);
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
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
    // The live file is read and rewritten while no line is written and no file rotated: a line
    // appended between the read and the rewrite would be lost, one rotation would put the old
    // text back into the new file. Nothing is logged until the outputs go on.
    log::while_outputs_held([&] {
        std::error_code ec;
        fs::directory_iterator it(logs_dir, ec);
        if (ec) return;
        for (const auto& entry : it) {
            const fs::path& file = entry.path();
            if (file.extension() != ".log" || !entry.is_regular_file(ec)) continue;
            std::ifstream in(file, std::ios::binary);
            if (!in) continue;
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (in.bad()) continue;

            std::string kept;
            kept.reserve(text.size());
            std::uint64_t dropped = 0;
            std::size_t start = 0;
            while (start < text.size()) {
                const std::size_t nl = text.find('\n', start);
                const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
                const std::string_view line(text.data() + start, end - start);
                if (names_deleted(line, wanted)) ++dropped;
                else kept += line;
                start = end;
            }
            if (dropped == 0) continue;
            std::string why;
            if (!rewrite(file, kept, why)) {
                failures.push_back(std::move(why));
                continue;
            }
            dropped_total += dropped;
        }
    });
    for (const auto& why : failures) logger().warn("retenție: jurnalul nu a putut fi curățat: {}", why);
    return dropped_total;
}

RemovedFiles after_delete(db::Db& db, const Folders& folders, const db::calls::Deleted& deleted,
                          const Progress& progress) {
    if (deleted.empty()) return {};
    const auto removed = remove_recordings(folders.recordings_dir, deleted, progress);
    (void)scrub_logs(folders.logs_dir, deleted.ids);
    if (auto r = db.reclaim_space(); !r) {
        logger().warn("ștergere: spațiul bazei nu a putut fi recuperat: {}", r.error().text());
    }
    return removed;
}

RemovedFiles sweep_orphan_recordings(db::Db& db, const fs::path& recordings_dir) {
    auto keep = db.with([](db::Conn& c) -> Result<std::unordered_set<std::string>> {
        std::unordered_set<std::string> names;
        auto st = VT_TRY(c.prepare("SELECT id, recording_path FROM calls"));
        while (VT_TRY(st.step())) {
            const auto row = st.row();
            names.insert(VT_TRY(row.text(0)) + ".wav");
            if (auto p = VT_TRY(row.opt_text(1))) names.insert(fs::path(*p).filename().string());
        }
        return names;
    });
    if (!keep) return {};

    RemovedFiles out;
    std::error_code ec;
    fs::directory_iterator it(recordings_dir, ec);
    if (ec) return out;
    for (const auto& entry : it) {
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
