// The catalogue, the folder rules, markers and measured speed.
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "core/i18n.h"
#include "core/test_bases.h"
#include "local_models/local_support.h"
#include "local_models/specs.h"
#include "local_models/test_catalog.h"

namespace vortell::local_models {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Checks the rules that other code relies on when it reads an entry, then the lookups and the
// texts shown to the user.
TEST(Catalog, TableInvariantsAndLookups) {
    const auto all = specs::all();
    ASSERT_EQ(all.size(), 22u);
    std::set<std::string_view> ids;
    for (const auto& s : all) {
        // insert reports false for an id that is already in the set, so a duplicate fails here and
        // prints the id.
        EXPECT_TRUE(ids.insert(s.id).second) << s.id;
        // This and the next two checks compare two conditions for equality, so they hold in both
        // directions: an Ollama entry must have an Ollama name, and no other entry may have one.
        EXPECT_EQ(s.engine == LocalEngine::ollama, s.ollama_name.has_value()) << s.id;
        EXPECT_EQ(s.engine == LocalEngine::none, s.coming_soon) << s.id;
        // Files are listed for just those entries the app downloads itself. Ollama entries and the
        // ones still to come have none, so code must not take files[0] without knowing the engine.
        EXPECT_EQ(s.files.empty(), s.engine == LocalEngine::ollama || s.engine == LocalEngine::none) << s.id;
        for (const auto& f : s.files) {
            // Every file but a small configuration is verified by a pinned digest.
            EXPECT_TRUE(f.sha256 || f.size <= 64 * 1024) << s.id << " " << f.name;
        }
    }
    // Exact, case-sensitive lookups.
    EXPECT_EQ(specs::get("whisper-base"), &all[4]);
    EXPECT_EQ(specs::get("Whisper-base"), nullptr);
    EXPECT_EQ(specs::get("whisper"), nullptr);
    EXPECT_EQ(specs::get(""), nullptr);
    // The "ollama:" prefix is part of the id; the bare model name below finds nothing.
    EXPECT_NE(specs::get("ollama:gemma4:12b"), nullptr);
    EXPECT_EQ(specs::get("gemma4:12b"), nullptr);
    // The sum of the entry's three files: 655 + 17,082,730 + 470,641,600 = 487,724,985.
    EXPECT_EQ(specs::get("e5-multilingual-small")->download_size(), 487724985u);
    // An entry without files has nothing to add up and reports its stated approximate size.
    EXPECT_EQ(specs::get("ollama:qwen3.5:4b")->download_size(), 3324173757u);
    EXPECT_EQ(engine_text(specs::get("xtts-v2")->engine), "");
    // These are names as Ollama knows them, without the prefix the catalogue ids carry, so they
    // can't be passed to specs::get.
    EXPECT_EQ(specs::recommended_llm_names(), std::vector<std::string>{"qwen3.5:4b"});

    // The ui_ texts depend on the current interface language, so it is fixed before they are
    // compared.
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    EXPECT_EQ(specs::get("whisper-medium")->ui_name(), "Whisper medium");
    EXPECT_EQ(specs::get("piper-ro_RO-mihai-medium")->ui_name(), "Mihai (Romanian)");
    EXPECT_EQ(specs::get("piper-ro_RO-mihai-medium")->ui_ro_quality(), "Native");
    EXPECT_EQ(specs::get("ollama:gemma3:4b")->ui_ro_quality(), "");
    // A quality text with no translation is passed through as it stands instead of coming back
    // empty.
    EXPECT_EQ(specs::ro_quality_text("something else"), "something else");
    {
        // A language value made by a cast still gets a name, the Romanian one, so the lookup has
        // to cope with values outside its translations.
        i18n::ScopedLanguage other(static_cast<i18n::UiLanguage>(7));
        EXPECT_EQ(specs::get("piper-ro_RO-mihai-medium")->ui_name(), "Mihai (română)");
    }
}

// Every entry's files: name, exact size, pinned digest ("": none, small configurations only) and
// address, at a fixed revision of its collection where one is pinned; entries without files:
// their approximate size.
TEST(Catalog, EveryEntryNamesItsExactArtefacts) {
    struct File {
        std::string_view name;
        std::uint64_t size;
        std::string_view digest;
        std::string_view url;
    };
    struct Entry {
        std::string_view id;
        std::vector<File> files;
        // Stays 0 for entries with files, and the catalogue must hold 0 there too; their size is
        // worked out from the files.
        std::uint64_t size_bytes = 0;
    };
    constexpr std::string_view kWhisper =
        "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/";
    constexpr std::string_view kPiper =
        "https://huggingface.co/rhasspy/piper-voices/resolve/5ec43b186ef915a195d3ddbcfd9916e76c503c3f/";
    constexpr std::string_view kE5 = "https://huggingface.co/intfloat/multilingual-e5-small/resolve/main/";
    constexpr std::string_view kTts = "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/";
    // A deque doesn't move its elements when it grows at the end. In a vector a reallocation could
    // move the strings and leave earlier views pointing at freed memory. It is also declared
    // before the table, so it outlives the views.
    std::deque<std::string> urls;  // keeps the addresses the table views
    // The return type has to be spelled out. Left to deduction, the lambda would return a copy of
    // the string, and the view in the table would point into a temporary that is gone after the
    // initialiser.
    auto u = [&](std::string_view base, std::string_view path) -> std::string_view {
        return urls.emplace_back(std::string(base) + std::string(path));
    };
    // The rows stand in catalogue order, since the loop below pairs them by index. A new model
    // needs its row at the same position.
    const Entry table[] = {
        {"whisper-large-v3-turbo",
         {{"model.bin", 1624555275, "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69",
           u(kWhisper, "ggml-large-v3-turbo.bin")}}},
        {"whisper-large-v3-turbo-q5_0",
         {{"model.bin", 574041195, "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2",
           u(kWhisper, "ggml-large-v3-turbo-q5_0.bin")}}},
        {"whisper-medium", {{"model.bin", 1533763059, "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208",
                             u(kWhisper, "ggml-medium.bin")}}},
        {"whisper-small", {{"model.bin", 487601967, "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b",
                            u(kWhisper, "ggml-small.bin")}}},
        {"whisper-base", {{"model.bin", 147951465, "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe",
                           u(kWhisper, "ggml-base.bin")}}},
        {"piper-ro_RO-mihai-medium",
         {{"model.onnx", 63221984, "ac9e1be65c059279c53500f11e8c276657c7e48a2d33b733add35dbe75748e29",
           u(kPiper, "ro/ro_RO/mihai/medium/ro_RO-mihai-medium.onnx")},
          {"voice.onnx.json", 6164, "", u(kPiper, "ro/ro_RO/mihai/medium/ro_RO-mihai-medium.onnx.json")}}},
        {"piper-en_US-lessac-medium",
         {{"model.onnx", 63201294, "5efe09e69902187827af646e1a6e9d269dee769f9877d17b16b1b46eeaaf019f",
           u(kPiper, "en/en_US/lessac/medium/en_US-lessac-medium.onnx")},
          {"voice.onnx.json", 4885, "efe19c417bed055f2d69908248c6ba650fa135bc868b0e6abb3da181dab690a0",
           u(kPiper, "en/en_US/lessac/medium/en_US-lessac-medium.onnx.json")}}},
        {"piper-en_US-amy-medium",
         {{"model.onnx", 63221984, "cf9ccdec59f05adee47173f6fb4d89e8b0c5f30c178748d2572fe4efd1d2724c",
           u(kPiper, "en/en_US/amy/medium/en_US-amy-medium.onnx")},
          {"voice.onnx.json", 6289, "27490c2197e3e7b566b051fc0b1dae21200e72b44c209731419effdbbe0789e5",
           u(kPiper, "en/en_US/amy/medium/en_US-amy-medium.onnx.json")}}},
        {"supertonic-3",
         {{"model.tar.bz2", 128774318, "82fa96f91c4ef8abaae3a14a3f4153facf88bed821d1f7331cec2700f432c427",
           u(kTts, "sherpa-onnx-supertonic-3-tts-int8-2026-05-11.tar.bz2")}}},
        {"kokoro-82m-v1",
         {{"model.tar.bz2", 349886476, "60703707bc05ccd48d60e1eb723f38b07d6e474795a0b6a588d7220400e0f7a4",
           u(kTts, "kokoro-multi-lang-v1_0.tar.bz2")}}},
        {"orpheus-3b", {}, 2363760768ULL},
        {"sesame-csm-1b", {}, 3105605000ULL},
        {"xtts-v2", {}, 1876049523ULL},
        {"e5-multilingual-small",
         {{"config.json", 655, "", u(kE5, "config.json")},
          {"tokenizer.json", 17082730, "0b44a9d7b51c3c62626640cda0e2c2f70fdacdc25bbbd68038369d14ebdf4c39",
           u(kE5, "tokenizer.json")},
          {"model.safetensors", 470641600, "1a55775f53449dac10a2bcbc312469fac40b96d53198c407081a831f81c98477",
           u(kE5, "model.safetensors")}}},
        {"ollama:bge-m3", {}, 1157672605ULL},
        {"ollama:nomic-embed-text", {}, 274302450ULL},
        {"ollama:gemma4:e4b", {}, 6583656505ULL},
        {"ollama:gemma4:12b", {}, 8021618941ULL},
        {"ollama:qwen3.5:9b", {}, 6550825550ULL},
        {"ollama:llama3.1:8b", {}, 4920753328ULL},
        {"ollama:qwen3.5:4b", {}, 3324173757ULL},
        {"ollama:gemma3:4b", {}, 3350272403ULL},
    };
    // Clears any replacement host first, since url_of would otherwise build addresses on that host
    // and not the public ones listed above.
    test_bases::install({});
    const auto all = specs::all();
    // An ASSERT, because the loop runs over the catalogue and would read past the end of the table
    // if the catalogue were longer.
    ASSERT_EQ(std::size(table), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& want = table[i];
        const auto& got = all[i];
        SCOPED_TRACE(want.id);
        EXPECT_EQ(got.id, want.id);
        // Stops before the inner loop, which indexes the catalogue's files by the count in the
        // table.
        ASSERT_EQ(got.files.size(), want.files.size());
        EXPECT_EQ(got.size_bytes, want.size_bytes);
        for (std::size_t k = 0; k < want.files.size(); ++k) {
            const auto& f = got.files[k];
            EXPECT_EQ(f.name, want.files[k].name);
            EXPECT_EQ(f.size, want.files[k].size);
            EXPECT_EQ(specs::url_of(f), want.files[k].url);
            // A missing digest is compared as "", so a digest that disappears from a large file
            // fails here, and so does one added without updating the table.
            EXPECT_EQ(f.sha256.value_or(""), want.files[k].digest);
        }
    }
}

TEST(Catalog, ATestCatalogueReplacesOnlyTheFilesOfBuiltInEntries) {
    // Sixty-four hexadecimal characters, the length of a SHA-256 digest, so the first file passes
    // the format check that "AB" fails below.
    const std::string sha(64, 'a');
    auto parsed = TestCatalog::parse(R"({"models": [{"id": "kokoro-82m-v1", "files": [
        {"path": "/t/resolve/main/k.tar.bz2", "name": "model.tar.bz2", "size": 1234, "sha256": ")" + sha + R"("},
        {"path": "/t/resolve/main/x.onnx", "name": "model.onnx", "size": 99}]}]})");
    ASSERT_TRUE(parsed) << parsed.error().message;
    ASSERT_EQ((*parsed)->specs().size(), 1u);
    // A reference into the parsed catalogue, so parsed has to stay alive while k is used.
    const ModelSpec& k = (*parsed)->specs()[0];
    EXPECT_EQ(k.id, "kokoro-82m-v1");
    // The JSON gives no name or engine; both come from the built-in entry with the same id.
    EXPECT_EQ(k.name, specs::get("kokoro-82m-v1")->name);
    EXPECT_EQ(k.engine, LocalEngine::kokoro);
    ASSERT_EQ(k.files.size(), 2u);
    EXPECT_EQ(k.files[0].sha256, sha);
    EXPECT_EQ(k.files[1].size, 99u);
    // The digest is optional in a test catalogue, and its absence is kept as such, not turned into
    // an empty string.
    EXPECT_FALSE(k.files[1].sha256);
    // Each text breaks one rule, in this order: an unknown id, an entry that has no files to
    // replace, a path without its leading slash, a name that climbs out of the folder, a malformed
    // digest, an empty file list, models that is not a list, and JSON cut short.
    for (const char* bad : {
             R"({"models": [{"id": "nope", "files": [{"path": "/a", "name": "a", "size": 1}]}]})",
             R"({"models": [{"id": "ollama:bge-m3", "files": [{"path": "/a", "name": "a", "size": 1}]}]})",
             R"({"models": [{"id": "whisper-base", "files": [{"path": "a", "name": "a", "size": 1}]}]})",
             R"({"models": [{"id": "whisper-base", "files": [{"path": "/a", "name": "../a", "size": 1}]}]})",
             R"({"models": [{"id": "whisper-base", "files": [{"path": "/a", "name": "a", "size": 1,
                                                             "sha256": "AB"}]}]})",
             R"({"models": [{"id": "whisper-base", "files": []}]})", R"({"models": 1})", "{"}) {
        auto r = TestCatalog::parse(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
    }
}

TEST(Catalog, FileAddressesFollowTheTestHost) {
    const auto& whisper = specs::get("whisper-base")->files[0];
    // Starts from the public hosts, whatever an earlier test installed.
    test_bases::install({});
    EXPECT_EQ(specs::url_of(whisper), "https://huggingface.co/ggerganov/whisper.cpp/resolve/"
                                      "5359861c739e955e79d9a303bcbc70fb988958b1/ggml-base.bin");
    EXPECT_TRUE(specs::url_of(specs::get("kokoro-82m-v1")->files[0]).starts_with("https://github.com/"));
    // The host ends in a slash and the result still has a single one before the path. Only the
    // host changes; the collection, the pinned revision and the file name are kept.
    use_model_host("https://127.0.0.1:4443/");
    EXPECT_EQ(specs::url_of(whisper), "https://127.0.0.1:4443/ggerganov/whisper.cpp/resolve/"
                                      "5359861c739e955e79d9a303bcbc70fb988958b1/ggml-base.bin");
    // The replacement host is shared by the whole process, so it is cleared here for the tests
    // that follow.
    test_bases::install({});
}

TEST(Folders, SafeNamesAndIdsThatCannotLeaveTheModelsFolder) {
    // Replacement goes by character, not by byte: in "a/b ă" the slash, the blank and the two-byte
    // ă become one underscore each, giving "a_b__". Dots are kept, so ".." comes through unchanged
    // and safe_name alone can't keep a path inside the folder; valid_model_id has to refuse it.
    const std::pair<std::string, std::string> names[] = {
        {"ollama:qwen3.5:4b", "ollama_qwen3.5_4b"},
        {"piper-ro_RO-mihai-medium", "piper-ro_RO-mihai-medium"},
        {"a/b ă", "a_b__"},
        {"..", ".."},
    };
    for (const auto& [id, name] : names) EXPECT_EQ(models::safe_name(id), name) << id;
    // The last entry gives its length because a plain literal would end at the zero byte and be
    // read as the valid id "a".
    const std::string_view bads[] = {"", ".", "..", "a/b", "..\\x", std::string_view("a\0b", 3)};
    for (std::string_view bad : bads) {
        EXPECT_FALSE(models::valid_model_id(bad)) << bad;
    }
    EXPECT_TRUE(models::valid_model_id("ollama:bge-m3"));
    // Leading dots are allowed; it is the exact names "." and ".." that are refused.
    EXPECT_TRUE(models::valid_model_id("..x"));

    Rig rig;
    auto& rt = rig.service->runtime();
    // Invalid ids are reported as not_found, the same code a caller would handle for a model that
    // doesn't exist, and no path is returned.
    for (std::string_view bad : {"..", ".", "../x", ""}) {
        auto dir = rt.model_dir(bad);
        ASSERT_FALSE(dir) << bad;
        EXPECT_EQ(dir.error().code, ErrorCode::not_found);
    }
    // The folder name is the safe form of the id, with the colon replaced, so the id can't be read
    // back from the folder and has to come from the marker.
    EXPECT_EQ(*rt.model_dir("ollama:bge-m3"), rt.models_dir() / "ollama_bge-m3");
    // The runtime holds the resolved path, so the expected one is resolved too; a temporary folder
    // reached through a link would otherwise compare unequal.
    EXPECT_EQ(rt.models_dir(), fs::canonical(rig.data.path() / "models"));
}

TEST(Folders, MarkersRoundTripAndOnlyValidOnesAreReady) {
    Rig rig;
    auto& rt = rig.service->runtime();
    models::LocalMarker m{"whisper-base", models::LocalModelKind::stt, "whisper", "Whisper base", 147951465, false,
                          std::nullopt};
    ASSERT_TRUE(rt.write_marker(m));
    // Compares the exact text, so key order and the absence of blanks are fixed. The missing
    // language is written as null, not left out.
    EXPECT_EQ(read_file(rt.models_dir() / "whisper-base" / ".ready.json"),
              R"({"id":"whisper-base","kind":"stt","engine":"whisper","name":"Whisper base","size_bytes":147951465,)"
              R"("imported":false,"language":null})");
    EXPECT_EQ(rt.marker("whisper-base"), m);
    // Without the optional keys: imported false, language none.
    write_file(rt.models_dir() / "b" / ".ready.json",
               R"({"size_bytes":1,"name":"B","engine":"piper","kind":"tts","id":"b"} )");
    // Not ready: no size, a folder whose marker names another model, a loose file, trailing text.
    write_file(rt.models_dir() / "a-2" / ".ready.json", R"({"id":"a-2","kind":"stt","engine":"whisper","name":"X"})");
    // The marker is complete and valid in itself; what rules it out is that its folder is called
    // copy and not whisper-small.
    write_file(rt.models_dir() / "copy" / ".ready.json",
               R"({"id":"whisper-small","kind":"stt","engine":"whisper","name":"X","size_bytes":1})");
    // A valid object followed by more text is refused as a whole, while the single trailing blank
    // in b's marker above is accepted.
    write_file(rt.models_dir() / "t" / ".ready.json",
               R"({"id":"t","kind":"stt","engine":"whisper","name":"X","size_bytes":1} x)");
    write_file(rt.models_dir() / ".ready.json", R"({"id":"x","kind":"stt","engine":"whisper","name":"X","size_bytes":1})");
    std::vector<std::string> ids;
    for (const auto& r : rt.ready()) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "whisper-base"}));
    // The copied folder claims this id, and the lookup must not accept that claim either.
    EXPECT_FALSE(rt.marker("whisper-small"));
    // Counts b, whose marker names the piper engine although its id says nothing about it.
    EXPECT_EQ(rt.ready_of("piper").size(), 1u);
    EXPECT_FALSE(rt.espeak_ready());
}

TEST(Folders, SizesAndMeasuredSpeed) {
    Rig rig;
    auto& rt = rig.service->runtime();
    write_file(rig.data.path() / "m" / "a", std::string(100, 'a'));
    write_file(rig.data.path() / "m" / "sub" / "b", std::string(20, 'b'));
    write_file(rig.data.path() / "big", std::string(5000, 'c'));
    // The link points to a 5,000-byte file outside m. The expected size is 100 + 20 = 120, so
    // links are not followed and their targets not counted.
    fs::create_symlink(rig.data.path() / "big", rig.data.path() / "m" / "link");
    EXPECT_EQ(dir_size(rig.data.path() / "m"), 120u);
    // A plain file gives its own size, and below a missing path gives 0, so callers need not check
    // what the path is first.
    EXPECT_EQ(dir_size(rig.data.path() / "big"), 5000u);
    EXPECT_EQ(dir_size(rig.data.path() / "absent"), 0u);

    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    EXPECT_EQ(rt.speed_text("whisper-base"), "");
    rt.record_rtf("whisper-base", 100, 299);  // too short to count
    EXPECT_EQ(rt.speed_text("whisper-base"), "");
    // The first sample that counts is taken as it is: 500 / 1000 = 0.50. The sample before it left
    // no trace.
    rt.record_rtf("whisper-base", 500, 1000);
    EXPECT_EQ(rt.speed_text("whisper-base"), "0.50× real time");
    // Later samples are blended in, not averaged equally. The new ratio is 100 / 1000 = 0.10, and
    // 0.7 × 0.50 + 0.3 × 0.10 = 0.38; a plain mean would show 0.30.
    rt.record_rtf("whisper-base", 100, 1000);
    EXPECT_EQ(rt.speed_text("whisper-base"), "0.38× real time");
    // Drops the measurement altogether, so the text is empty again as it was before the first
    // sample.
    rt.forget("whisper-base");
    EXPECT_EQ(rt.speed_text("whisper-base"), "");

    struct Case {
        float f;
        i18n::UiLanguage lang;
        const char* text;
    };
    // The 0.05 row is shown with three decimals, and 0.25 and above with two. Romanian, Spanish
    // and Italian use a decimal comma, English a point.
    for (const auto& c : {Case{0.05f, i18n::UiLanguage::ro, "0,050× timp real"},
                          Case{0.25f, i18n::UiLanguage::en, "0.25× real time"},
                          Case{1.0f, i18n::UiLanguage::es, "1,00× tiempo real"},
                          Case{1.5f, i18n::UiLanguage::it, "1,50× tempo reale"}}) {
        // Set anew for each row, inside the English scope opened earlier in the test.
        i18n::ScopedLanguage l(c.lang);
        EXPECT_EQ(format_rtf(c.f), c.text);
    }
}

}  // namespace
}  // namespace vortell::local_models
