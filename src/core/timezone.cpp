/*
 * Works out which IANA zone the application uses and converts instants into it. effective takes
 * the stored setting and the computer's zone name, and resolve tries them in that order against
 * the database, ending in UTC. system_from finds the computer's name from TZ, the localtime link
 * or the timezone file, without checking it, so that resolve and info do the checking. The setting
 * is the only state shared here and has its own lock; results are not cached, so each call reads
 * the system again.
 */
#include "core/timezone.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/log.h"
#include "core/util.h"

namespace vortell::timezone {
namespace {

std::shared_mutex g_setting_mutex;
std::string g_setting;  // GUARDED_BY(g_setting_mutex); trimmed; empty counts as "auto"

template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
    // Looked up at the first warning and kept as a reference, so the logger must outlive every
    // later call.
    static spdlog::logger& logger = log::get("core.timezone");
    logger.warn(fmt::format(format, std::forward<Args>(args)...));
}

// The zone of an exact database name, or null. "localtime" is the system's link to
// /etc/localtime, not a zone of the IANA database. A database that cannot be read knows no zone.
const date::time_zone* find_zone(std::string_view name) {
    if (name.empty() || name == "localtime") return nullptr;
    try {
        const auto& db = date::get_tzdb();
        // The binary search relies on the database keeping its zones sorted by name. lower_bound
        // gives the first name not below the wanted one, which may be a different zone, hence the
        // equality test after it.
        auto it = std::lower_bound(db.zones.begin(), db.zones.end(), name,
                                   [](const date::time_zone& z, std::string_view n) {
                                       return std::string_view(z.name()) < n;
                                   });
        if (it != db.zones.end() && it->name() == name) return &*it;
    } catch (const std::exception&) {
    }
    return nullptr;
}

Effective utc(TzSource source) {
    // When the database cannot be read the pointer is null, but the name is still "UTC" and
    // offset_min answers 0, so the result stays usable.
    return Effective{"UTC", source, find_zone("UTC")};
}

// The zone name inside a path to a compiled zone file ("/usr/share/zoneinfo/Europe/Rome" gives
// "Europe/Rome"; the posix/ and right/ variants give the plain name), or nothing.
std::optional<std::string> name_under_zoneinfo(std::string_view path) {
    constexpr std::string_view kMarker = "zoneinfo/";
    // The last occurrence counts, so a path that holds the marker twice gives only what follows
    // the second one.
    const auto at = path.rfind(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    // The marker has to be a whole folder name: "/data/myzoneinfo/Europe/Rome" is refused, because
    // the byte before "zoneinfo/" is not a slash.
    if (at != 0 && path[at - 1] != '/') return std::nullopt;
    std::string_view rest = path.substr(at + kMarker.size());
    for (std::string_view variant : {std::string_view("posix/"), std::string_view("right/")}) {
        if (rest.starts_with(variant)) rest.remove_prefix(variant.size());
    }
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

// Follows a chain of symbolic links (at most a few hops) until one points under a zoneinfo
// folder. Sets `reason` when it gives nothing.
std::optional<std::string> zone_of_link(const std::filesystem::path& start, std::string& reason) {
    namespace fs = std::filesystem;
    fs::path p = start;
    // The limit ends a loop of links that point at each other; after eight links the search gives
    // up with a reason.
    for (int hop = 0; hop < 8; ++hop) {
        std::error_code ec;
        // symlink_status looks at the link itself. A status that follows links would describe the
        // final file and hide the targets whose paths carry the zone name.
        const fs::file_status st = fs::symlink_status(p, ec);
        if (ec || !fs::is_symlink(st)) {
            if (ec) reason = fmt::format("{}: {}", p.string(), ec.message());
            else if (!fs::exists(st)) reason = fmt::format("{} nu există", p.string());
            else reason = fmt::format("{} nu e o legătură spre zoneinfo", p.string());
            return std::nullopt;
        }
        fs::path target = fs::read_symlink(p, ec);
        if (ec) {
            reason = fmt::format("{}: {}", p.string(), ec.message());
            return std::nullopt;
        }
        // The target is tested before it is followed, so the first path under a zoneinfo folder
        // gives the name, even if that entry is itself a link to another zone.
        if (auto name = name_under_zoneinfo(target.generic_string())) return name;
        // A relative target counts from the folder of the link, not from the working directory:
        // "../usr/x" read from "/etc/localtime" becomes "/etc/../usr/x".
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    reason = fmt::format("{}: prea multe legături", start.string());
    return std::nullopt;
}

}  // namespace

std::int32_t Effective::offset_min(std::int64_t at_ms) const {
    if (zone == nullptr) return 0;
    const date::sys_time<std::chrono::milliseconds> t{std::chrono::milliseconds(at_ms)};
    try {
        const auto info = zone->get_info(t);
        // The database gives seconds and the division drops any part of a minute: an old local
        // offset of 6264 s becomes 104 minutes.
        return static_cast<std::int32_t>(info.offset.count() / 60);
    } catch (const std::exception&) {
        return 0;
    }
}

date::local_time<std::chrono::milliseconds> Effective::to_local(std::int64_t at_ms) const {
    const std::chrono::milliseconds since(at_ms);
    // Built on offset_min, so the wall clock agrees with text formatted from the same offset, and
    // equals UTC when there is no zone.
    return date::local_time<std::chrono::milliseconds>(since +
                                                       std::chrono::minutes(offset_min(at_ms)));
}

void set_setting(std::string_view value) {
    // Trimming and allocating happen before the lock is taken, which leaves only a move inside it.
    std::string trimmed(util::trim(value));
    std::unique_lock lock(g_setting_mutex);
    g_setting = std::move(trimmed);
}

std::string setting() {
    std::shared_lock lock(g_setting_mutex);
    return g_setting;
}

std::optional<std::string> system_from(const SystemSources& sources) {
    // Collects why each source gave nothing. The reasons reach the log only if all the sources
    // fail, so a normal fall from one source to the next is silent.
    std::vector<std::string> reasons;

    if (sources.tz_env) {
        std::string_view tz = util::trim(*sources.tz_env);
        if (tz.starts_with(':')) tz.remove_prefix(1);
        tz = util::trim(tz);
        if (!tz.empty()) {
            // Any value that is not an absolute path is returned as it stands. A TZ rule such as
            // "EET-2EEST" thus ends the search here, and the later sources are not asked.
            if (!tz.starts_with('/')) return std::string(tz);
            if (auto name = name_under_zoneinfo(tz)) return name;
            // A path elsewhere (TZ=:/etc/localtime is common): the link it names may lead there.
            std::string reason;
            if (auto name = zone_of_link(std::filesystem::path(tz), reason)) return name;
            reasons.push_back(fmt::format("TZ={}: {}", tz, reason));
        }
    }

    std::string reason;
    if (auto name = zone_of_link(sources.localtime, reason)) return name;
    reasons.push_back(std::move(reason));

    std::ifstream file(sources.timezone_file);
    if (file) {
        std::string line;
        std::getline(file, line);
        const std::string_view name = util::trim(line);
        // A blank first line counts as no name, even if later lines hold text.
        if (!name.empty()) return std::string(name);
        reasons.push_back(fmt::format("{} e gol", sources.timezone_file.string()));
    } else {
        reasons.push_back(fmt::format("{} nu poate fi citit", sources.timezone_file.string()));
    }

    std::string joined;
    for (const auto& r : reasons) {
        if (!joined.empty()) joined += "; ";
        joined += r;
    }
    warn("fus orar: nu am putut citi fusul calculatorului: {}", joined);
    return std::nullopt;
}

std::optional<std::string> system() {
    SystemSources sources;
    if (const char* tz = std::getenv("TZ")) sources.tz_env = std::string(tz);
    return system_from(sources);
}

Effective resolve(std::string_view setting_value, const std::optional<std::string>& system_zone) {
    const std::string_view s = util::trim(setting_value);
    if (!s.empty() && s != "auto") {
        // The name is taken from the database entry, and find_zone matches exactly: "europe/rome"
        // is unknown and falls through to the computer's zone with a warning.
        if (const auto* z = find_zone(s)) return Effective{z->name(), TzSource::chosen, z};
        warn("fus orar: setarea „{}” nu e un fus IANA cunoscut; se folosește fusul calculatorului",
             s);
    }
    if (system_zone) {
        const std::string_view m = util::trim(*system_zone);
        if (const auto* z = find_zone(m)) return Effective{z->name(), TzSource::automatic, z};
        warn("fus orar: fusul calculatorului „{}” nu e cunoscut; se folosește UTC", m);
        // An unknown computer zone and an absent one both end in UTC marked as fallback, so the
        // source tells this apart from a UTC that was chosen or found.
        return utc(TzSource::fallback);
    }
    warn("fus orar: fusul calculatorului nu a putut fi citit; se folosește UTC");
    return utc(TzSource::fallback);
}

Effective effective() {
    const std::string s = setting();  // copied; the lock is released before the system is asked
    return resolve(s, system());
}

bool is_zone(std::string_view name) { return find_zone(name) != nullptr; }

std::vector<std::string> zones() {
    static constexpr std::array<std::string_view, 10> kAreas = {
        "Africa", "America", "Antarctica", "Arctic",  "Asia",
        "Atlantic", "Australia", "Europe", "Indian", "Pacific"};
    std::vector<std::string> out;
    try {
        const auto& db = date::get_tzdb();
        out.reserve(db.zones.size() + 1);
        for (const auto& z : db.zones) {
            const std::string& name = z.name();
            const auto slash = name.find('/');
            // Names without a slash are passed over. For "America/Argentina/Salta" the first slash
            // decides, so the area is "America".
            if (slash == std::string::npos) continue;
            const std::string_view area(name.data(), slash);
            if (std::find(kAreas.begin(), kAreas.end(), area) != kAreas.end()) out.push_back(name);
        }
    } catch (const std::exception&) {
    }
    // "UTC" has no slash and cannot come from the loop. Adding it outside the try leaves one
    // selectable name even when the database cannot be read.
    out.emplace_back("UTC");
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

TimezoneInfo info() {
    const Effective eff = effective();
    TimezoneInfo out;
    if (auto sys = system()) {
        const std::string_view name = util::trim(*sys);
        // The same exact check as in resolve: a name the database does not know leaves the field
        // absent instead of showing a zone that is not in use.
        if (is_zone(name)) out.system = std::string(name);
    }
    out.effective = eff.name;
    out.source = eff.source;
    out.zones = zones();
    return out;
}

}  // namespace vortell::timezone
