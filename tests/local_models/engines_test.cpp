// The local engines on models generated at test time in the formats they load
// (tests/local_models/make_models.py): whisper.cpp on a GGML file, the Piper, Kokoro and
// Supertonic voices through sherpa-onnx, the E5 encoder checked against SentencePiece and a numpy
// forward pass of the same weights. Each engine is reached through what the application calls:
// the provider registry's factories, the download's preparation slots, the embedder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "local_models/download.h"
#include "local_models/engines/engines.h"
#include "local_models/engines/tokenizer.h"
#include "local_support.h"
#include "providers/registry.h"
#include "secrets/memory_backend.h"
#include "source_tree.h"

namespace vortell::local_models {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::Rig;
using testing::TempDir;
using testing::write_file;

// Joined during static initialisation, before main() starts any test, so make() can rely on it
// from test bodies and from the Models constructor. A static initialiser in another source file
// could run earlier and find it empty.
const fs::path kMake = fs::path(VORTELL_TEST_SOURCE) / "make_models.py";
// Where Debian's multiarch layout puts the espeak-ng data on x86-64. Tests use it both as a source
// to install from and as the reference a copied file is compared with, so they need the system
// package on that architecture.
constexpr const char* kEspeakData = "/usr/lib/x86_64-linux-gnu/espeak-ng-data";

// Runs the generator (Debian's Python, which has numpy, onnx and sentencepiece).
std::string make(const std::string& args, const std::string& stdin_text = "") {
    // Both ends of the generator's pipe are files, because std::system() offers no streams.
    // Standard input is redirected even when the text is empty: the script then reads end of file
    // at once and can't wait on the terminal the tests run in.
    const TempDir io("make-models");
    const fs::path in = io.path() / "in", out = io.path() / "out";
    write_file(in, stdin_text);
    // The three paths are single-quoted so that a blank in one doesn't split it. args goes in bare
    // since it holds several words, which means that callers quote the paths inside it themselves,
    // as in "all '{}'".
    const std::string cmd = fmt::format("/usr/bin/python3 '{}' {} < '{}' > '{}'", kMake.string(), args, in.string(),
                                        out.string());
    // A throw rather than an expectation, because this also runs inside the Models constructor,
    // where no value could report the failure. In a test body GoogleTest turns the exception into
    // a failure of that test.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_models.py failed: " + args);
    // The returned string is built before `io` is destroyed, so the output is read while its
    // folder is still in place.
    return read_file(out);
}

// The generated models, shared by every test and test program of the build tree and made again
// only when make_models.py changes (its "all" set).
struct Models {
    // Must stay the first member: default initialisers run in declaration order, and the paths
    // below are built from it.
    fs::path dir = VORTELL_TEST_MODELS;
    fs::path whisper = dir / "whisper.bin";
    fs::path whisper_cyrillic = dir / "whisper-cyrillic.bin";  // says "привет мир"
    // The voice as a download leaves it, with model.onnx and voice.onnx.json side by side.
    // Preparation consumes model.onnx, so tests prepare a copy and leave this folder as it is.
    fs::path piper = dir / "piper";
    // Already unpacked, so a test can copy it into a model folder and write the marker without
    // going through an archive.
    fs::path kokoro = dir / "kokoro";
    // Also unpacked. The Supertonic test packs it into a tar.bz2 first, because its preparation
    // step starts from an archive.
    fs::path supertonic = dir / "supertonic";
    // Holds config.json, tokenizer.json and model.safetensors. The reference vectors are computed
    // by the script from this same folder, so both sides of the comparison read the same weights.
    fs::path e5 = dir / "e5";

    // The members are initialised before this body runs, so `dir` can be passed on. If the
    // generator fails, the exception leaves the object unbuilt.
    Models() { make(fmt::format("all '{}'", dir.string())); }
};

// Built at the first call, so a run filtered down to tests without models doesn't start Python.
// Initialisation of a local static is thread-safe, and when the constructor throws, the next
// caller tries again instead of getting a half-made object.
Models& models() {
    static Models m;
    return m;
}

// Tests work on copies because preparation renames and deletes files, and the generated originals
// serve the other tests too. The folder is created first, with its parents, since fs::copy would
// make the last level only.
void copy_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    // Without overwrite_existing a file already at the target would be an error. The copy merges:
    // files that exist only in the target stay there, so a caller that needs a clean folder
    // removes it beforehand.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Makes the marker that tells the runtime a model is installed, for tests that place the files
// themselves instead of downloading them. The size of 1 isn't measured; the import test, which
// does check a size, reads a marker the service wrote.
models::LocalMarker marker_of(std::string id, std::string engine, models::LocalModelKind kind,
                              std::optional<std::string> language = std::nullopt) {
    models::LocalMarker m;
    m.id = std::move(id);
    // Copied from the member and not from the parameter, which has just been moved from.
    m.name = m.id;
    m.engine = std::move(engine);
    m.kind = kind;
    m.size_bytes = 1;
    m.language = std::move(language);
    return m;
}

// A rig with the engines installed and the providers registered.
struct EngineRig : Rig {
    // Kept here as well as handed to the providers, so that tests can look into the engines'
    // caches, for example loaded_paths(), while going through the public interfaces.
    std::shared_ptr<Engines> engines;
    // Uses `rt` of the Rig base, which is complete before the members of this struct are
    // initialised. On the way out the order reverses: the registry goes first, then this reference
    // to the engines, then the base.
    providers::ProviderRegistry registry{platform::http::Client::create(rt.executor())};
    EngineRig() {
        // The generated Whisper models are tiny: one thread decodes them fastest.
        whisper::test_set_threads(1);
        // Installation comes before registration because the providers are given the pointer it
        // returns. It also fills the preparation slots that tests later fetch with
        // runtime().engine().
        engines = Engines::install(service->runtime());
        register_providers(registry, service->runtime_ptr(), engines);
    }
    // A destructor's body runs before the members and the base are destroyed, so the engines are
    // released while the runtime and its threads still exist.
    ~EngineRig() { engines->release(std::chrono::seconds(3)); }
    LocalRuntime& runtime() { return service->runtime(); }
    // The result is dereferenced unchecked, so this takes only ids for which the runtime has a
    // folder. The folder itself may not exist yet, which is why callers create it or copy a tree
    // into it.
    fs::path dir(std::string_view id) { return *runtime().model_dir(id); }

    // Installs a model without a download: the file first, the marker last, so that nothing is
    // marked ready before its file is there. ASSERT_TRUE returns from this helper only and is the
    // reason it has to return void; the calling test goes on after a failure.
    void install_whisper(const std::string& id) {
        fs::create_directories(dir(id));
        fs::copy_file(models().whisper, dir(id) / "model.bin", fs::copy_options::overwrite_existing);
        ASSERT_TRUE(runtime().write_marker(marker_of(id, "whisper", models::LocalModelKind::stt)));
    }
    // Every call starts from a new in-memory store with nothing put into it, so the local
    // providers are shown to work without a key and the desktop's own secret store isn't involved.
    providers::ProviderEnv env() {
        return registry.env(secrets::Secrets(std::make_shared<secrets::MemoryBackend>()), "");
    }
    // The model id is passed on exactly as given, blanks included. One test relies on this to see
    // that " whisper-base " still finds its model.
    models::StageConfig stage(std::string provider, std::string model) {
        return models::StageConfig{models::StageKind::local, std::move(provider), std::move(model), std::nullopt};
    }
    // Every item of a synthesis stream.
    std::vector<providers::AudioItem> drain(providers::TtsProvider& tts, std::string text, providers::TtsOptions o,
                                            std::size_t keep = SIZE_MAX) {
        // A coroutine lambda reaches its captures through the lambda object, not through its own
        // frame. That temporary lives to the end of the full expression, and run() has returned
        // the items by then, so the references stay valid. Storing the awaitable and running it in
        // a later statement would break this.
        return run([&]() -> boost::asio::awaitable<std::vector<providers::AudioItem>> {
            std::vector<providers::AudioItem> items;
            auto stream = co_await tts.synthesize(text, o);
            // A failure before any stream becomes a list with one error item, so callers check
            // early and late failures the same way: size 1 and an item without a value.
            if (!stream) {
                items.push_back(std::unexpected(stream.error()));
                co_return items;
            }
            // Checked before next(), so with `keep` at 1 the second block isn't requested.
            // Returning then destroys the stream, which plays the listener who leaves halfway.
            // With SIZE_MAX the loop ends at the end of the stream.
            while (items.size() < keep) {
                auto item = co_await stream->next();
                // Two levels are told apart here: an empty optional is the end of the stream,
                // while an item holding an error is kept and the loop goes on. A test can
                // therefore see whether anything follows an error.
                if (!item) break;
                items.push_back(std::move(*item));
            }
            co_return items;
        }());
    }
};

// A sine of peak 8000 with a fixed step of 0.05 radians per sample, so its pitch follows the rate:
// about 127 Hz at 16000 samples per second and 64 Hz at 8000. The tests depend on its length, for
// example 8000 samples for one second at 8000.
std::vector<std::int16_t> tone(std::uint32_t rate, double seconds) {
    std::vector<std::int16_t> s(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.05));
    return s;
}

// ---- the catalogue as the engines make it --------------------------------------------------

TEST(LocalCatalog, WithTheEnginesBuiltInOnlyTheAnnouncedEntriesAreComingSoon) {
    // The download tests use a plain Rig with no engines installed, where Piper and E5 entries
    // show as coming soon. Here the engines are installed, so those entries have to drop out of
    // the list.
    EngineRig rig;
    const auto catalog = rig.run(rig.service->catalog());
    std::vector<std::string> soon;
    for (const auto& m : catalog.models) {
        if (m.coming_soon) soon.push_back(m.id);
    }
    // Compared as a whole and in the catalogue's order, so the test fails when an entry loses its
    // engine, when an announced one gains it, and when a new one is announced.
    EXPECT_EQ(soon, (std::vector<std::string>{"orpheus-3b", "sesame-csm-1b", "xtts-v2"}));
}

// ---- whisper.cpp ---------------------------------------------------------------------------

TEST(LocalWhisper, TranscribesThroughTheRegisteredProvider) {
    EngineRig rig;
    rig.install_whisper("whisper-base");
    // The blanks around the id are deliberate: it is trimmed on the way to the model, and the
    // provider must still be made.
    auto made = rig.registry.stt(rig.env(), rig.stage("local_whisper", " whisper-base "));
    ASSERT_TRUE(made) << made.error().message;
    auto& stt = **made;
    EXPECT_EQ(stt.id(), "local_whisper");
    // A null pointer is how this provider says that it has no live transcription; audio reaches it
    // as whole utterances through transcribe().
    EXPECT_EQ(stt.live({}, 16000), nullptr);

    providers::SttOptions o;
    o.language = "ro-RO";
    o.prompt = std::string(1000, 'x');  // only the first 400 characters go to the model
    const providers::AudioPcm16 audio{tone(8000, 1.0), 8000};  // resampled to 16 kHz on the way
    auto t = rig.run(stt.transcribe(audio, o));
    ASSERT_TRUE(t) << t.error().message;
    // The generated decoder writes its two words whatever it hears.
    EXPECT_EQ(t->text, "bună ziua");
    // The region is dropped: "ro-RO" in the options comes back as "ro".
    EXPECT_EQ(t->language, "ro");
    // Measured on the audio as it was given: 8000 samples at 8000 per second are 1000 ms, whatever
    // the resampling does.
    EXPECT_EQ(t->audio_ms, 1000u);
    ASSERT_TRUE(t->scores);
    EXPECT_EQ(t->scores->tokens, 2u);
    ASSERT_TRUE(t->scores->mean_logprob);
    // The logarithm of a probability is at most zero, and so is a mean of them. A positive value
    // would mean that something other than log-probabilities was averaged.
    EXPECT_LE(*t->scores->mean_logprob, 0.0f);
    // The run itself records the speed, so the text is there only after a transcription.
    EXPECT_FALSE(rig.runtime().speed_text("whisper-base").empty());
    // Loaded once (the factory's warm-up or the run), then kept.
    EXPECT_EQ(rig.engines->whisper->loaded_paths().size(), 1u);
    EXPECT_TRUE(rig.service->is_loaded(*rig.runtime().marker("whisper-base")));

    auto listed = rig.run(stt.list_models());
    ASSERT_TRUE(listed);
    // One entry, because the provider lists the models installed in this rig and not the whole
    // catalogue.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, "whisper-base");
    EXPECT_EQ((*listed)[0].source, providers::ModelSource::static_list);

    // Unloading through the models screen's path lets it go.
    ASSERT_TRUE(rig.service->unload("whisper-base"));
    EXPECT_TRUE(rig.engines->whisper->loaded_paths().empty());
}

TEST(LocalWhisper, ForeignLettersForTheCallLanguageBringAGreedyRetry) {
    EngineRig rig;
    const std::string id = "whisper-small";
    fs::create_directories(rig.dir(id));
    fs::copy_file(models().whisper_cyrillic, rig.dir(id) / "model.bin");
    ASSERT_TRUE(rig.runtime().write_marker(marker_of(id, "whisper", models::LocalModelKind::stt)));
    auto made = rig.registry.stt(rig.env(), rig.stage("local_whisper", id));
    ASSERT_TRUE(made) << made.error().message;
    // Fetches the instance that the provider uses too, as the cache is keyed by path. Its decode
    // counter can then be read from outside while the work goes through transcribe().
    auto loaded = rig.engines->whisper->get(rig.dir(id) / "model.bin");
    ASSERT_TRUE(loaded);
    const providers::AudioPcm16 audio{tone(16000, 1.0), 16000};
    struct Case {
        std::optional<std::string> language;
        std::uint64_t decodes;  // runs of the model for one utterance
    };
    // Nine Cyrillic letters are foreign to Romanian (and to the other three languages the check
    // knows); an automatic language or another language is never checked.
    const Case cases[] = {{"ro-RO", 2}, {"es", 2}, {"de", 1}, {std::nullopt, 1}};
    for (const auto& c : cases) {
        providers::SttOptions o;
        o.language = c.language;
        // The model stays loaded from case to case and its counter keeps growing, so each case
        // compares against its own starting value. A difference of 2 is the first pass plus the
        // greedy retry, 1 is the first pass alone.
        const auto before = (*loaded)->decodes();
        auto t = rig.run((*made)->transcribe(audio, o));
        ASSERT_TRUE(t) << t.error().message;
        EXPECT_EQ((*loaded)->decodes() - before, c.decodes) << c.language.value_or("auto");
        // The greedy text is no better (the same words), so the first one is kept.
        EXPECT_EQ(t->text, "привет мир");
    }
}

TEST(LocalWhisper, KeepsTwoModelsAndARunningOneStaysUsable) {
    EngineRig rig;
    for (auto id : {"whisper-small", "whisper-base", "whisper-medium"}) rig.install_whisper(id);
    auto& engine = *rig.engines->whisper;
    // Holding this result is the point of the test: it owns a share of the model, so eviction
    // removes the model from the cache without freeing it.
    auto small = engine.get(rig.dir("whisper-small") / "model.bin");
    ASSERT_TRUE(small) << small.error().message;
    ASSERT_TRUE(engine.get(rig.dir("whisper-base") / "model.bin"));
    // A third load evicts the least recently used (small), which a run still holds.
    ASSERT_TRUE(engine.get(rig.dir("whisper-medium") / "model.bin"));
    const auto paths = engine.loaded_paths();
    // Three loads with room for two. The list runs from the least to the most recently used, so
    // after small, base, medium it reads base, medium.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], rig.dir("whisper-base") / "model.bin");
    EXPECT_EQ(paths[1], rig.dir("whisper-medium") / "model.bin");
    const auto samples = whisper::to_f32_16k({tone(16000, 0.5), 16000});
    // Decodes on the evicted model. This works because `small` still owns it; if the cache freed
    // the memory at eviction, this call would read freed memory.
    auto out = (*small)->decode(samples, "ro", std::nullopt, whisper::DecodeOptions::retry_pass());
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->text, "bună ziua");
    EXPECT_EQ((*small)->idle_states(), 1u);  // the state went back to the pool
}

// Each file is the good one with a single defect, so a refusal can be traced to that defect. An
// error value must come back: an abort inside the library would take the whole program down, not
// just the call.
TEST(LocalWhisper, RefusesMalformedFilesInsteadOfAborting) {
    const std::string good = read_file(models().whisper);
    // Overwrites four bytes at an offset in a copy of the good file. Past the 4-byte magic the
    // header is a row of 32-bit numbers, so 4 + 10 * 4 = 44 is the eleventh, the weight type, and
    // 4 + 2 * 4 = 12 is the third, the encoder's width.
    auto patched = [&](std::size_t at, std::uint32_t v) {
        std::string s = good;
        std::memcpy(s.data() + at, &v, 4);
        return s;
    };
    // The tensor table starts after the header, filters and vocabulary; its first header's
    // n_dims is found by the generator's layout: search for the first tensor's name.
    const std::size_t name_at = good.find("encoder.positional_embedding");
    // Checked before the subtraction: npos minus 20 is still an enormous offset, and patched()
    // would then write far outside the string.
    ASSERT_NE(name_at, std::string::npos);
    const std::size_t first_tensor = name_at - 5 * 4;  // n_dims, name length, type, 2 dims
    // The order matters for one entry: the preparation step at the end of the test takes its
    // truncated file from index 1.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"not a model", "hello, this is not a model at all"},
        {"cut short", good.substr(0, good.size() / 2)},
        {"32-bit weights", patched(4 + 10 * 4, 0)},
        {"five dimensions", patched(first_tensor, 5)},
        {"huge width", patched(4 + 2 * 4, 1 << 20)},
        {"no tensors", good.substr(0, first_tensor)},
    };
    EngineRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = rig.data.path() / "bad.bin";
        write_file(p, c.bytes);
        // Asked in both ways, since the check runs alone on a fresh download while get() has to
        // refuse a file that was damaged later.
        auto checked = whisper::check_model_file(p);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().code, ErrorCode::provider);
        auto loaded = rig.engines->whisper->get(p);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().code, ErrorCode::provider);
    }
    // The counterpart of the cases: the untouched file passes, so the refusals come from the
    // damage and not from something the check dislikes in generated models.
    EXPECT_TRUE(whisper::check_model_file(models().whisper));
    auto missing = rig.engines->whisper->get(rig.data.path() / "none.bin");
    ASSERT_FALSE(missing);
    // A file that isn't there has its own code, not_found, so a caller can tell it from a file
    // that is there but can't be used, which gives provider.
    EXPECT_EQ(missing.error().code, ErrorCode::not_found);
    // A bad download fails at the preparation step, before the marker.
    write_file(rig.dir("whisper-base") / "model.bin", cases[1].bytes);
    EXPECT_FALSE(rig.runtime().engine(LocalEngine::whisper)->prepare(rig.dir("whisper-base")));
}

TEST(LocalWhisper, ResolvesTheRequestedOrTheBestReadyModel) {
    // The rules behind the rows: blanks are trimmed; a blank request takes the best ready model,
    // so medium wins over base; an imported model counts when it is the only one; a named model
    // that isn't ready is an error and doesn't fall back to base.
    const struct {
        std::vector<std::string> ready;
        std::string requested;
        std::optional<std::string> expected;  // none: provider error
    } cases[] = {
        {{"whisper-small"}, "  whisper-small ", "whisper-small"},
        {{"whisper-base", "whisper-medium"}, "", "whisper-medium"},
        {{"import-whisper-mine"}, " ", "import-whisper-mine"},
        {{"whisper-base"}, "whisper-small", std::nullopt},
        {{}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        // A new rig for each row, because models installed for one row would count as ready in the
        // next.
        EngineRig rig;
        for (const auto& id : c.ready) rig.install_whisper(id);
        auto got = whisper::resolve(rig.runtime(), c.requested);
        if (c.expected) {
            ASSERT_TRUE(got) << c.requested;
            EXPECT_EQ(got->id, *c.expected);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().code, ErrorCode::provider);
        }
    }
    // The registry's factory fails with the same error.
    EngineRig rig;
    auto made = rig.registry.stt(rig.env(), rig.stage("local_whisper", "whisper-small"));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, ErrorCode::provider);
}

TEST(LocalWhisper, AudioAndTextHelpers) {
    // Samples are divided by 32768: 16384 gives 0.5 and -32768 gives exactly -1. The rate of 0
    // leads to no resampling and no division by it: two samples in, two out.
    EXPECT_EQ(whisper::to_f32_16k({{16384, -32768}, 0}), (std::vector<float>{0.5f, -1.0f}));
    // A quarter of a second at 8000 is 2000 samples, which become 4000 at 16 kHz.
    EXPECT_EQ(whisper::to_f32_16k({tone(8000, 0.25), 8000}).size(), 4000u);
    EXPECT_EQ(whisper::join_words("  bună\tziua \n  lume "), "bună ziua lume");
    EXPECT_EQ(whisper::join_words(" \n "), "");
    // Rows with a false flag or another provider are left out, a repeated model counts once, and
    // the result is sorted: whisper-base comes out first though it was listed second.
    EXPECT_EQ(startup_whisper_models({{true, "local_whisper", "whisper-small"},
                                      {true, "local_whisper", "whisper-base"},
                                      {true, "local_whisper", "whisper-small"},
                                      {false, "local_whisper", "whisper-medium"},
                                      {true, "deepgram", "nova-3"}}),
              (std::vector<std::string>{"whisper-base", "whisper-small"}));
}

// ---- the synthesis bridge ------------------------------------------------------------------

TEST(SynthesisBridge, SharedHelpers) {
    // Values are limited to the range from -1 to 1, multiplied by 32767 and cut toward zero: 0.5
    // gives 16383.5, hence 16383. The lowest result is -32767, so negating a sample can't
    // overflow.
    EXPECT_EQ(tts::to_i16(std::vector<float>{1.5f, -1.2f, 0.5f, -0.5f, 0.0f}),
              (std::vector<std::int16_t>{32767, -32767, 16383, -16383, 0}));
    // Loud means above 300 in absolute value. The first loud sample is 5000 and the last 6000; 480
    // samples (20 ms) are kept before and 3600 (150 ms) after. That is 4520 to 9600 with both ends
    // included, 5081 samples.
    std::vector<std::int16_t> s(24000, 0);
    s[5000] = 301;
    s[6000] = -400;
    const auto trimmed = tts::trim_silence(s, 24000);
    EXPECT_EQ(trimmed.size(), (6000 + 3600) - (5000 - 480) + 1);
    // The margin of 480 puts the first loud sample at index 480, which shows that the cut was made
    // at the right place and not merely with the right length.
    EXPECT_EQ(trimmed[480], 301);
    // Exactly 300 isn't above the limit, so a buffer full of it counts as silence and nothing is
    // kept.
    EXPECT_TRUE(tts::trim_silence(std::vector<std::int16_t>(100, 300), 24000).empty());
    std::vector<std::int16_t> edge(100, 0);
    edge[2] = 1000;
    EXPECT_EQ(tts::trim_silence(edge, 24000).size(), 100u);  // clipped to the buffer

    EXPECT_TRUE(tts::sentences("").empty());
    EXPECT_EQ(tts::sentences("Bună ziua"), (std::vector<std::string>{"Bună ziua"}));
    // Text with no letters is trimmed but still handed on as one sentence, unlike the empty
    // string, which gives none.
    EXPECT_EQ(tts::sentences("  !!! "), (std::vector<std::string>{"!!!"}));
    // A comma doesn't end a sentence, and the last piece counts although no mark closes it: three
    // in all.
    EXPECT_EQ(tts::sentences("Bună ziua, domnule. Ce mai faceți azi? Eu bine").size(), 3u);

    // Zero, negative and non-finite speeds mean normal speed and aren't clamped: infinity gives
    // 1.0, not the upper limit. Other values are held between 0.8 and 1.6, so 0.5 becomes 0.8 and
    // 3.0 becomes 1.6.
    for (float f : {0.0f, -1.0f, NAN, INFINITY}) EXPECT_EQ(tts::bounded_speed(f), 1.0f);
    EXPECT_EQ(tts::bounded_speed(0.5f), 0.8f);
    EXPECT_EQ(tts::bounded_speed(3.0f), 1.6f);
    // Half of the hardware threads, rounded down and held between 2 and 4: 5 gives 2, 7 gives 3,
    // 64 gives 4. Zero, which the standard library reports when the number is unknown, falls to
    // the lower limit.
    EXPECT_EQ(tts::thread_count(0u), 2);
    EXPECT_EQ(tts::thread_count(4u), 2);
    EXPECT_EQ(tts::thread_count(5u), 2);
    EXPECT_EQ(tts::thread_count(6u), 3);
    EXPECT_EQ(tts::thread_count(7u), 3);
    EXPECT_EQ(tts::thread_count(8u), 4);
    EXPECT_EQ(tts::thread_count(64u), 4);
}

TEST(SynthesisBridge, SentenceWorkStopsWhenTheCallerGoesAndEndsOnAFailedSentence) {
    EngineRig rig;
    // Sentence by sentence into the stream, as Kokoro and Supertonic speak: the caller takes the
    // first block and drops the stream; the sentence in progress may finish, no further one starts.
    std::atomic<int> spoken{0};
    // Set as the work's last act. Like the counter it is atomic, because the work runs on a pool
    // thread while the test reads both from its own.
    std::atomic<bool> ended{false};
    auto one = [&](const std::string&) -> Result<std::vector<std::int16_t>> {
        ++spoken;
        // Makes a sentence take long enough for the caller to drop the stream before the later
        // ones start. With no delay all four could be spoken before the drop is noticed, and the
        // limit below would fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::vector<std::int16_t>(480, 100);
    };
    auto work = [&](tts::AudioSink& sink) {
        kokoro::speak_sentences(sink, rig.runtime(), "kokoro-82m-v1", {"Unu.", "Doi.", "Trei.", "Patru."}, 24000, one);
        ended = true;
    };
    auto firsts = rig.run([&]() -> boost::asio::awaitable<std::size_t> {
        auto stream = tts::start_stream(rig.rt.executor(), rig.rt.blocking_pool(), work);
        auto first = co_await stream.next();
        // Leaving the coroutine destroys `stream`, and that is the whole signal that the caller
        // has gone; nothing is cancelled explicitly. A missing or failed first item gives 0 and
        // fails the size check.
        co_return first && *first ? (*first)->samples.size() : 0;
    }());
    EXPECT_EQ(firsts, 480u);
    // Waits for two reasons: the count is final once the work has ended, and the work refers to
    // locals of this test, which must outlive it.
    ASSERT_TRUE(testing::wait_until([&] { return ended.load(); }));
    // The first sentence plus at most the one in progress when the stream went. It is an upper
    // limit because the drop may be seen before the second begins.
    EXPECT_LE(spoken.load(), 2);

    // A failing second sentence: the first block, then the error, and nothing after it.
    spoken = 0;
    auto failing = [&](const std::string& s) -> Result<std::vector<std::int16_t>> {
        ++spoken;
        if (s == "Doi.") return fail(ErrorCode::provider, "no audio");
        return std::vector<std::int16_t>(480, 100);
    };
    auto items = rig.run([&]() -> boost::asio::awaitable<std::vector<providers::AudioItem>> {
        auto stream = tts::start_stream(rig.rt.executor(), rig.rt.blocking_pool(), [&](tts::AudioSink& sink) {
            kokoro::speak_sentences(sink, rig.runtime(), "kokoro-82m-v1", {"Unu.", "Doi.", "Trei."}, 24000, failing);
        });
        std::vector<providers::AudioItem> out;
        while (auto item = co_await stream.next()) out.push_back(std::move(*item));
        co_return out;
    }());
    // The block of "Unu." and then the error of "Doi."; the count of 2 further down shows that
    // "Trei." wasn't even attempted.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0]);
    ASSERT_FALSE(items[1]);
    EXPECT_EQ(items[1].error().message, "no audio");
    EXPECT_EQ(spoken.load(), 2);
}

// ---- Piper ---------------------------------------------------------------------------------

TEST(PiperVoices, ConfigurationTokensAndMetadata) {
    auto c = piper::PiperConfig::parse(R"({"audio":{"sample_rate":22050},"espeak":{"voice":"ro"},
        "phoneme_id_map":{"_":[0],"^":[1],"ab":[5],"a":[14],"x":[]}})");
    ASSERT_TRUE(c) << c.error().message;
    // Only symbols of one character with an id are written: "ab" is too long and "x" has an empty
    // list. The lines follow the ids, 0, 1, 14, and not the order of the characters, which would
    // put ^ before _.
    EXPECT_EQ(c->tokens_txt(), "_ 0\n^ 1\na 14\n");
    // Read by position, so the order of the pairs is part of what is tested. The configuration
    // names neither a language nor a number of speakers, and the values "Unknown" and "1" are what
    // stands in for them.
    const auto meta = c->sherpa_metadata();
    EXPECT_EQ(meta[2], (std::pair<std::string, std::string>{"language", "Unknown"}));
    EXPECT_EQ(meta[5], (std::pair<std::string, std::string>{"n_speakers", "1"}));
    EXPECT_EQ(meta[6], (std::pair<std::string, std::string>{"sample_rate", "22050"}));
    std::string field;
    // The protobuf form of a length-delimited field. The tag is 2 * 8 + 2 = 0x12. The length 200
    // needs two varint bytes: its low seven bits, 0x48, with the continuation bit set give 0xC8,
    // and the remaining 1 follows as 0x01.
    piper::len_field(2, std::string(200, 'v'), field);
    EXPECT_EQ(field.substr(0, 3), std::string("\x12\xC8\x01", 3));
    // Field 14 of an ONNX model, so the tag is 14 * 8 + 2 = 0x72. Its content is 6 bytes: key
    // field 0x0A, length 1, "k", then value field 0x12, length 1, "v". With the tag and the length
    // byte that makes 8.
    EXPECT_EQ(piper::metadata_props({{"k", "v"}}), std::string("\x72\x06\x0A\x01k\x12\x01v", 8));

    // One way to be refused for each row: JSON that is cut off, phonemes of type "text" in place
    // of espeak's, and no espeak voice named.
    const struct {
        const char* json;
        ErrorCode code;
    } bad[] = {
        {"{", ErrorCode::invalid_input},
        {R"({"audio":{"sample_rate":1},"phoneme_id_map":{},"phoneme_type":"text","espeak":{"voice":"ro"}})",
         ErrorCode::invalid_input},
        {R"({"audio":{"sample_rate":1},"phoneme_id_map":{}})", ErrorCode::invalid_input},
    };
    for (const auto& b : bad) {
        auto r = piper::PiperConfig::parse(b.json);
        ASSERT_FALSE(r) << b.json;
        EXPECT_EQ(r.error().code, b.code);
    }
    // Between the points (1.209, 1.4) and (1.319, 1.6).
    EXPECT_NEAR(piper::calibrated_speed(tts::bounded_speed(1.25f)), 1.4745f, 0.001f);
    // Zero is first bounded to normal speed, which calibration leaves at 1. The row below is the
    // other end: 1.6 is the most that bounded_speed lets through, so 2.35 is the highest speed a
    // bounded request reaches.
    EXPECT_FLOAT_EQ(piper::calibrated_speed(tts::bounded_speed(0.0f)), 1.0f);
    EXPECT_FLOAT_EQ(piper::calibrated_speed(1.6f), 2.35f);
}

TEST(PiperVoices, DownloadPreparesWithTheSystemPhonemeDataAndTheProviderSpeaks) {
    EngineRig rig;
    const std::string id = "piper-ro_RO-mihai-medium";
    copy_tree(models().piper, rig.dir(id));
    // Before the phoneme data exists the factory refuses (the voice is there).
    ASSERT_TRUE(rig.runtime().write_marker(marker_of(id, "piper", models::LocalModelKind::tts, "ro-RO")));
    // Files and marker are both in place at this point, so the phoneme data is the one thing left
    // that can make the factory refuse.
    auto refused = rig.registry.tts(rig.env(), rig.stage("local_piper", id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::provider);

    // The download's steps: the shared phoneme data is copied from the system's espeak-ng data
    // (a real copy, not a link), then the voice is prepared.
    const auto slot = *rig.runtime().engine(LocalEngine::piper);
    ASSERT_TRUE(slot.prepare_shared());
    EXPECT_TRUE(rig.runtime().espeak_ready());
    const fs::path data = rig.runtime().shared_dir() / "espeak-ng-data";
    EXPECT_FALSE(fs::is_symlink(data));
    EXPECT_EQ(read_file(data / "ro_dict"), read_file(fs::path(kEspeakData) / "ro_dict"));
    auto prepared = slot.prepare(rig.dir(id));
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(*prepared, "ro-RO");
    // The raw network doesn't stay beside the prepared one. The second preparation below therefore
    // has to manage without model.onnx.
    EXPECT_FALSE(fs::exists(rig.dir(id) / "model.onnx"));
    EXPECT_TRUE(fs::exists(rig.dir(id) / "tokens.txt"));
    // Preparing again reads the kept configuration.
    ASSERT_TRUE(slot.prepare(rig.dir(id)));

    auto made = rig.registry.tts(rig.env(), rig.stage("local_piper", id));
    ASSERT_TRUE(made) << made.error().message;
    providers::TtsOptions o;
    o.language = "ro-RO";
    auto items = rig.drain(**made, "Bună ziua. Ce mai faceți?", o);
    std::size_t samples = 0;
    for (const auto& item : items) {
        ASSERT_TRUE(item) << item.error().message;
        EXPECT_EQ(item->sample_rate, 22050u);
        samples += item->samples.size();
    }
    EXPECT_GE(items.size(), 2u);  // one chunk per sentence, as the library produces them
    // At least a quarter of a second of sound in total, so chunks that are empty or nearly so
    // don't pass.
    EXPECT_GT(samples, 22050u / 4);
    EXPECT_TRUE(rig.service->is_loaded(*rig.runtime().marker(id)));
    EXPECT_FALSE(rig.runtime().speed_text(id).empty());

    // A listener gone after the first chunk stops the work quietly.
    auto first = rig.drain(**made, "Unu. Doi. Trei. Patru.", o, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0]);

    auto voices = rig.run((*made)->list_voices(std::nullopt));
    ASSERT_TRUE(voices);
    ASSERT_EQ(voices->size(), 1u);
    EXPECT_EQ((*voices)[0].name, "Mihai (română)");

    // An unknown voice fails before any stream.
    o.model = "piper-nope";
    auto none = rig.drain(**made, "Salut", o);
    ASSERT_EQ(none.size(), 1u);
    ASSERT_FALSE(none[0]);
    EXPECT_EQ(none[0].error().code, ErrorCode::provider);
}

// The shared phoneme data lost under an installed voice: the card says so and offers a repair,
// which copies the data again from the system package without fetching the voice.
TEST(PiperVoices, LostPhonemeDataIsRepairedWithoutDownloadingTheVoice) {
    EngineRig rig;
    i18n::set_app_lang(i18n::UiLanguage::en);
    // Puts the language back in a destructor, so it also happens when an ASSERT leaves the test
    // early. The setting belongs to the whole application and would otherwise change the texts
    // that later tests see.
    struct Romanian {
        ~Romanian() { i18n::set_app_lang(i18n::UiLanguage::ro); }
    } restore;
    const std::string id = "piper-ro_RO-mihai-medium";
    copy_tree(models().piper, rig.dir(id));
    const auto slot = *rig.runtime().engine(LocalEngine::piper);
    ASSERT_TRUE(slot.prepare_shared());
    ASSERT_TRUE(slot.prepare(rig.dir(id)));
    ASSERT_TRUE(rig.runtime().write_marker(marker_of(id, "piper", models::LocalModelKind::tts, "ro-RO")));
    // Asks for the catalogue afresh at each call, because the state under test changes between
    // calls.
    auto listed = [&] {
        // The loop binds a reference to a member of the temporary catalogue, which keeps the whole
        // temporary alive until the loop ends. The entry is returned by value, so it outlives it.
        for (auto& m : rig.run(rig.service->catalog()).models) {
            if (m.id == id) return m;
        }
        ADD_FAILURE() << "not listed";
        return LocalModel{};
    };
    EXPECT_FALSE(listed().needs_repair);

    // Only the data folder goes; the rest of the shared folder stays. The loss therefore has to be
    // noticed from the data itself and not from a record that it was once installed.
    fs::remove_all(rig.runtime().shared_dir() / "espeak-ng-data");
    const std::string missing =
        "The espeak-ng data for Piper voices is missing. Repair the voice in Local models (its Repair button).";
    const auto broken = listed();
    EXPECT_TRUE(broken.needs_repair);
    // The voice's own files are intact, so it still counts as installed. The repair flag and the
    // error carry the trouble, not the status.
    EXPECT_EQ(broken.status, LocalModelStatus::on_disk);
    EXPECT_EQ(broken.error, missing);
    auto refused = rig.registry.tts(rig.env(), rig.stage("local_piper", id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, missing);

    // Kept to compare after the repair: the same bytes show that the prepared voice was left as it
    // was.
    const std::string voice = read_file(rig.dir(id) / "voice.onnx");
    auto repaired = rig.run(rig.service->repair(id));
    ASSERT_TRUE(repaired) << repaired.error().message;
    EXPECT_TRUE(rig.runtime().espeak_ready());
    EXPECT_EQ(read_file(rig.dir(id) / "voice.onnx"), voice);
    EXPECT_TRUE(rig.runtime().marker(id));
    const auto fixed = listed();
    EXPECT_FALSE(fixed.needs_repair);
    EXPECT_FALSE(fixed.error);
    auto made = rig.registry.tts(rig.env(), rig.stage("local_piper", id));
    ASSERT_TRUE(made) << made.error().message;
    auto items = rig.drain(**made, "Bună ziua.", {});
    ASSERT_FALSE(items.empty());
    for (const auto& item : items) ASSERT_TRUE(item) << item.error().message;

    // Nothing to repair: a model that is not installed, an engine that shares nothing.
    auto unknown = rig.run(rig.service->repair("piper-en_US-amy-medium"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, ErrorCode::not_found);
    rig.install_whisper("whisper-base");
    auto whisper = rig.run(rig.service->repair("whisper-base"));
    ASSERT_FALSE(whisper);
    EXPECT_EQ(whisper.error().message, "This model has nothing to repair.");
}

TEST(PiperVoices, WithoutTheSystemPackageThePhonemeDataIsAClearError) {
    TempDir d("espeak");
    const fs::path shared = d.path() / "_shared";
    // Two ways for a candidate to be useless: a path that doesn't exist, and a folder that exists
    // but holds no phoneme data.
    const fs::path none[] = {d.path() / "no-such-data", d.path()};
    auto missing = piper::ensure_espeak(shared, none);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::provider);
    {
        i18n::ScopedLanguage en(i18n::UiLanguage::en);
        EXPECT_EQ(piper::ensure_espeak(shared, none).error().message,
                  "The espeak-ng phoneme data that Piper voices need isn't installed on this computer. Install the "
                  "package espeak-ng-data (sudo apt install espeak-ng-data) and try again.");
    }
    EXPECT_FALSE(fs::exists(shared / "espeak-ng-data"));
    // Installed once, it is kept: no system data is needed any more.
    const fs::path debian[] = {kEspeakData};
    ASSERT_TRUE(piper::ensure_espeak(shared, debian));
    EXPECT_TRUE(piper::ensure_espeak(shared, none));
}

TEST(PiperVoices, ImportedThroughALinkKeepsTheChosenNameAndSpeaks) {
    EngineRig rig;
    // The import words its texts on the runtime's threads, in the application's language.
    struct English {
        English() { i18n::set_app_lang(i18n::UiLanguage::en); }
        ~English() { i18n::set_app_lang(i18n::UiLanguage::ro); }
    } english;
    // A download cache: the files are named after their hashes, the snapshot links carry the names.
    const fs::path cache = rig.data.path() / "cache";
    fs::create_directories(cache / "blobs");
    fs::create_directories(cache / "snapshot");
    fs::copy_file(models().piper / "model.onnx", cache / "blobs" / "9f2c41d0");
    fs::copy_file(models().piper / "voice.onnx.json", cache / "blobs" / "77ab03e5");
    // A relative link target is resolved from the folder of the link, so "../blobs" leads from
    // snapshot to its sibling whatever the current directory is.
    fs::create_symlink("../blobs/9f2c41d0", cache / "snapshot" / "Ana Voice.onnx");
    fs::create_symlink("../blobs/77ab03e5", cache / "snapshot" / "Ana Voice.onnx.json");

    auto imported = rig.run(rig.service->import_file((cache / "snapshot" / "Ana Voice.onnx").string()));
    ASSERT_TRUE(imported) << imported.error().message;
    // Made from the name of the link: lower case, with the blank turned into an underscore. Had
    // the link been resolved first, the hash 9f2c41d0 would be in the id, and the configuration
    // beside it would not be found under the expected name.
    EXPECT_EQ(imported->id, "import-piper-ana_voice");
    EXPECT_EQ(imported->name, "Ana Voice (imported)");
    EXPECT_EQ(imported->kind, models::LocalModelKind::tts);
    EXPECT_EQ(imported->status, LocalModelStatus::on_disk);
    const auto marker = rig.runtime().marker(imported->id);
    ASSERT_TRUE(marker);
    EXPECT_TRUE(marker->imported);
    EXPECT_EQ(marker->engine, "piper");
    EXPECT_EQ(marker->language, "ro-RO");
    // The folder as preparation left it, before the marker was written.
    const fs::path folder = rig.dir(imported->id);
    // The marker records the folder's size from before it was written, so its own file is taken
    // off the present total.
    EXPECT_EQ(marker->size_bytes, dir_size(folder) - fs::file_size(folder / ".ready.json"));
    EXPECT_TRUE(rig.runtime().espeak_ready());
    EXPECT_FALSE(fs::exists(rig.dir(imported->id) / "model.onnx"));
    EXPECT_TRUE(fs::exists(cache / "blobs" / "9f2c41d0"));  // the chosen file stays where it is

    auto made = rig.registry.tts(rig.env(), rig.stage("local_piper", imported->id));
    ASSERT_TRUE(made) << made.error().message;
    auto items = rig.drain(**made, "Bună ziua.", {});
    ASSERT_FALSE(items.empty());
    for (const auto& item : items) ASSERT_TRUE(item) << item.error().message;

    // The same name again takes the next id; a Whisper model chosen through a link keeps its name.
    EXPECT_EQ(rig.run(rig.service->import_file((cache / "snapshot" / "Ana Voice.onnx").string()))->id,
              "import-piper-ana_voice-2");
    fs::copy_file(models().whisper, cache / "blobs" / "c0ffee");
    fs::create_symlink("../blobs/c0ffee", cache / "snapshot" / "ggml-tiny.bin");
    auto whisper = rig.run(rig.service->import_file((cache / "snapshot" / "ggml-tiny.bin").string()));
    ASSERT_TRUE(whisper) << whisper.error().message;
    EXPECT_EQ(whisper->id, "import-whisper-ggml-tiny");

    // Refused: no configuration beside the chosen file; a network too small to be a voice, which
    // leaves no folder behind.
    fs::create_symlink("../blobs/9f2c41d0", cache / "snapshot" / "lone.onnx");
    auto lone = rig.run(rig.service->import_file((cache / "snapshot" / "lone.onnx").string()));
    ASSERT_FALSE(lone);
    EXPECT_EQ(lone.error().message, "The configuration file “lone.onnx.json” must sit next to the Piper voice.");
    // These 13 bytes are far below the 1024 that preparation asks for. The configuration copied
    // next makes the size the only ground for refusal.
    write_file(cache / "snapshot" / "tiny.onnx", "not a network");
    fs::copy_file(models().piper / "voice.onnx.json", cache / "snapshot" / "tiny.onnx.json");
    auto tiny = rig.run(rig.service->import_file((cache / "snapshot" / "tiny.onnx").string()));
    ASSERT_FALSE(tiny);
    EXPECT_EQ(tiny.error().code, ErrorCode::invalid_input);
    EXPECT_FALSE(fs::exists(rig.dir("import-piper-tiny")));
    // Phoneme data that cannot be installed stops the import before any model folder is made.
    auto slot = *rig.runtime().engine(LocalEngine::piper);
    // `slot` is a copy, so the change takes effect only once it is installed again on the next
    // line. It replaces the step that would otherwise find the data from the first import.
    slot.prepare_shared = []() -> Result<void> { return fail(ErrorCode::provider, "no phoneme data"); };
    rig.runtime().install_engine(LocalEngine::piper, slot);
    // Supplies the configuration that "lone.onnx" lacked above, so this time the import gets past
    // that check and fails at the phoneme data.
    fs::create_symlink("../blobs/77ab03e5", cache / "snapshot" / "lone.onnx.json");
    auto no_data = rig.run(rig.service->import_file((cache / "snapshot" / "lone.onnx").string()));
    ASSERT_FALSE(no_data);
    EXPECT_EQ(no_data.error().message, "no phoneme data");
    EXPECT_FALSE(fs::exists(rig.dir("import-piper-lone")));
}

TEST(PiperVoices, PreparationRefusesASmallNetwork) {
    TempDir d("piper");
    copy_tree(models().piper, d.path());
    // One byte under the smallest size accepted; the second half of the test uses exactly 1024.
    // Since a run of the letter x then passes, preparation judges the network by its size and
    // doesn't parse it.
    write_file(d.path() / "model.onnx", std::string(1023, 'x'));
    auto r = piper::prepare_voice(d.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
    write_file(d.path() / "model.onnx", std::string(1024, 'x'));
    EXPECT_TRUE(piper::prepare_voice(d.path()));
}

// The files a model's folder gets written whole (the ready marker, a prepared voice and its
// tokens, the prepared files' digests), each with a file of the user's hard-linked at its name or
// at the name it was once written to first: the file is written, the user's keeps its bytes.
TEST(PiperVoices, TheModelsFilesAreNeverWrittenThroughAnotherName) {
    EngineRig rig;
    const fs::path folder = rig.dir("piper-linked");
    // Drops the language that prepare_voice returns, so that it fits the table's common signature,
    // and passes an error on unchanged.
    auto prepare = [&]() -> Result<void> {
        auto prepared = piper::prepare_voice(folder);
        if (!prepared) return fail(std::move(prepared).error());
        return {};
    };
    const struct {
        std::string linked;  // the name, in the model's folder, of the user's file
        // std::function, because the lambdas in the table have different types. They capture
        // `rig`, `folder` and `prepare` by reference, so those must be declared before the table.
        std::function<Result<void>()> write;
        std::string written;  // the file that must then hold what the application wrote
    } cases[] = {
        {".ready.json", [&] { return rig.runtime().write_marker(marker_of("piper-linked", "piper", models::LocalModelKind::tts)); },
         ".ready.json"},
        {".ready.json.tmp", [&] { return rig.runtime().write_marker(marker_of("piper-linked", "piper", models::LocalModelKind::tts)); },
         ".ready.json"},
        {"tokens.txt", prepare, "tokens.txt"},
        {"voice.onnx.tmp", prepare, "voice.onnx"},
        {".prepared.json", [&] { return write_prepared_manifest(folder, {"tokens.txt"}); }, ".prepared.json"},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder);
        copy_tree(models().piper, folder);
        // Gives the manifest case a file to digest. In the tokens case it is removed again below
        // and replaced by the link.
        write_file(folder / "tokens.txt", "tokens");
        const fs::path users = rig.data.path() / "users.txt";
        write_file(users, "the user's");
        // A hard link can't be created over an existing name. Removing a name that isn't there is
        // no error, so the line serves all rows.
        fs::remove(folder / c.linked);
        fs::create_hard_link(users, folder / c.linked);
        auto done = c.write();
        ASSERT_TRUE(done) << c.linked << ": " << done.error().message;
        EXPECT_TRUE(read_file(users) == "the user's") << c.linked;  // not printed: it may be a network's bytes
        // A count of 1 shows that the written file is one of its own. Unchanged bytes in the
        // user's file alone wouldn't show that the two names had been parted.
        EXPECT_EQ(fs::hard_link_count(folder / c.written), 1u) << c.linked;
        EXPECT_NE(read_file(folder / c.written), "the user's") << c.linked;
        fs::remove(users);
    }
}

TEST(PiperVoices, PhonemeDataUnpacksSafely) {
    TempDir d("espeak");
    const fs::path shared = d.path() / "_shared";
    // Builds an archive from a comma-separated list of entry names, each holding "x". Python's
    // zipfile.writestr is used since it lets a test name entries that don't exist as files, such
    // as one starting with "../".
    auto zip = [&](const std::string& name, const std::string& entries) {
        const fs::path z = d.path() / name;
        const std::string cmd = fmt::format(
            "/usr/bin/python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w');"
            "[z.writestr(e, 'x') for e in sys.argv[2].split(',') if e]\" '{}' '{}'",
            z.string(), entries);
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return z;
    };
    // A leftover staging folder goes; an entry climbing out or absolute is skipped.
    fs::create_directories(shared / "espeak-ng-data.tmp");
    write_file(shared / "espeak-ng-data.tmp" / "stale", "x");
    ASSERT_TRUE(piper::extract_espeak(zip("a.zip", "phontab,ro_dict,../escape,/abs"), shared));
    EXPECT_TRUE(fs::exists(shared / "espeak-ng-data" / "ro_dict"));
    EXPECT_FALSE(fs::exists(d.path() / "escape"));
    EXPECT_FALSE(fs::exists(shared / "espeak-ng-data.tmp"));
    EXPECT_EQ(read_file(shared / ".espeak-ready"), "ok");
    // The same entries under a top folder give the same data.
    ASSERT_TRUE(piper::extract_espeak(zip("b.zip", "espeak-ng-data/phontab,espeak-ng-data/en_dict"), shared));
    EXPECT_TRUE(fs::exists(shared / "espeak-ng-data" / "en_dict"));
    // Without "phontab" the earlier data stays.
    auto empty = piper::extract_espeak(zip("c.zip", "other"), shared);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, ErrorCode::io);
    EXPECT_TRUE(fs::exists(shared / "espeak-ng-data" / "en_dict"));
    // Not an archive: refused before anything is staged.
    fs::remove_all(shared / "espeak-ng-data.tmp");
    write_file(d.path() / "text.zip", "just text");
    auto damaged = piper::extract_espeak(d.path() / "text.zip", shared);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().code, ErrorCode::io);
    EXPECT_FALSE(fs::exists(shared / "espeak-ng-data.tmp"));
}

// ---- Kokoro --------------------------------------------------------------------------------

TEST(KokoroVoices, VoicesByNameOrDisplayName) {
    // The pair is the speaker number and the voice's full name. With no voice asked for it is
    // number 3, af_heart; names are compared without regard to case or surrounding blanks, and the
    // short display name works too.
    EXPECT_EQ(kokoro::sid_of(std::nullopt)->first, 3);
    EXPECT_EQ(kokoro::sid_of(std::string(" AF_HeArT "))->first, 3);
    EXPECT_EQ(kokoro::sid_of(std::string("heart"))->second, "af_heart");
    EXPECT_EQ(kokoro::sid_of(std::string("Alpha"))->first, 31);
    EXPECT_EQ(kokoro::sid_of(std::string("em_santa"))->first, 53);
    auto unknown = kokoro::sid_of(std::string("nobody"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, ErrorCode::invalid_input);
    EXPECT_EQ(kokoro::display_name("jf_gongitsune"), "Gongitsune");
    // The language is read from the first letter of the prefix: b is British English, z is
    // Mandarin. The second letter is the gender, as in the f of af_heart, which is listed as
    // female.
    EXPECT_EQ(kokoro::engine_lang("bf_emma"), "en-gb");
    EXPECT_EQ(kokoro::engine_lang("zf_xiaoyi"), "cmn");
    const auto v = kokoro::voices();
    // The position in this list is the speaker number, so 54 voices run from 0 to 53 and em_santa,
    // at 53, is the last. Reordering the list would make names speak with other voices.
    ASSERT_EQ(v.size(), 54u);
    EXPECT_EQ(v[3].gender, "female");
    EXPECT_EQ(v[11].language, "en-US");
}

TEST(KokoroVoices, ArchiveUnpacksUnderAnyTopFolder) {
    TempDir d("kokoro");
    const fs::path src = d.path() / "src";
    // Each file holds its own name as its content, so a test can tell from the bytes which entry
    // ended up where.
    for (auto f : {"model.onnx", "voices.bin", "tokens.txt", "lexicon-us-en.txt", "README.md", "other.txt"}) {
        write_file(src / f, f);
    }
    for (auto f : {"phontab", "phonindex", "phondata", "intonations", "lang/ro"}) write_file(src / "espeak-ng-data" / f, f);
    const fs::path archive = d.path() / "k.tar.bz2";
    make(fmt::format("tar-bz2 '{}' --folder '{}' --top any-name --evil 1", archive.string(), src.string()));
    const fs::path out = d.path() / "model";
    ASSERT_TRUE(kokoro::extract_archive(archive, out));
    EXPECT_TRUE(kokoro::files_ready(out));
    EXPECT_TRUE(fs::exists(out / "espeak-ng-data" / "lang" / "ro"));
    EXPECT_FALSE(fs::exists(out / "other.txt"));
    EXPECT_FALSE(fs::exists(d.path() / "escaped.txt"));

    fs::remove(src / "voices.bin");
    make(fmt::format("tar-bz2 '{}' --folder '{}' --top x", archive.string(), src.string()));
    // A new folder, since the files unpacked by the first run would supply the missing voices.bin
    // and make the incomplete archive look complete.
    const fs::path partial = d.path() / "partial";
    auto r = kokoro::extract_archive(archive, partial);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::io);
}

// What stands in the model's folder is never written through: a second name of a file of the
// user's at an entry's name (or at the name it was once unpacked to) keeps the user's bytes, and a
// link to a folder elsewhere never takes entries out of the model's folder.
TEST(KokoroVoices, AnArchiveNeverWritesThroughWhatStandsInItsFolder) {
    TempDir d("kokoro");
    const fs::path src = d.path() / "src";
    for (auto f : {"model.onnx", "voices.bin", "tokens.txt", "lexicon-us-en.txt"}) write_file(src / f, f);
    for (auto f : {"phontab", "phonindex", "phondata", "intonations"}) write_file(src / "espeak-ng-data" / f, f);
    const fs::path archive = d.path() / "k.tar.bz2";
    make(fmt::format("tar-bz2 '{}' --folder '{}' --top top", archive.string(), src.string()));
    const fs::path users = d.path() / "users.txt";
    const fs::path out = d.path() / "model";
    // The final name of an entry, then the temporary one. A link at either must be replaced, not
    // opened for writing, because writing through it would change the user's file.
    for (const auto* name : {"tokens.txt", "tokens.tmp-extract"}) {
        fs::remove_all(out);
        write_file(users, "the user's");
        fs::create_directories(out);
        fs::create_hard_link(users, out / name);
        ASSERT_TRUE(kokoro::extract_archive(archive, out)) << name;
        EXPECT_EQ(read_file(users), "the user's") << name;
        EXPECT_EQ(read_file(out / "tokens.txt"), "tokens.txt") << name;
        EXPECT_EQ(fs::hard_link_count(out / "tokens.txt"), 1u) << name;
    }
    fs::remove_all(out);
    fs::create_directories(out);
    fs::create_directories(d.path() / "elsewhere");
    // Unpacking "espeak-ng-data/phontab" by plain path joining would follow this link and write
    // outside the model's folder. The whole extraction has to fail, and the folder it points to
    // has to stay empty.
    fs::create_directory_symlink(d.path() / "elsewhere", out / "espeak-ng-data");
    auto through = kokoro::extract_archive(archive, out);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().code, ErrorCode::io);
    EXPECT_TRUE(fs::is_empty(d.path() / "elsewhere"));
}

TEST(KokoroVoices, SpeaksSentenceBySentenceAndKeepsTwoLanguages) {
    EngineRig rig;
    auto refused = rig.registry.tts(rig.env(), rig.stage("local_kokoro", "kokoro-82m-v1"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::provider);

    copy_tree(models().kokoro, rig.dir(kokoro::kModelId));
    ASSERT_TRUE(rig.runtime().write_marker(marker_of("kokoro-82m-v1", "kokoro", models::LocalModelKind::tts)));
    auto made = rig.registry.tts(rig.env(), rig.stage("local_kokoro", "kokoro-82m-v1"));
    ASSERT_TRUE(made) << made.error().message;
    providers::TtsOptions o;
    auto items = rig.drain(**made, "Hello world. How are you today? Fine", o);
    // One item per sentence, including "Fine", which has no closing mark.
    ASSERT_EQ(items.size(), 3u);
    for (const auto& item : items) {
        ASSERT_TRUE(item) << item.error().message;
        EXPECT_EQ(item->sample_rate, 24000u);
        ASSERT_FALSE(item->samples.empty());
        // Trimmed: at most 20 ms before the first loud sample.
        const auto loud = std::find_if(item->samples.begin(), item->samples.end(),
                                       [](std::int16_t v) { return std::abs(v) > 300; });
        // 480 samples are 20 ms at 24000. If no sample were above 300, find_if would return the
        // end and the distance would be the full length, so a silent block longer than 480 fails
        // here too.
        EXPECT_LE(loud - item->samples.begin(), 480);
    }
    // Italian, Spanish, then the English voice that already spoke as the default. Changing
    // languages on one installed model must work in both directions, coming back to an earlier one
    // included.
    for (auto voice : {"if_sara", "ef_dora", "af_heart"}) {
        o.voice = voice;
        auto spoken = rig.drain(**made, "Ciao.", o);
        ASSERT_EQ(spoken.size(), 1u);
        ASSERT_TRUE(spoken[0]) << spoken[0].error().message;
    }
    EXPECT_EQ(rig.engines->kokoro->loaded_dir(), rig.dir(kokoro::kModelId));
    o.voice = "nobody";
    auto bad = rig.drain(**made, "Hi.", o);
    ASSERT_FALSE(bad[0]);
    EXPECT_EQ(bad[0].error().code, ErrorCode::invalid_input);
}

// ---- Supertonic ----------------------------------------------------------------------------

TEST(SupertonicVoices, VoicesLanguagesAndSpeed) {
    // Accepts nothing, a number, or a name. The male voices start at number 5, so the third is 7
    // and the fifth is 9; upper and lower case don't matter.
    EXPECT_EQ(*supertonic::sid_of(std::nullopt), 0);
    EXPECT_EQ(*supertonic::sid_of(std::string("7")), 7);
    EXPECT_EQ(*supertonic::sid_of(std::string("VOCE masculină 3")), 7);
    {
        i18n::ScopedLanguage en(i18n::UiLanguage::en);
        EXPECT_EQ(*supertonic::sid_of(std::string("male VOICE 3")), 7);
        EXPECT_EQ(supertonic::voices()[9].name, "Male voice 5");
    }
    {
        i18n::ScopedLanguage ro(i18n::UiLanguage::ro);
        // Names are matched in the language currently set, so the English name that worked a
        // moment ago is unknown under Romanian.
        EXPECT_FALSE(supertonic::sid_of(std::string("Male voice 3")));
    }
    // The region is cut off, and a language the model doesn't speak, such as zh, falls back to
    // Romanian rather than failing.
    for (auto [in, out] : {std::pair{"ro-RO", "ro"}, {"ro", "ro"}, {"de-DE", "de"}, {"zh-CN", "ro"}}) {
        EXPECT_EQ(supertonic::lang_code(std::string(in)), out);
    }
    EXPECT_EQ(supertonic::lang_code(std::nullopt), "ro");
    // The speed is bounded first and then multiplied by 1.05: 0.5 is raised to 0.8 and gives 0.84,
    // 1.6 gives 1.68, and 0 counts as 1 and gives 1.05.
    EXPECT_FLOAT_EQ(supertonic::engine_speed(1.0f), 1.05f);
    EXPECT_FLOAT_EQ(supertonic::engine_speed(1.6f), 1.68f);
    EXPECT_FLOAT_EQ(supertonic::engine_speed(0.5f), 0.84f);
    EXPECT_FLOAT_EQ(supertonic::engine_speed(0.0f), 1.05f);
}

TEST(SupertonicVoices, UnpacksFlatAndSpeaks) {
    EngineRig rig;
    const fs::path archive = rig.data.path() / "s.tar.bz2";
    make(fmt::format("tar-bz2 '{}' --folder '{}' --top deep/nested", archive.string(), models().supertonic.string()));
    const fs::path dir = rig.dir(supertonic::kModelId);
    fs::create_directories(dir);
    // Placed under the name that preparation looks for. Preparation unpacks it into the same
    // folder, dropping both levels of "deep/nested", and then deletes the archive.
    fs::copy_file(archive, dir / "model.tar.bz2");
    auto prepared = rig.runtime().engine(LocalEngine::supertonic)->prepare(dir);
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(*prepared, "ro-RO");
    EXPECT_FALSE(fs::exists(dir / "model.tar.bz2"));
    ASSERT_TRUE(rig.runtime().write_marker(marker_of("supertonic-3", "supertonic", models::LocalModelKind::tts)));

    auto made = rig.registry.tts(rig.env(), rig.stage("local_supertonic", "supertonic-3"));
    ASSERT_TRUE(made) << made.error().message;
    providers::TtsOptions o;
    o.voice = "5";
    o.language = "ro-RO";
    auto items = rig.drain(**made, "Bună ziua. Vă ascult.", o);
    ASSERT_EQ(items.size(), 2u);
    for (const auto& item : items) {
        ASSERT_TRUE(item) << item.error().message;
        EXPECT_EQ(item->sample_rate, 44100u);
        EXPECT_FALSE(item->samples.empty());
    }
    EXPECT_EQ(rig.engines->supertonic->loaded_dir(), dir);
    rig.service->on_shutdown();  // unloads Supertonic and Kokoro
    EXPECT_FALSE(rig.engines->supertonic->loaded_dir());

    // An archive without "voice.bin" is incomplete.
    TempDir src("sup");
    copy_tree(models().supertonic, src.path());
    fs::remove(src.path() / "voice.bin");
    make(fmt::format("tar-bz2 '{}' --folder '{}'", archive.string(), src.path().string()));
    TempDir out("sup-out");
    auto r = supertonic::extract_archive(archive, out.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::io);
}

// ---- E5 ------------------------------------------------------------------------------------

std::vector<std::vector<float>> reference(const std::vector<std::string>& texts, bool document) {
    // The texts travel as JSON on standard input, so quotes, accents and line breaks need no shell
    // quoting and the long text can't exceed the limit on arguments.
    const std::string out = make(fmt::format("e5-reference '{}' --document {}", models().e5.string(), document ? 1 : 0),
                                 nlohmann::json(texts).dump());
    return nlohmann::json::parse(out).get<std::vector<std::vector<float>>>();
}

TEST(E5Embeddings, TokenizerMatchesSentencePiece) {
    auto t = e5::Tokenizer::parse(read_file(models().e5 / "tokenizer.json"));
    ASSERT_TRUE(t) << t.error();
    // Chosen for what SentencePiece does before it splits: full-width letters and a ligature that
    // normalisation replaces, runs of blanks and blanks at the edges that it folds, accented
    // capitals, digits, and a text of one letter.
    const std::vector<std::string> texts = {"query: Bună ziua, vă rog!", "  Ｆｕｌｌｗｉｄｔｈ  ﬁ  letters ",
                                            "Programările   se fac", "ăîâșț ÄÖÜ 123 ", "x"};
    const std::string ids = make(
        fmt::format("e5-ids '{}'", models().e5.string()), nlohmann::json(texts).dump());
    const auto expected = nlohmann::json::parse(ids).get<std::vector<std::vector<std::uint32_t>>>();
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(t->encode(texts[i]), expected[i]) << texts[i];
    EXPECT_EQ(t->token_id("<pad>"), 1u);
}

TEST(E5Embeddings, VectorsMatchAReferenceForwardPass) {
    EngineRig rig;
    copy_tree(models().e5, rig.dir(e5::kModelId));
    // The download's test load: the model answers one question, then is let go.
    ASSERT_TRUE(rig.runtime().engine(LocalEngine::e5)->prepare(rig.dir(e5::kModelId)));
    EXPECT_FALSE(rig.engines->e5->loaded_dir());

    e5::E5Embedder embedder(rig.service->runtime_ptr(), rig.engines->e5);
    std::vector<std::string> texts;
    for (int i = 0; i < 16; ++i) texts.push_back(fmt::format("Programarea numărul {} este confirmată.", i));
    std::string long_text;
    for (int i = 0; i < 300; ++i) long_text += "Bună ziua vă rog ";  // well over 512 tokens: cut
    texts.push_back(long_text);
    for (bool document : {false, true}) {
        auto got = rig.run(embedder.embed(texts, document));
        ASSERT_TRUE(got) << got.error().message;
        const auto want = reference(texts, document);
        ASSERT_EQ(got->size(), texts.size());  // 17 texts: batches of 16 and 1
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // 32 is the width of the generated model, and the reference rows have the same length,
            // which the loop below depends on.
            ASSERT_EQ((*got)[i].size(), 32u);
            // `norm` is the sum of squares, close to 1 for a vector of unit length; `diff` is the
            // largest gap in any one component. Both are needed: std::max keeps its first argument
            // when the second is NaN, so a NaN would slip past `diff`, but it makes `norm` NaN and
            // fails there.
            double norm = 0.0, diff = 0.0;
            for (std::size_t k = 0; k < 32; ++k) {
                norm += (*got)[i][k] * (*got)[i][k];
                diff = std::max(diff, static_cast<double>(std::abs((*got)[i][k] - want[i][k])));
            }
            EXPECT_NEAR(norm, 1.0, 1e-4);
            EXPECT_LT(diff, 2e-4) << i;
        }
    }
    auto q = rig.run(embedder.embed({"Bună ziua"}, false));
    auto p = rig.run(embedder.embed({"Bună ziua"}, true));
    ASSERT_TRUE(q && p);
    EXPECT_NE((*q)[0], (*p)[0]);  // "query: " and "passage: " differ
    auto none = rig.run(embedder.embed({}, true));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(rig.engines->e5->loaded_dir());  // loaded even for an empty list
}

TEST(E5Embeddings, LoadErrorsAreClear) {
    EngineRig rig;
    const fs::path dir = rig.dir(e5::kModelId);
    copy_tree(models().e5, dir);
    fs::remove(dir / "config.json");
    auto missing = rig.engines->e5->get(dir);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::io);
    // Puts the configuration back, so that the truncated weights are the reason for the next
    // failure. It also shows that a failed load isn't remembered: the same folder is read again
    // and gives a different error.
    fs::copy_file(models().e5 / "config.json", dir / "config.json");
    const std::string weights = read_file(models().e5 / "model.safetensors");
    write_file(dir / "model.safetensors", weights.substr(0, weights.size() / 2));
    auto cut = rig.engines->e5->get(dir);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().code, ErrorCode::provider);
    write_file(dir / "tokenizer.json", R"({"model":{"type":"BPE"}})");
    EXPECT_FALSE(rig.engines->e5->get(dir));
}

}  // namespace
}  // namespace vortell::local_models
