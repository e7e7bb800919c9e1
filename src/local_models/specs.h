// The built-in catalogue of the 22 local models: speech recognisers, voices, embedding models
// and language models, in one ordered, read-only table compiled into the application.
//
// Each entry says what the model is for (`kind`), which engine runs it, which files make it up
// (exact size, and the SHA-256 of every file but a small configuration file whose digest is
// unknown), how well it
// handles Romanian, whether it is the recommended choice of its kind and whether it is only
// announced ("coming soon"). Invariants of the table (checked by its test): ids unique; the engine
// is `ollama` exactly when `ollama_name` is set, and such entries have no files; the engine is
// `none` exactly when the entry is coming soon, and such entries have no files; every other entry
// has files; every file larger than 64 KiB carries a digest (a download refuses one that does
// not, see download.h).
//
// The files come from the model file host. Their addresses are the host's base address followed
// by the file's path; the base is "https://huggingface.co" (sherpa-onnx release archives:
// "https://github.com"), replaced in the test mode by the override "model_host" (a loopback
// address, core/test_bases.h), so tests serve the files from this machine.
//
// Safe from any thread: the table never changes; the `ui_` texts follow the calling thread's UI
// language (i18n::current()).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/i18n.h"
#include "models/local_marker.h"

namespace vortell::local_models {

using models::LocalModelKind;

// Which engine runs a model. `none`: nothing, the entry is only announced.
enum class LocalEngine : std::uint8_t { whisper, piper, supertonic, kokoro, e5, ollama, none };

// The text form markers store and other parts compare ("whisper", ..., "" for none).
std::string_view engine_text(LocalEngine engine);

struct FileSpec {
    std::string_view path;  // on the model file host, after its base address ("/ggerganov/...")
    std::string_view name;  // file name inside the model's folder
    std::uint64_t size = 0;  // [bytes], exact
    std::optional<std::string_view> sha256;  // 64 lower-case hex digits; none: not verified
    // Which host serves it: the default base "https://huggingface.co", or the release archives'.
    bool release_archive = false;
};

struct ModelSpec {
    std::string_view id;           // compared byte for byte
    std::string_view name;         // stored display name (Romanian where the name is translated)
    i18n::Text description;        // four languages; the Romanian one is the stored description
    std::string_view ro_quality;   // Romanian label of the table below, or empty
    std::span<const FileSpec> files;
    std::uint64_t size_bytes = 0;  // approximate download size when there are no files
    LocalEngine engine = LocalEngine::none;
    LocalModelKind kind = LocalModelKind::stt;
    bool recommended = false;
    bool coming_soon = false;
    std::optional<std::string_view> ollama_name;
    std::optional<i18n::Text> display;  // names that follow the UI language (seven entries)

    std::string ui_name() const;
    std::string ui_description() const;
    std::string ui_ro_quality() const;
    // The sum of the files' sizes, or `size_bytes` when there are none.
    std::uint64_t download_size() const;
};

namespace specs {

// All 22 entries in table order.
std::span<const ModelSpec> all();
// The entry whose id equals `id` exactly (no trimming, no case folding), or null.
const ModelSpec* get(std::string_view id);
// The address of a file: the host's base (or its test override) followed by the file's path.
std::string url_of(const FileSpec& file);

// The Romanian-support label in the current UI language: a label of the table is translated, an
// empty one stays empty, any other text is returned unchanged.
std::string ro_quality_text(std::string_view stored);

// The server names of the recommended language models, in table order.
std::vector<std::string> recommended_llm_names();

}  // namespace specs

// The archive of the espeak-ng phoneme data the Piper voices share ("_shared/espeak-ng-data.zip" of
// the models folder). Fetched only while its digest is pinned; without one the voices take the
// system's espeak-ng data (see piper::ensure_espeak).
FileSpec espeak_archive();

}  // namespace vortell::local_models
