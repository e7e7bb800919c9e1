// The update state machine: the one record the user interface sees (`UpdateStatus`), the
// transitions that change it, and what each transition asks to run next.
//
//   idle -> checking -> available -> downloading -> ready -> waiting_for_calls -> installing
//                    -> up_to_date                                    (restart)
//   any user-visible failure -> error;   "disabled" when the build has no updater, for ever
//
// A plain value type: no lock, no clock, no I/O. `Updates` (updates.h) keeps it behind a mutex and
// runs one transition at a time; callers pass the time in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/phrase.h"

namespace vortell::update {

enum class UpdatePhase {
    disabled,
    idle,
    checking,
    up_to_date,
    available,
    downloading,
    ready,
    waiting_for_calls,
    installing,
    error,
};

std::string_view phase_name(UpdatePhase p);

struct UpdateInfo {
    std::string version;
    std::optional<std::string> notes;  // none when the feed has none or only white space
    std::optional<std::string> date;   // the feed's "pub_date", unchanged

    bool operator==(const UpdateInfo&) const = default;
};

struct UpdateStatus {
    std::string current_version;
    UpdatePhase phase = UpdatePhase::idle;
    std::optional<UpdateInfo> update;
    std::optional<std::uint8_t> progress;  // 0..100
    bool install_requested = false;
    bool self_install = false;
    std::string download_page;
    std::uint32_t active_calls = 0;
    // Why the last step failed, in the UI language of the moment the status is read.
    std::optional<std::string> error;
    std::optional<std::int64_t> checked_at;  // [ms since the Unix epoch]

    // The JSON members in their fixed order.
    nlohmann::ordered_json to_json() const;
};

enum class Next { nothing, download, install };

// The end of a check: a release, nothing newer, or a failure with its user message.
struct CheckResult {
    enum class Kind { none_newer, found, failed } kind = Kind::none_newer;
    std::optional<UpdateInfo> release;  // with `found`
    i18n::Phrase message;               // with `failed`
};

class Machine {
public:
    Machine(std::string current_version, bool enabled, bool self_install, std::string download_page);

    // The status with its error written in the current UI language.
    UpdateStatus status() const;
    bool downloaded() const { return downloaded_; }

    // The transitions. Each changes the machine only from the phases it names (a check starts
    // from idle, up_to_date, available or error; an install request needs `self_install` and a
    // known update; progress and the ends of a download and an install need their own phase;
    // `later` does nothing while installing; "disabled" never changes) and is otherwise a no-op.
    bool check_started();
    Next check_finished(const CheckResult& result, bool report, std::int64_t now_ms);
    Next install_requested();
    void download_started();
    // True when `progress` changed.
    bool download_progress(std::uint64_t done, std::optional<std::uint64_t> total);
    // `error`: none on success, else the user message.
    Next download_finished(const std::optional<i18n::Phrase>& error);
    // True when the phase or the count changed.
    bool calls_in_progress(std::uint32_t n);
    void install_began();
    void install_failed(i18n::Phrase message);
    void later();
    // A check replaced the pending release: its package must be downloaded again.
    void forget_download() { downloaded_ = false; }

private:
    UpdateStatus s_;  // its `error` unset: `error_` is the error
    // Kept as what happened and not as a sentence: a window that reads the status again after a
    // language switch gets it in the new language.
    std::optional<i18n::Phrase> error_;
    bool downloaded_ = false;
    UpdatePhase phase_before_check_ = UpdatePhase::idle;
};

}  // namespace vortell::update
