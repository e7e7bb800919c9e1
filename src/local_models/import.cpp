// Import of a model from a file the owner chose: a Whisper GGML model (".bin") copied into a new
// model folder and marked ready; a Piper voice (".onnx" with its ".onnx.json" beside it) copied,
// prepared by the Piper engine (with the shared phoneme data installed first) and marked ready; a
// GGUF language model (".gguf") handed to the local Ollama server.
// One request, one answer: no job, no progress, no event.
//
// The display name, the extension and the place of a voice's configuration come from the path as
// the owner chose it, never from where a link leads: a file picked through a link of a download
// cache (whose target is named after its hash) keeps the name the owner saw.
#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/i18n.h"
#include "core/regular_file.h"
#include "core/util.h"
#include "db/room.h"
#include "local_models/log_impl.h"
#include "local_models/service.h"
#include "platform/runtime/blocking.h"

namespace vortell::local_models {

namespace asio = boost::asio;
using i18n::Text;

namespace {

constexpr Text kChosenFile{"Fișierul ales", "The chosen file", "Il file scelto", "El archivo elegido"};
constexpr Text kNotAFile{"Alege un fișier, nu un dosar.", "Choose a file, not a folder.",
                         "Scegli un file, non una cartella.", "Elige un archivo, no una carpeta."};
constexpr Text kSafetensors{
    "Fișierele .safetensors nu pot fi importate direct. Pentru căutarea în documente, descarcă „Multilingual E5 small” "
    "din catalog.",
    ".safetensors files can't be imported directly. For document search, download “Multilingual E5 small” from the "
    "catalog.",
    "I file .safetensors non si possono importare direttamente. Per la ricerca nei documenti, scarica “Multilingual E5 "
    "small” dal catalogo.",
    "Los archivos .safetensors no se pueden importar directamente. Para la búsqueda en documentos, descarga "
    "“Multilingual E5 small” del catálogo."};
constexpr Text kUnsupported{
    "Tip de fișier nesuportat. Acceptăm Whisper GGML (.bin), voci Piper (.onnx + .onnx.json) și LLM-uri GGUF (.gguf, "
    "prin Ollama).",
    "Unsupported file type. We accept Whisper GGML (.bin), Piper voices (.onnx + .onnx.json) and GGUF LLMs (.gguf, via "
    "Ollama).",
    "Tipo di file non supportato. Accettiamo Whisper GGML (.bin), voci Piper (.onnx + .onnx.json) e LLM GGUF (.gguf, "
    "tramite Ollama).",
    "Tipo de archivo no admitido. Aceptamos Whisper GGML (.bin), voces Piper (.onnx + .onnx.json) y LLM GGUF (.gguf, a "
    "través de Ollama)."};
constexpr Text kTooSmall{"Fișierul e prea mic pentru un model Whisper.", "The file is too small for a Whisper model.",
                         "Il file è troppo piccolo per un modello Whisper.",
                         "El archivo es demasiado pequeño para un modelo Whisper."};
constexpr Text kNotGgml{"Fișierul .bin nu e un model Whisper în format GGML (whisper.cpp).",
                        "The .bin file isn't a Whisper model in GGML format (whisper.cpp).",
                        "Il file .bin non è un modello Whisper in formato GGML (whisper.cpp).",
                        "El archivo .bin no es un modelo Whisper en formato GGML (whisper.cpp)."};
constexpr Text kNoConfig{"Fișierul de configurare „{}” trebuie să stea lângă vocea Piper.",
                         "The configuration file “{}” must sit next to the Piper voice.",
                         "Il file di configurazione “{}” deve trovarsi accanto alla voce Piper.",
                         "El archivo de configuración “{}” debe estar junto a la voz Piper."};
constexpr Text kSizeChanged{"Mărimea fișierului s-a schimbat în timpul copierii; nu a fost importat.",
                            "The file's size changed while it was being copied; it wasn't imported.",
                            "La dimensione del file è cambiata durante la copia; non è stato importato.",
                            "El tamaño del archivo cambió durante la copia; no se ha importado."};
constexpr Text kPiperImport{"Importul vocilor Piper", "Importing Piper voices", "L'importazione delle voci Piper",
                            "La importación de voces Piper"};
constexpr Text kImportedSuffix{" (importat)", " (imported)", " (importato)", " (importado)"};
constexpr Text kImportedDesc{"Importat dintr-un fișier.", "Imported from a file.", "Importato da un file.",
                             "Importado desde un archivo."};
constexpr Text kGgufDesc{"Importat în Ollama dintr-un fișier GGUF.", "Imported into Ollama from a GGUF file.",
                         "Importato in Ollama da un file GGUF.", "Importado en Ollama desde un archivo GGUF."};

std::string lower_ascii_ext(const fs::path& p) {
    std::string ext = util::utf8_lossy(p.extension().string());
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    return util::lower_ascii(ext);
}

std::string display_name_of(const fs::path& p) {
    std::string stem = util::utf8_lossy(p.stem().string());
    if (stem.ends_with(".onnx")) stem.resize(stem.size() - 5);
    return stem.empty() ? std::string("model") : stem;
}

// The chosen file opened for reading, or the owner's error: missing, a folder, anything else that
// is not a regular file, or the system's reason.
Result<regular_file::OpenFile> open_chosen(const fs::path& chosen) {
    auto opened = regular_file::open_read(chosen);
    if (opened) return std::move(*opened);
    const auto& e = opened.error();
    if (e.fault == regular_file::Fault::not_regular) {
        std::error_code ec;
        if (fs::is_directory(chosen, ec)) return fail(AppError::invalid(kNotAFile.str()));
    }
    if (auto refused = regular_file::refusal(chosen, e)) return fail(*refused);
    if (e.err == ENOENT || e.err == ENOTDIR) return fail(AppError::not_found(kChosenFile.get()));
    return fail(AppError::io(fmt::format("{}: {}", chosen.string(), std::strerror(e.err))));
}

// The whole of `from` (from its start; `shown` names it) into a new file for `dest` (0600), not
// yet in place: the bytes go into a part beside it (".vortell-XXXXXXXX.tmp"), which the caller
// commits once every file of the model is whole. A run killed mid-copy thus leaves only parts,
// which the next start removes (`remove_unfinished_imports`), never a model file that looks whole.
// Blocking. Exactly the size the file reported when it was opened is copied, and no more is read
// than a few pieces past it: a file that reads on past its size or ends before it (cut while it
// was copied) is refused, and so is one that brings nothing for the stall limit; the caller
// removes the model folder.
Result<regular_file::Replacement> copy_into(const regular_file::OpenFile& from, const fs::path& shown, const fs::path& dest) {
    auto out = regular_file::Replacement::begin(dest, 0600);
    if (!out) {
        if (auto refused = regular_file::refusal(dest, out.error())) return fail(*refused);
        return fail(AppError::io(std::strerror(out.error().err)));
    }
    if (::lseek(from.fd(), 0, SEEK_SET) != 0) return fail(AppError::io(std::strerror(errno)));
    const std::uint64_t size = from.size_bytes();
    auto copied = regular_file::copy_at_most(from.fd(), out->fd(), size);
    if (copied && *copied == size) return std::move(*out);
    if (copied || copied.error().kind == regular_file::CopyError::Kind::too_long) {
        return fail(AppError::invalid(kSizeChanged.str()));
    }
    if (copied.error().kind == regular_file::CopyError::Kind::stalled) return fail(regular_file::stalled(shown));
    return fail(AppError::io(std::strerror(copied.error().err)));
}

Result<void> put_in_place(regular_file::Replacement& part) {
    if (auto done = part.commit(); !done) {
        if (auto refused = regular_file::refusal(part.target(), done.error())) return fail(*refused);
        return fail(AppError::io(std::strerror(done.error().err)));
    }
    return {};
}

LocalModel imported_model(const LocalRuntime& runtime, const models::LocalMarker& m);

// The room an import's copies take in the models folder (`bytes`), with the room the data disk
// keeps (db/room.h): refused before anything is copied.
Result<void> room_for_copies(const LocalRuntime& runtime, std::uint64_t bytes) {
    std::error_code ec;
    fs::create_directories(runtime.models_dir(), ec);
    if (auto room = db::room_for_file(runtime.models_dir(), bytes, runtime.data_folder()); !room) {
        logger().warn("import: modelul nu are loc: îi trebuie {} KiB, discul are {} KiB liberi", room.error().needed >> 10,
                      room.error().free >> 10);
        return fail(room.error().error());
    }
    return {};
}

}  // namespace

std::size_t remove_unfinished_imports(const fs::path& models_dir) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_symlink(kind) || !it->is_directory(kind)) continue;
        removed += regular_file::remove_parts(it->path());
        // An import's own folder that its parts leave empty, without a marker, was never a model:
        // it would only push the next import of the same name to "-2".
        if (!it->path().filename().string().starts_with("import-")) continue;
        std::error_code empty_ec;
        if (fs::is_empty(it->path(), empty_ec) && !empty_ec) fs::remove(it->path(), empty_ec);
    }
    return removed;
}

// The first free id "import-{kind}-{slug}", then "-2", "-3", ... after the first candidate.
std::string import_id(const LocalRuntime& runtime, std::string_view kind, std::string_view display_name) {
    const std::string first = fmt::format("import-{}-{}", kind, ollama::slug(display_name));
    std::string candidate = first;
    for (int n = 2;; ++n) {
        auto dir = runtime.model_dir(candidate);
        std::error_code ec;
        if (dir && !fs::exists(fs::symlink_status(*dir, ec))) return candidate;
        candidate = fmt::format("{}-{}", first, n);
    }
}

namespace {

LocalModel imported_model(const LocalRuntime& runtime, const models::LocalMarker& m) {
    LocalModel out;
    out.id = m.id;
    out.kind = m.kind;
    out.name = m.name;
    out.description = kImportedDesc.str();
    out.size_bytes = m.size_bytes;
    out.status = LocalModelStatus::on_disk;
    out.progress = 0.0f;
    if (auto dir = runtime.model_dir(m.id)) out.path = util::utf8_lossy(dir->string());
    return out;
}

}  // namespace

Task<LocalModel> Service::import_file(std::string path_text) {
    // Names come from the chosen path; the bytes are read through it (links followed). It is
    // opened at once, without waiting, and only a regular file is taken: a pipe would hold the
    // thread that reads it for ever, a device would be copied without end.
    const fs::path chosen(path_text);
    auto opened = open_chosen(chosen);
    if (!opened) co_return fail(std::move(opened).error());
    const std::string ext = lower_ascii_ext(chosen);
    const std::string display = display_name_of(chosen);
    const std::uint64_t size = opened->size_bytes();
    const fs::path& path = chosen;

    if (ext == "gguf") {
        // Hashed and sent through this one descriptor: a file put at the path meanwhile is
        // neither hashed nor sent.
        auto file = std::make_shared<const regular_file::OpenFile>(std::move(*opened));
        const std::string base = ollama::base_of(endpoint());
        const std::string name = ollama::gguf_model_name(display);
        // An empty address makes no request: the probe answers "not running" at once.
        auto creating = ollama::create_from_gguf(runtime_->client(), runtime_->blocking(), base, file, path, name);
        auto created = co_await std::move(creating);
        if (!created) co_return fail(created.error());
        LocalModel m;
        m.id = fmt::format("ollama:{}:latest", name);
        m.kind = LocalModelKind::llm;
        m.name = name + ":latest";
        m.description = kGgufDesc.str();
        m.size_bytes = size;
        m.status = LocalModelStatus::on_disk;
        m.progress = 0.0f;
        co_return m;
    }
    if (ext == "safetensors") co_return fail(AppError::invalid(kSafetensors.str()));
    if (ext == "onnx") {
        auto importing = import_piper(chosen, display, std::make_shared<regular_file::OpenFile>(std::move(*opened)));
        co_return co_await std::move(importing);
    }
    if (ext != "bin") co_return fail(AppError::invalid(kUnsupported.str()));

    // Whisper GGML: the first four bytes, little-endian, are the magic 0x67676D6C.
    {
        unsigned char magic[4] = {};
        const ssize_t n = ::pread(opened->fd(), magic, sizeof magic, 0);
        if (n < 0) co_return fail(AppError::io(fmt::format("{}: {}", path.string(), std::strerror(errno))));
        if (n != 4) co_return fail(AppError::invalid(kTooSmall.str()));
        if (!(magic[0] == 0x6C && magic[1] == 0x6D && magic[2] == 0x67 && magic[3] == 0x67)) {
            co_return fail(AppError::invalid(kNotGgml.str()));
        }
    }
    const std::string id = import_id(*runtime_, "whisper", display);
    auto dir_r = runtime_->model_dir(id);
    if (!dir_r) co_return fail(dir_r.error());
    const fs::path dir = *dir_r;
    VT_CO_CHECK(room_for_copies(*runtime_, opened->size_bytes()));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) co_return fail(AppError::io(ec.message()));
    auto source = std::make_shared<regular_file::OpenFile>(std::move(*opened));
    auto copying = [source, chosen, dest = dir / "model.bin"]() -> Result<void> {
        auto part = VT_TRY(copy_into(*source, chosen, dest));
        return put_in_place(part);
    };
    auto copied = co_await runtime::spawn_blocking(runtime_->blocking(), std::move(copying));
    if (!copied || !*copied) fs::remove_all(dir, ec);
    if (!copied) co_return fail(ErrorCode::internal, fmt::format("operation interrupted: {}", copied.error().message));
    if (!*copied) co_return fail(copied->error());

    models::LocalMarker marker;
    marker.id = id;
    marker.kind = LocalModelKind::stt;
    marker.engine = "whisper";
    marker.name = display + kImportedSuffix.str();
    marker.size_bytes = size;
    marker.imported = true;
    auto written = runtime_->write_marker(marker);
    if (!written) co_return fail(written.error());
    logger().info("import: {} e gata", id);
    co_return imported_model(*runtime_, marker);
}

Task<LocalModel> Service::import_piper(fs::path chosen, std::string display, std::shared_ptr<regular_file::OpenFile> voice) {
    // The voice is prepared by the Piper engine; without it built in, voices cannot be imported.
    const auto slot = runtime_->engine(LocalEngine::piper);
    if (!slot || !slot->prepare) co_return fail(AppError::coming_soon(kPiperImport.get()));
    fs::path config_path = chosen;
    config_path += ".json";
    auto config_opened = regular_file::open_read(config_path);
    if (!config_opened) {
        const auto& e = config_opened.error();
        if (auto refused = regular_file::refusal(config_path, e)) co_return fail(*refused);
        if (e.err == ENOENT || e.err == ENOTDIR) {
            co_return fail(AppError::invalid(i18n::format(kNoConfig, util::utf8_lossy(config_path.filename().string()))));
        }
        co_return fail(AppError::io(fmt::format("{}: {}", config_path.string(), std::strerror(e.err))));
    }
    auto config = std::make_shared<regular_file::OpenFile>(std::move(*config_opened));
    std::error_code ec;
    auto& pool = runtime_->blocking();
    auto interrupted = [](const auto& e) {
        return fail(ErrorCode::internal, fmt::format("operation interrupted: {}", e.message));
    };
    // The phoneme data first: when it cannot be installed, no model folder is made.
    if (slot->prepare_shared) {
        auto install = slot->prepare_shared;
        auto shared = co_await runtime::spawn_blocking(pool, std::move(install));
        if (!shared) co_return interrupted(shared.error());
        if (!*shared) co_return fail(shared->error());
    }
    const std::string id = import_id(*runtime_, "piper", display);
    auto dir_r = runtime_->model_dir(id);
    if (!dir_r) co_return fail(dir_r.error());
    const fs::path dir = *dir_r;
    // The configuration and the voice, and the voice once more while it is prepared (the engine
    // writes its own form of it before the copy goes).
    VT_CO_CHECK(room_for_copies(*runtime_, config->size_bytes() + 2 * voice->size_bytes()));
    fs::create_directories(dir, ec);
    if (ec) co_return fail(AppError::io(ec.message()));
    auto copying = [config, config_path, voice, chosen, dir]() -> Result<void> {
        // Both whole before either is in place: a kill between them leaves only parts.
        auto config_part = VT_TRY(copy_into(*config, config_path, dir / "voice.onnx.json"));
        auto voice_part = VT_TRY(copy_into(*voice, chosen, dir / "model.onnx"));
        VT_CHECK(put_in_place(config_part));
        return put_in_place(voice_part);
    };
    auto copied = co_await runtime::spawn_blocking(pool, std::move(copying));
    if (!copied || !*copied) fs::remove_all(dir, ec);
    if (!copied) co_return interrupted(copied.error());
    if (!*copied) co_return fail(copied->error());
    // Preparing checks the configuration and the network; a voice that fails leaves nothing.
    auto preparing = [prepare = slot->prepare, dir] { return prepare(dir); };
    auto prepared = co_await runtime::spawn_blocking(pool, std::move(preparing));
    if (!prepared || !*prepared) {
        fs::remove_all(dir, ec);
        if (!prepared) co_return interrupted(prepared.error());
        co_return fail(prepared->error());
    }

    models::LocalMarker marker;
    marker.id = id;
    marker.kind = LocalModelKind::tts;
    marker.engine = "piper";
    marker.name = display + kImportedSuffix.str();
    marker.size_bytes = dir_size(dir);
    marker.imported = true;
    if (auto& lang = **prepared; lang && !lang->empty()) marker.language = *lang;
    auto written = runtime_->write_marker(marker);
    if (!written) co_return fail(written.error());
    logger().info("import: {} e gata", id);
    co_return imported_model(*runtime_, marker);
}

}  // namespace vortell::local_models
