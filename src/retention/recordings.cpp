#include "retention/recordings.h"

#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "retention/log_impl.h"

namespace vortell::retention {

namespace fs = std::filesystem;

spdlog::logger& logger() {
    static spdlog::logger& l = log::get("retention");
    return l;
}

namespace {

bool inside(const fs::path& folder, const fs::path& path) {
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (p == path.end() || *f != *p) return false;
    }
    return p != path.end();  // the folder itself is not inside
}

}  // namespace

RemovedFiles remove_recordings(const fs::path& recordings_dir, const db::calls::Deleted& deleted,
                               const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
    RemovedFiles out;
    if (deleted.empty()) return out;

    std::vector<fs::path> candidates;
    for (const auto& stored : deleted.recordings) {
        if (stored.empty()) continue;
        fs::path p(stored);
        candidates.push_back(p.is_absolute() ? p : recordings_dir / p);
    }
    for (const auto& id : deleted.ids) {
        if (db::calls::is_call_id(id)) candidates.push_back(recordings_dir / (id + ".wav"));
    }

    std::error_code ec;
    const fs::path root = fs::canonical(recordings_dir, ec);
    const bool have_root = !ec;
    if (!have_root) {
        logger().warn("retenție: dosarul înregistrărilor nu poate fi citit; nicio înregistrare ștearsă");
    }

    const auto total = static_cast<std::uint64_t>(candidates.size());
    std::unordered_set<std::string> seen;
    std::uint64_t handled = 0;
    for (const auto& candidate : candidates) {
        ++handled;
        if (have_root) {
            const fs::path real = fs::canonical(candidate, ec);
            if (!ec && seen.insert(real.string()).second) {
                if (!inside(root, real)) {
                    logger().warn("retenție: înregistrare în afara folderului de înregistrări, ignorată");
                } else if (!fs::is_regular_file(real, ec)) {
                    logger().warn("retenție: o înregistrare care nu este un fișier obișnuit a fost lăsată pe loc");
                } else {
                    const auto size = fs::file_size(real, ec);
                    const std::uint64_t bytes = ec ? 0 : size;
                    if (fs::remove(real, ec) && !ec) {
                        ++out.files;
                        out.bytes += bytes;
                    } else {
                        logger().warn("retenție: nu am putut șterge înregistrarea: {}", ec.message());
                    }
                }
            }
        }
        if (progress && (handled % 50 == 0 || handled == total)) progress(handled, total);
    }
    return out;
}

}  // namespace vortell::retention
