/*
 * Turns stored recording paths and call ids into candidate files and judges each against the
 * canonical recordings folder. From there it either deletes the files that pass or, for a preview,
 * only adds up what they hold. Both ways build candidates with the same helpers and take the same
 * verdict, so they select by one set of rules. Canonical paths already met are kept in a set, so
 * two names for one file count once. A failure on one file does not stop the loop.
 */
#include "retention/recordings.h"

#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "retention/log_impl.h"

namespace vortell::retention {

namespace fs = std::filesystem;

// The reference is bound on the first call, once even when threads race for it; the retention pass
// logs through it too.
spdlog::logger& logger() {
    static spdlog::logger& l = log::get("retention");
    return l;
}

namespace {

// Compares whole path components, so "/data/rec" does not contain "/data/recordings/a.wav", as a
// test on the text's beginning would say. Links and ".." are not resolved here, so both paths must
// already be canonical.
bool inside(const fs::path& folder, const fs::path& path) {
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (p == path.end() || *f != *p) return false;
    }
    return p != path.end();  // the folder itself is not inside
}

// A stored recording path as a file path: a relative one is taken inside the folder.
fs::path stored_file(const fs::path& recordings_dir, const std::string& stored) {
    fs::path p(stored);
    // An absolute path is kept even when it points elsewhere, and "../x.wav" is joined as it
    // stands: `judge` is what turns such paths down.
    return p.is_absolute() ? p : recordings_dir / p;
}

// The default recording of a call, for ids of the call-id form only.
std::optional<fs::path> default_file(const fs::path& recordings_dir, const std::string& id) {
    if (!db::calls::is_call_id(id)) return std::nullopt;
    return recordings_dir / (id + ".wav");
}

// Only `removable` lets a file be deleted. `gone` is passed over silently, while the deletion
// warns about the other two.
enum class Verdict { removable, gone, outside, not_regular };

// What the deletion makes of one candidate: only a regular file whose canonical path lies inside
// the canonical folder `root` is removed. `real` is its canonical path when it exists.
Verdict judge(const fs::path& root, const fs::path& candidate, fs::path& real) {
    std::error_code ec;
    // Resolves links and "..", so a link inside the folder is judged by its target. It needs an
    // existing file, hence a path that cannot be resolved for whatever reason counts as gone.
    real = fs::canonical(candidate, ec);
    if (ec) return Verdict::gone;
    if (!inside(root, real)) return Verdict::outside;
    if (!fs::is_regular_file(real, ec)) return Verdict::not_regular;
    return Verdict::removable;
}

}  // namespace

RemovedFiles remove_recordings(const fs::path& recordings_dir, const db::calls::Deleted& deleted,
                               const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
    RemovedFiles out;
    if (deleted.empty()) return out;

    std::vector<fs::path> candidates;
    for (const auto& stored : deleted.recordings) {
        if (!stored.empty()) candidates.push_back(stored_file(recordings_dir, stored));
    }
    for (const auto& id : deleted.ids) {
        if (auto p = default_file(recordings_dir, id)) candidates.push_back(std::move(*p));
    }

    std::error_code ec;
    const fs::path root = fs::canonical(recordings_dir, ec);
    // Kept apart because `ec` is reused for each file below.
    const bool have_root = !ec;
    if (!have_root) {
        logger().warn("retenție: dosarul înregistrărilor nu poate fi citit; nicio înregistrare ștearsă");
    }

    const auto total = static_cast<std::uint64_t>(candidates.size());
    std::unordered_set<std::string> seen;
    std::uint64_t handled = 0;
    for (const auto& candidate : candidates) {
        ++handled;
        fs::path real;
        // Without a readable folder nothing is touched, yet progress still runs to the total.
        const Verdict verdict = have_root ? judge(root, candidate, real) : Verdict::gone;
        // A call's stored path is often its default file as well; the second mention is skipped,
        // which also avoids a repeated warning.
        if (verdict != Verdict::gone && seen.insert(real.string()).second) {
            if (verdict == Verdict::outside) {
                logger().warn("retenție: înregistrare în afara folderului de înregistrări, ignorată");
            } else if (verdict == Verdict::not_regular) {
                logger().warn("retenție: o înregistrare care nu este un fișier obișnuit a fost lăsată pe loc");
            } else {
                // The size has to be read before the file goes; if that fails, the file is still
                // removed and adds 0 bytes.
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
        // With 120 candidates this reports at 50, 100 and 120.
        if (progress && (handled % 50 == 0 || handled == total)) progress(handled, total);
    }
    return out;
}

FoundRecordings find_recordings(const fs::path& recordings_dir, const std::vector<CallRecording>& calls) {
    FoundRecordings out;
    std::error_code ec;
    const fs::path root = fs::canonical(recordings_dir, ec);
    if (ec) return out;  // the deletion would remove nothing either
    std::unordered_set<std::string> seen;
    for (const auto& [id, stored] : calls) {
        std::vector<fs::path> candidates;
        if (stored && !stored->empty()) candidates.push_back(stored_file(recordings_dir, *stored));
        if (auto p = default_file(recordings_dir, id)) candidates.push_back(std::move(*p));
        bool has_file = false;
        for (const auto& candidate : candidates) {
            fs::path real;
            if (judge(root, candidate, real) != Verdict::removable) continue;
            // Set before the duplicate check: two calls sharing one file of 1000 bytes give 2
            // calls but 1000 bytes.
            has_file = true;
            if (!seen.insert(real.string()).second) continue;  // counted with an earlier call
            const auto size = fs::file_size(real, ec);
            if (!ec) out.bytes += size;
        }
        if (has_file) ++out.calls;
    }
    return out;
}

}  // namespace vortell::retention
