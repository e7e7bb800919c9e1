// The logging facade: one spdlog logger per area, all writing to the same outputs.
//
//   static auto& L = log::get("db");
//   L.info("db: inițializată la {} (schema v{})", path, version);
//   L.warn("apel {}: apelant {}", id, log::Phone{from});   // the number is masked
//
// Loggers are named "vortell.<area>"; areas may be dotted ("engine.session"), and an area's level
// is the level set for the most specific of its prefixes ("engine.session", then "engine"), else
// the default. Levels: Info by default; "sip" at Warn (Debug when VORTELL_SIP_DEBUG is set, even
// empty, or the marker file given to `init` exists); VORTELL_LOG ("db=debug,sip=warn", a bare
// level sets the default) overrides those; `set_level` overrides everything.
//
// Outputs: standard output from the first use on, plus a rotating file "vortell.log" in the log
// folder once `init` ran. Lines are Romanian and begin with their area; they never carry a secret
// or an unmasked phone number. Safe from any thread; loggers live for the whole process.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/error.h"

namespace vortell::log {

using Level = spdlog::level::level_enum;

// The logger of `area`, created on first use.
spdlog::logger& get(std::string_view area);
// The same, for lines logged on the 20 ms call-audio path: they are formatted by the caller and
// written by a background thread, so the caller never waits for a file or the console. Up to 8,192
// lines wait; past that the oldest are dropped. Same outputs and levels as `get`; `flush` waits
// for them. Whichever of the two first asks for an area decides its kind.
spdlog::logger& get_async(std::string_view area);

struct InitOptions {
    std::filesystem::path log_dir;           // created (0700) when missing
    std::filesystem::path sip_debug_marker;  // empty: no marker
    std::size_t max_file_bytes = 5 * 1024 * 1024;
    std::size_t max_files = 5;  // rotated files kept besides the current one
};

// Adds (or moves) the log file and re-reads VORTELL_LOG, VORTELL_SIP_DEBUG and the marker. A log
// folder or file that cannot be made is an `io` error; standard output keeps working then.
Result<void> init(const InitOptions& options);
Result<void> init(const std::filesystem::path& log_dir,
                  const std::filesystem::path& sip_debug_marker = {});

// Sets the level of `area` ("" is the default of every area without a level of its own).
void set_level(std::string_view area, Level level);
// The level `area` logs at now.
Level level_of(std::string_view area);

// Applies a VORTELL_LOG-style list ("db=debug,sip=warn,info"), as `set_level` would. Entries that
// do not read as area=level or a level are skipped and returned.
std::vector<std::string> apply_levels(std::string_view list);

// "trace", "debug", "info", "warn"/"warning", "error", "critical", "off" (any letter case).
std::optional<Level> parse_level(std::string_view text);

// The path of the current log file; empty before `init`.
std::filesystem::path file_path();

void flush();

// Runs `work` while no line reaches the outputs and no log file is rotated: for swapping rewritten
// copies in place of the log files. When `work` returns true (it renamed a file over the current
// log file), the log file is then opened anew by its name, so the next lines go to the new one.
// Lines waiting for the background writer and lines still buffered are written out first; lines
// logged meanwhile (from any thread) wait and are written, whole and in order, once it returns,
// so `work` must be short (a rename, not a rewrite). `work` must not log (it would wait for
// itself).
void while_outputs_held(const std::function<bool()>& work);

// The longest time `while_outputs_held` has held the outputs so far (benchmarks).
std::chrono::nanoseconds test_longest_hold();

// A phone number that formats as its masked form (`util::mask_phone`).
struct Phone {
    std::string_view number;
};

// Back to the state of a fresh process (no file, levels from the environment). Tests only.
void test_reset();

// Keeps, while it lives, the last `keep` lines that `area` and the areas below it ("engine" takes
// "engine.session") write, formatted as the outputs have them ("... warning [vortell.db] text").
// It joins the outputs under their own lock, so other threads may log meanwhile: a logger's own
// sink list is not safe to change while it logs. Tests only.
class TestCapture {
public:
    explicit TestCapture(std::string_view area, std::size_t keep = 256);
    ~TestCapture();
    TestCapture(const TestCapture&) = delete;
    TestCapture& operator=(const TestCapture&) = delete;

    std::vector<std::string> lines() const;
    // How many of the kept lines hold `text`.
    std::size_t count(std::string_view text) const;
    bool has(std::string_view text) const { return count(text) > 0; }

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace vortell::log

template <>
struct fmt::formatter<vortell::log::Phone> : fmt::formatter<std::string_view> {
    auto format(const vortell::log::Phone& p, format_context& ctx) const -> decltype(ctx.out());
};
