/*
 * Connects the speech and embedding engines to the rest of the application. Installation fills one
 * slot of callbacks per engine, through which the runtime can ask whether a folder is loaded,
 * unload it and prepare a download; the callbacks that use an engine hold a share of it. Provider
 * registration adds factories that check that a model is ready and build a speech provider around
 * the engines they are given. The remaining functions free memory, and choose and warm up whisper
 * models for the start.
 */
#include "local_models/engines/engines.h"

#include <algorithm>

#include "core/i18n.h"
#include "local_models/engines/log_impl.h"

namespace vortell::local_models {

namespace {

constexpr i18n::Text kSupertonicMissing{
    "Fișierele Supertonic lipsesc după descărcare. Încearcă din nou.",
    "The Supertonic files are missing after the download. Try again.",
    "Mancano i file di Supertonic dopo il download. Riprova.",
    "Faltan los archivos de Supertonic después de la descarga. Inténtalo de nuevo."};
constexpr i18n::Text kKokoroMissing{"Fișierele Kokoro lipsesc după descărcare. Încearcă din nou.",
                                    "The Kokoro files are missing after the download. Try again.",
                                    "Mancano i file di Kokoro dopo il download. Riprova.",
                                    "Faltan los archivos de Kokoro después de la descarga. Inténtalo de nuevo."};

// Compares two folders component by component.
bool same_dir(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// Whether `file` lies inside `dir`.
bool inside(const fs::path& file, const fs::path& dir) {
    // Whole components are compared, so "/m/base2/model.bin" is not inside "/m/base", which a test
    // for a text prefix would accept. The paths are normalized as text only, without following
    // symbolic links, and a folder counts as inside itself.
    const auto f = file.lexically_normal();
    const auto d = dir.lexically_normal();
    auto fi = f.begin();
    for (auto di = d.begin(); di != d.end(); ++di) {
        if (di->empty()) continue;  // a trailing separator
        if (fi == f.end() || *fi != *di) return false;
        ++fi;
    }
    return true;
}

// Serves the engines that come as one archive. An archive in the folder is extracted and deleted;
// without one the files must already be there, as after an earlier successful unpack.
template <class F>
Result<void> unpack(const fs::path& dir, F extract, bool (*ready)(const fs::path&), const i18n::Text& missing) {
    const fs::path archive = dir / "model.tar.bz2";
    std::error_code ec;
    if (fs::exists(archive, ec)) {
        // A failed extraction returns here and leaves the archive in the folder; an error from
        // deleting it afterwards is ignored.
        VT_CHECK(extract(archive, dir));
        fs::remove(archive, ec);
        return {};
    }
    if (!ready(dir)) return fail(ErrorCode::io, missing.str());
    return {};
}

std::vector<std::string> kokoro_files() {
    return {"model.onnx", "voices.bin", "tokens.txt", "lexicon-us-en.txt"};
}

std::vector<std::string> supertonic_files() {
    return {"duration_predictor.int8.onnx", "text_encoder.int8.onnx", "vector_estimator.int8.onnx",
            "vocoder.int8.onnx",            "tts.json",               "unicode_indexer.bin",
            "voice.bin"};
}

}  // namespace

std::shared_ptr<Engines> Engines::install(LocalRuntime& runtime) {
    auto e = std::make_shared<Engines>();
    // The piper callbacks capture this path by value, since they run after this function has
    // returned.
    const fs::path shared = runtime.shared_dir();

    EngineSlot w;
    // Whisper can have several model files loaded, so the folder counts as loaded when at least
    // one of them lies in it.
    w.is_loaded = [engine = e->whisper](const fs::path& dir) {
        auto paths = engine->loaded_paths();
        return std::any_of(paths.begin(), paths.end(), [&](const fs::path& p) { return inside(p, dir); });
    };
    w.unload = [engine = e->whisper](const fs::path& dir) {
        for (const auto& p : engine->loaded_paths()) {
            if (inside(p, dir)) engine->unload(p);
        }
    };
    // Whisper is given the time limit; the kokoro and supertonic slots below ignore it.
    w.release_all = [engine = e->whisper](std::chrono::milliseconds limit) { engine->release(limit); };
    // A downloaded file is checked as the loader will check it, so a bad one fails the download.
    w.prepare = [](const fs::path& dir) -> Result<std::optional<std::string>> {
        VT_CHECK(whisper::check_model_file(dir / "model.bin"));
        return std::optional<std::string>{};
    };
    runtime.install_engine(LocalEngine::whisper, std::move(w));

    EngineSlot p;
    p.is_loaded = [engine = e->piper](const fs::path& dir) {
        auto dirs = engine->loaded_dirs();
        return std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& d) { return same_dir(d, dir); });
    };
    p.unload = [engine = e->piper](const fs::path& dir) { engine->unload(dir); };
    p.prepare_shared = [shared]() -> Result<void> { return piper::ensure_espeak(shared); };
    // Holds a plain reference, so this callback must not be called once the runtime is gone.
    p.shared_missing = [&runtime]() -> std::optional<std::string> {
        if (runtime.espeak_ready()) return std::nullopt;
        return piper::espeak_missing().message;
    };
    p.prepare = [shared](const fs::path& dir) -> Result<std::optional<std::string>> {
        std::error_code ec;
        // The archive is fetched (and verified) only while its digest is pinned.
        const fs::path archive = shared / "espeak-ng-data.zip";
        if (espeak_archive().sha256 && fs::exists(archive, ec)) {
            VT_CHECK(piper::extract_espeak(archive, shared));
            fs::remove(archive, ec);
        }
        VT_CHECK(piper::ensure_espeak(shared));
        // With model.onnx in the folder the voice goes through prepare_voice; otherwise the
        // configuration is read from voice.onnx.json. Either way the result is the configuration,
        // whose language is needed next.
        auto config = fs::exists(dir / "model.onnx", ec) ? piper::prepare_voice(dir)
                                                         : piper::PiperConfig::read(dir / "voice.onnx.json");
        if (!config) return fail(config.error());
        // A configuration without a language is not an error: the voice is prepared without a tag.
        // Otherwise "en_US" becomes "en-US".
        if (!config->language_code) return std::optional<std::string>{};
        std::string tag = *config->language_code;
        std::replace(tag.begin(), tag.end(), '_', '-');
        return std::optional<std::string>(tag);
    };
    p.prepared_files = [](const fs::path&) { return piper::prepared_files(); };
    runtime.install_engine(LocalEngine::piper, std::move(p));

    EngineSlot k;
    k.is_loaded = [engine = e->kokoro](const fs::path& dir) {
        auto d = engine->loaded_dir();
        return d && same_dir(*d, dir);
    };
    k.unload = [engine = e->kokoro](const fs::path&) { engine->unload(); };
    k.release_all = [engine = e->kokoro](std::chrono::milliseconds) { engine->unload(); };
    k.prepare = [](const fs::path& dir) -> Result<std::optional<std::string>> {
        // Unlike with piper, the language tag returned below is fixed and not read from the files.
        VT_CHECK(unpack(dir, kokoro::extract_archive, kokoro::files_ready, kKokoroMissing));
        return std::optional<std::string>("en-US");
    };
    k.prepared_files = [](const fs::path&) { return kokoro_files(); };
    runtime.install_engine(LocalEngine::kokoro, std::move(k));

    EngineSlot s;
    s.is_loaded = [engine = e->supertonic](const fs::path& dir) {
        auto d = engine->loaded_dir();
        return d && same_dir(*d, dir);
    };
    s.unload = [engine = e->supertonic](const fs::path&) { engine->unload(); };
    s.release_all = [engine = e->supertonic](std::chrono::milliseconds) { engine->unload(); };
    s.prepare = [](const fs::path& dir) -> Result<std::optional<std::string>> {
        VT_CHECK(unpack(dir, supertonic::extract_archive, supertonic::files_ready, kSupertonicMissing));
        return std::optional<std::string>("ro-RO");
    };
    s.prepared_files = [](const fs::path&) { return supertonic_files(); };
    runtime.install_engine(LocalEngine::supertonic, std::move(s));

    EngineSlot x;
    x.is_loaded = [engine = e->e5](const fs::path& dir) {
        auto d = engine->loaded_dir();
        return d && same_dir(*d, dir);
    };
    x.unload = [engine = e->e5](const fs::path& dir) {
        // The folder is compared first, so a request for one folder does not drop a model loaded
        // from another.
        if (auto d = engine->loaded_dir(); d && same_dir(*d, dir)) engine->unload();
    };
    // The test load: the model answers a question before it is marked ready.
    x.prepare = [engine = e->e5](const fs::path& dir) -> Result<std::optional<std::string>> {
        // This goes through the shared engine, so the test load replaces a model cached from
        // another folder. An error in the load or in the trial embedding fails the preparation.
        auto model = VT_TRY(engine->get(dir));
        VT_CHECK(model->embed({"test"}, false));
        // The tested model is dropped again, so the next request for it loads it anew.
        engine->unload();
        return std::optional<std::string>{};
    };
    runtime.install_engine(LocalEngine::e5, std::move(x));
    return e;
}

void Engines::release(std::chrono::milliseconds limit) {
    // The limit goes to whisper; supertonic and kokoro are unloaded without one. Piper and E5 are
    // not touched here and keep what they have loaded.
    whisper->release(limit);
    supertonic->unload();
    kokoro->unload();
}

void register_providers(providers::ProviderRegistry& registry, RuntimePtr runtime, std::shared_ptr<Engines> engines) {
    // The factories capture both pointers by value, so the runtime and the engines stay alive as
    // long as the registry holds the factories. Readiness is checked when a factory runs, not at
    // registration, so a model installed later can be used without registering again.
    registry.register_stt("local_whisper", [runtime, engines](const providers::ProviderEnv&,
                                                              const models::StageConfig& stage)
                                               -> Result<std::shared_ptr<providers::SttProvider>> {
        auto marker = VT_TRY(whisper::resolve(*runtime, stage.model));
        auto provider = std::make_shared<whisper::LocalWhisper>(std::move(marker), runtime, engines->whisper);
        // The warm-up is requested as soon as the provider exists, before the caller can use it.
        provider->warm_up();
        return provider;
    });
    registry.register_tts("local_piper", [runtime, engines](const providers::ProviderEnv& env,
                                                            const models::StageConfig& stage)
                                             -> Result<std::shared_ptr<providers::TtsProvider>> {
        VT_CHECK(piper::resolve(*runtime, stage.model, std::nullopt));
        // A ready voice is not enough for piper: the shared espeak data must be there too, and its
        // absence has its own error.
        if (!runtime->espeak_ready()) return fail(piper::espeak_missing());
        return std::make_shared<piper::LocalPiper>(stage.model, runtime, engines->piper, env.speed);
    });
    registry.register_tts("local_kokoro", [runtime, engines](const providers::ProviderEnv& env, const models::StageConfig&)
                                              -> Result<std::shared_ptr<providers::TtsProvider>> {
        VT_CHECK(kokoro::require_ready(*runtime));
        return std::make_shared<kokoro::LocalKokoro>(runtime, engines->kokoro, env.speed);
    });
    registry.register_tts("local_supertonic", [runtime, engines](const providers::ProviderEnv& env, const models::StageConfig&)
                                                  -> Result<std::shared_ptr<providers::TtsProvider>> {
        VT_CHECK(supertonic::require_ready(*runtime));
        return std::make_shared<supertonic::LocalSupertonic>(runtime, engines->supertonic, env.speed);
    });
}

std::vector<std::string> startup_whisper_models(const std::vector<AgentStt>& agents) {
    std::vector<std::string> ids;
    for (const auto& a : agents) {
        if (a.active && a.provider == "local_whisper") ids.push_back(a.model);
    }
    // Sorting comes first because unique removes only equal neighbours: small, base, small becomes
    // base, small. It also decides which models survive the cap of two: the first by name, not
    // those of the first agents.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.size() > 2) ids.resize(2);
    return ids;
}

void warm_up_whisper(const RuntimePtr& runtime, const std::shared_ptr<Engines>& engines,
                     const std::vector<std::string>& model_ids) {
    for (const auto& id : model_ids) {
        auto marker = whisper::resolve(*runtime, id);
        // A model that cannot be resolved is passed over, so that the others are still warmed up.
        if (!marker) continue;
        whisper::LocalWhisper(std::move(*marker), runtime, engines->whisper).warm_up();
    }
}

}  // namespace vortell::local_models
