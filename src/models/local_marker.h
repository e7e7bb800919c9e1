// The readiness marker of an installed local model, and the folder rules around it.
//
// Installed local models live one folder each under the models folder. A model counts as
// installed exactly when its folder holds a valid ".ready.json" marker, written last by the
// download or the import once every file is in place. Readers never fail: a missing folder, an
// unreadable file or a damaged marker reads as "not installed".
//
// The marker's JSON form, keys in this order, compact:
//   {"id":"whisper-base","kind":"stt","engine":"whisper","name":"Whisper base",
//    "size_bytes":147951465,"imported":false,"language":null}
// Read back strictly: a repeated key or trailing text is refused; "imported" and "language" may
// be absent; unknown keys are skipped.
//
// Ids become folder names through `safe_name`. An id that could leave the models folder (".",
// "..", a path separator) is refused by `valid_model_id`, and a marker whose id does not map to
// the name of the folder it sits in is not a valid marker: a copied or hand-made folder can never
// claim another model's id.
//
// Safe from any thread; everything here reads the file system without locks (markers are written
// once, by the task that finishes a download or an import).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace vortell::models {

// What a local model is for.
enum class LocalModelKind : std::uint8_t { stt, llm, tts, embedding };
VORTELL_JSON_ENUM(LocalModelKind, "stt", "llm", "tts", "embedding")

struct LocalMarker {
    std::string id;
    LocalModelKind kind = LocalModelKind::stt;
    std::string engine;  // "whisper", "piper", "supertonic", "kokoro", "e5", "ollama"
    std::string name;
    std::uint64_t size_bytes = 0;  // [bytes] used by the folder when the model became ready
    bool imported = false;
    std::optional<std::string> language;  // language tag of a voice ("ro-RO")
    bool operator==(const LocalMarker&) const = default;
};
constexpr auto json_record(const LocalMarker*) {
    using M = LocalMarker;
    return json::record<M>("Marker", json::req("id", &M::id), json::req("kind", &M::kind),
                           json::req("engine", &M::engine), json::req("name", &M::name),
                           json::req("size_bytes", &M::size_bytes), json::def("imported", &M::imported),
                           json::def("language", &M::language));
}

inline constexpr std::string_view kMarkerFile = ".ready.json";

// The folder name of an id: each Unicode scalar value gives one character, ASCII letters,
// digits, "-", "." and "_" stay, everything else becomes "_" ("ollama:bge-m3" -> "ollama_bge-m3").
// Ill-formed UTF-8 counts one "_" per invalid byte.
std::string safe_name(std::string_view id);

// Whether an id may name a model folder: not empty, not "." or "..", no "/" or "\\", no NUL.
bool valid_model_id(std::string_view id);

// The marker of a model folder, or none (missing, unreadable, malformed, or an id that is not
// valid or whose `safe_name` is not the folder's own name).
std::optional<LocalMarker> read_marker(const std::filesystem::path& model_dir);

// Every valid marker one level below `dir` (links to folders count as folders), sorted by id in
// byte order (stable). A folder that cannot be listed gives none.
std::vector<LocalMarker> ready_in(const std::filesystem::path& dir);

}  // namespace vortell::models
