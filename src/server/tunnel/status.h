// The tunnel's state as the front end sees it: the payload of "tunnel:status" and the result of
// the tunnel commands.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace vortell::server::tunnel {

enum class TunnelState { stopped, downloading, starting, running, error };
VORTELL_JSON_ENUM(TunnelState, "stopped", "downloading", "starting", "running", "error")

// Where the tunnel program that runs comes from: the copy the application downloaded and whose
// digest it checks before every start, or a program of the system's package manager that the
// user cannot change.
enum class ProgramSource { verified, system };
VORTELL_JSON_ENUM(ProgramSource, "verified", "system")

struct TunnelProgram {
    std::string path;
    ProgramSource source = ProgramSource::verified;
    bool operator==(const TunnelProgram&) const = default;
};
constexpr auto json_record(const TunnelProgram*) {
    return json::record<TunnelProgram>("TunnelProgram", json::req("path", &TunnelProgram::path),
                                       json::req("source", &TunnelProgram::source));
}

struct TunnelStatus {
    TunnelState state = TunnelState::stopped;
    // The public base address, "https://" and the host without a trailing "/"; only while running.
    std::optional<std::string> url;
    // 0.0 to 1.0 while the program downloads.
    std::optional<float> download_progress;
    // The last error in the UI language: in `error`, and in `starting` while a restart waits.
    std::optional<std::string> error;
    // The program that runs (or is about to): set in `starting` and `running` once it is known.
    std::optional<TunnelProgram> program;

    // Exact comparison (the fraction too): an equal status is not reported again.
    bool operator==(const TunnelStatus&) const = default;

    static TunnelStatus stopped() { return {}; }
};

// Every key is always written, absent values as null.
constexpr auto json_record(const TunnelStatus*) {
    return json::record<TunnelStatus>("TunnelStatus", json::req("state", &TunnelStatus::state),
                                      json::opt("url", &TunnelStatus::url),
                                      json::opt("download_progress", &TunnelStatus::download_progress),
                                      json::opt("error", &TunnelStatus::error),
                                      json::opt("program", &TunnelStatus::program));
}

}  // namespace vortell::server::tunnel
