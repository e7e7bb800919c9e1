/*
 * Holds the updater's whole visible state as one value and moves it from phase to phase. A
 * transition looks at the current phase, changes the record and answers with whether anything
 * changed or with the next job; it starts no job itself, so the caller must act on the answer.
 * Checks, downloads and installs each come in as a start and an end. The install_requested flag
 * links them: while it is set, a finished download goes straight on to the install.
 */
#include "update/machine.h"

namespace vortell::update {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// phase added without a name. The return after it serves a value outside the enumeration.
std::string_view phase_name(UpdatePhase p) {
    switch (p) {
        case UpdatePhase::disabled: return "disabled";
        case UpdatePhase::idle: return "idle";
        case UpdatePhase::checking: return "checking";
        case UpdatePhase::up_to_date: return "up_to_date";
        case UpdatePhase::available: return "available";
        case UpdatePhase::downloading: return "downloading";
        case UpdatePhase::ready: return "ready";
        case UpdatePhase::waiting_for_calls: return "waiting_for_calls";
        case UpdatePhase::installing: return "installing";
        case UpdatePhase::error: return "error";
    }
    return "error";
}

// Absent values are written as null rather than left out, so a reader finds the same members in
// each phase.
nlohmann::ordered_json UpdateStatus::to_json() const {
    nlohmann::ordered_json j;
    j["current_version"] = current_version;
    j["phase"] = phase_name(phase);
    if (update) {
        nlohmann::ordered_json u;
        u["version"] = update->version;
        u["notes"] = update->notes ? nlohmann::ordered_json(*update->notes) : nlohmann::ordered_json(nullptr);
        u["date"] = update->date ? nlohmann::ordered_json(*update->date) : nlohmann::ordered_json(nullptr);
        j["update"] = std::move(u);
    } else {
        j["update"] = nullptr;
    }
    j["progress"] = progress ? nlohmann::ordered_json(*progress) : nlohmann::ordered_json(nullptr);
    j["install_requested"] = install_requested;
    j["self_install"] = self_install;
    j["download_page"] = download_page;
    j["active_calls"] = active_calls;
    j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
    j["checked_at"] = checked_at ? nlohmann::ordered_json(*checked_at) : nlohmann::ordered_json(nullptr);
    return j;
}

Machine::Machine(std::string current_version, bool enabled, bool self_install, std::string download_page) {
    s_.current_version = std::move(current_version);
    s_.phase = enabled ? UpdatePhase::idle : UpdatePhase::disabled;
    s_.self_install = self_install;
    s_.download_page = std::move(download_page);
}

UpdateStatus Machine::status() const {
    UpdateStatus s = s_;
    if (error_) s.error = error_->str();
    return s;
}

bool Machine::check_started() {
    switch (s_.phase) {
        case UpdatePhase::idle:
        case UpdatePhase::up_to_date:
        case UpdatePhase::available:
        case UpdatePhase::error: break;
        // A running download or install, or a package that is ready, must not have its release
        // replaced by a check. False tells the caller to fetch nothing.
        default: return false;
    }
    // Lets a failure that is not reported put the phase back: a silent check begun in available
    // ends in available.
    phase_before_check_ = s_.phase;
    s_.phase = UpdatePhase::checking;
    error_.reset();
    return true;
}

Next Machine::check_finished(const CheckResult& result, bool report, std::int64_t now_ms) {
    if (s_.phase != UpdatePhase::checking) return Next::nothing;
    switch (result.kind) {
        case CheckResult::Kind::none_newer:
            s_.phase = UpdatePhase::up_to_date;
            s_.update.reset();
            downloaded_ = false;
            s_.checked_at = now_ms;
            return Next::nothing;
        case CheckResult::Kind::failed:
            if (report) {
                s_.phase = UpdatePhase::error;
                error_ = result.message;
            } else {
                s_.phase = phase_before_check_;
            }
            return Next::nothing;
        case CheckResult::Kind::found: break;
    }
    const auto& r = *result.release;
    // A package belongs to one version: with 1.4.0 downloaded and 1.5.0 found, the flag drops and
    // the new package has to be fetched.
    if (!s_.update || s_.update->version != r.version) downloaded_ = false;
    s_.update = r;
    s_.checked_at = now_ms;
    if (downloaded_) {
        s_.phase = UpdatePhase::ready;
        return s_.install_requested ? Next::install : Next::nothing;
    }
    s_.phase = UpdatePhase::available;
    return s_.self_install ? Next::download : Next::nothing;
}

Next Machine::install_requested() {
    if (!s_.self_install || !s_.update) return Next::nothing;
    switch (s_.phase) {
        case UpdatePhase::available:
        case UpdatePhase::error:
            s_.install_requested = true;
            error_.reset();
            if (downloaded_) {
                s_.phase = UpdatePhase::ready;
                return Next::install;
            }
            // The phase stays as it is until download_started; the flag set above makes
            // download_finished answer install.
            return Next::download;
        case UpdatePhase::downloading: s_.install_requested = true; return Next::nothing;
        case UpdatePhase::ready: s_.install_requested = true; return Next::install;
        default: return Next::nothing;
    }
}

void Machine::download_started() {
    if (s_.phase == UpdatePhase::disabled) return;
    s_.phase = UpdatePhase::downloading;
    s_.progress = 0;
    error_.reset();
}

bool Machine::download_progress(std::uint64_t done, std::optional<std::uint64_t> total) {
    if (s_.phase != UpdatePhase::downloading) return false;
    if (total && *total > 0) {
        // Whole percent, rounded down and capped: 512 of 2048 bytes gives 25, and 2100 of 2048
        // gives 100. An unchanged percent returns false, which spares the listener an event for
        // each chunk.
        const auto pct = static_cast<std::uint8_t>(std::min(done, *total) * 100 / *total);
        if (s_.progress == pct) return false;
        s_.progress = pct;
        return true;
    }
    // Without a total the progress is unknown: the 0 set at the start is cleared and reported
    // once, and later chunks return false.
    if (!s_.progress) return false;
    s_.progress.reset();
    return true;
}

Next Machine::download_finished(const std::optional<i18n::Phrase>& error) {
    if (s_.phase != UpdatePhase::downloading) return Next::nothing;
    s_.progress.reset();
    if (!error) {
        downloaded_ = true;
        s_.phase = UpdatePhase::ready;
        return s_.install_requested ? Next::install : Next::nothing;
    }
    downloaded_ = false;
    // The failure is shown if the user asked for the install; a background download falls back to
    // available without a message.
    if (s_.install_requested) {
        s_.install_requested = false;
        s_.phase = UpdatePhase::error;
        error_ = *error;
    } else {
        s_.phase = UpdatePhase::available;
    }
    return Next::nothing;
}

bool Machine::calls_in_progress(std::uint32_t n) {
    if (s_.phase == UpdatePhase::disabled) return false;
    const bool changed = s_.phase != UpdatePhase::waiting_for_calls || s_.active_calls != n;
    s_.phase = UpdatePhase::waiting_for_calls;
    s_.active_calls = n;
    return changed;
}

void Machine::install_began() {
    if (s_.phase == UpdatePhase::disabled) return;
    s_.phase = UpdatePhase::installing;
    s_.active_calls = 0;
}

void Machine::install_failed(i18n::Phrase message) {
    if (s_.phase != UpdatePhase::installing) return;
    s_.phase = UpdatePhase::error;
    error_ = std::move(message);
    s_.install_requested = false;
    s_.active_calls = 0;
    // The next install request then downloads again, in step with Updates::install_failed, which
    // deletes the file.
    downloaded_ = false;
}

// A running download is not stopped: without the flag it ends in ready instead of going on to the
// install.
void Machine::later() {
    if (s_.phase == UpdatePhase::installing) return;
    s_.install_requested = false;
    if (s_.phase == UpdatePhase::waiting_for_calls) {
        s_.phase = UpdatePhase::ready;
        s_.active_calls = 0;
    }
}

}  // namespace vortell::update
