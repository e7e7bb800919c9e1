// The records of the local models screen and of the progress event, with their JSON forms (keys
// in declaration order): `LocalModel` (one row of the list), `LocalCatalog` (the list with the
// models folder and its size), `LocalProgressEvent` (the payload of "local:progress") and
// `LocalLlmStatus` (what answers at the local language-model server's address).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "models/local_marker.h"

namespace vortell::local_models {

using models::LocalModelKind;

// "remote": known, not on this computer; "loaded": on disk and held by its engine; "error": the
// last download failed.
enum class LocalModelStatus : std::uint8_t { remote, downloading, on_disk, loaded, error };
VORTELL_JSON_ENUM(LocalModelStatus, "remote", "downloading", "on_disk", "loaded", "error")

struct LocalModel {
    std::string id;
    LocalModelKind kind = LocalModelKind::stt;
    std::string name;
    std::string description;
    std::uint64_t size_bytes = 0;  // [bytes] on disk, or expected when not on disk
    std::string ro_quality;
    std::string speed;
    bool recommended = false;
    LocalModelStatus status = LocalModelStatus::remote;
    std::optional<float> progress;  // fraction 0..1 of a running download
    std::optional<std::string> path;
    bool coming_soon = false;
    std::optional<std::string> error;
    // Installed, but something its engine shares with other models is missing (`error` says
    // what); `local_repair` installs it again without downloading the model.
    bool needs_repair = false;
    bool operator==(const LocalModel&) const = default;
};
constexpr auto json_record(const LocalModel*) {
    using M = LocalModel;
    return json::record<M>("LocalModel", json::req("id", &M::id), json::req("kind", &M::kind),
                           json::req("name", &M::name), json::req("description", &M::description),
                           json::req("size_bytes", &M::size_bytes), json::req("ro_quality", &M::ro_quality),
                           json::req("speed", &M::speed), json::req("recommended", &M::recommended),
                           json::req("status", &M::status), json::opt("progress", &M::progress),
                           json::opt("path", &M::path), json::req("coming_soon", &M::coming_soon),
                           json::opt("error", &M::error), json::req("needs_repair", &M::needs_repair));
}

struct LocalCatalog {
    std::vector<LocalModel> models;
    std::string models_dir;
    std::uint64_t used_bytes = 0;
};
constexpr auto json_record(const LocalCatalog*) {
    using C = LocalCatalog;
    return json::record<C>("LocalCatalog", json::req("models", &C::models), json::req("models_dir", &C::models_dir),
                           json::req("used_bytes", &C::used_bytes));
}

// The stage a download job reports.
enum class LocalProgressState : std::uint8_t { downloading, verifying, done, cancelled, error };
VORTELL_JSON_ENUM(LocalProgressState, "downloading", "verifying", "done", "cancelled", "error")

struct LocalProgressEvent {
    std::string id;
    LocalProgressState state = LocalProgressState::downloading;
    std::uint64_t downloaded_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> error;
    bool operator==(const LocalProgressEvent&) const = default;
};
constexpr auto json_record(const LocalProgressEvent*) {
    using P = LocalProgressEvent;
    return json::record<P>("LocalProgressEvent", json::req("id", &P::id), json::req("state", &P::state),
                           json::req("downloaded_bytes", &P::downloaded_bytes),
                           json::opt("total_bytes", &P::total_bytes), json::opt("error", &P::error));
}

enum class LocalLlmServer : std::uint8_t { ollama, lm_studio, openai_compatible };
VORTELL_JSON_ENUM(LocalLlmServer, "ollama", "lm_studio", "openai_compatible")

struct LocalLlmStatus {
    std::string endpoint;
    bool reachable = false;
    std::optional<LocalLlmServer> server;
    std::vector<std::string> models;
    std::optional<std::string> error;
    bool operator==(const LocalLlmStatus&) const = default;
};
constexpr auto json_record(const LocalLlmStatus*) {
    using S = LocalLlmStatus;
    return json::record<S>("LocalLlmStatus", json::req("endpoint", &S::endpoint),
                           json::req("reachable", &S::reachable), json::opt("server", &S::server),
                           json::req("models", &S::models), json::opt("error", &S::error));
}

}  // namespace vortell::local_models
