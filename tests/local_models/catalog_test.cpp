// The catalogue, the folder rules, markers and measured speed.
#include <gtest/gtest.h>

#include <set>

#include "core/i18n.h"
#include "core/test_bases.h"
#include "local_models/local_support.h"
#include "local_models/specs.h"

namespace vortell::local_models {
namespace {

using namespace testing;
namespace fs = std::filesystem;

TEST(Catalog, TableInvariantsAndLookups) {
    const auto all = specs::all();
    ASSERT_EQ(all.size(), 22u);
    std::set<std::string_view> ids;
    for (const auto& s : all) {
        EXPECT_TRUE(ids.insert(s.id).second) << s.id;
        EXPECT_EQ(s.engine == LocalEngine::ollama, s.ollama_name.has_value()) << s.id;
        EXPECT_EQ(s.engine == LocalEngine::none, s.coming_soon) << s.id;
        EXPECT_EQ(s.files.empty(), s.engine == LocalEngine::ollama || s.engine == LocalEngine::none) << s.id;
        for (const auto& f : s.files) {
            if (f.sha256) {
                EXPECT_EQ(f.sha256->size(), 64u) << s.id;
            }
        }
    }
    // Exact, case-sensitive lookups.
    EXPECT_EQ(specs::get("whisper-base"), &all[4]);
    EXPECT_EQ(specs::get("Whisper-base"), nullptr);
    EXPECT_EQ(specs::get("whisper"), nullptr);
    EXPECT_EQ(specs::get(""), nullptr);
    EXPECT_NE(specs::get("ollama:gemma4:12b"), nullptr);
    EXPECT_EQ(specs::get("gemma4:12b"), nullptr);
    EXPECT_EQ(specs::get("e5-multilingual-small")->download_size(), 487724985u);
    EXPECT_EQ(specs::get("ollama:qwen3.5:4b")->download_size(), 3324173757u);
    EXPECT_EQ(engine_text(specs::get("xtts-v2")->engine), "");
    EXPECT_EQ(specs::recommended_llm_names(), std::vector<std::string>{"qwen3.5:4b"});

    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    EXPECT_EQ(specs::get("whisper-medium")->ui_name(), "Whisper medium");
    EXPECT_EQ(specs::get("piper-ro_RO-mihai-medium")->ui_name(), "Mihai (Romanian)");
    EXPECT_EQ(specs::get("piper-ro_RO-mihai-medium")->ui_ro_quality(), "Native");
    EXPECT_EQ(specs::get("ollama:gemma3:4b")->ui_ro_quality(), "");
    EXPECT_EQ(specs::ro_quality_text("something else"), "something else");
    {
        i18n::ScopedLanguage other(static_cast<i18n::UiLanguage>(7));
        EXPECT_EQ(specs::get("piper-ro_RO-mihai-medium")->ui_name(), "Mihai (română)");
    }
}

TEST(Catalog, FileAddressesFollowTheTestHost) {
    const auto& whisper = specs::get("whisper-base")->files[0];
    test_bases::install({});
    EXPECT_EQ(specs::url_of(whisper), "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin");
    EXPECT_TRUE(specs::url_of(specs::get("kokoro-82m-v1")->files[0]).starts_with("https://github.com/"));
    use_model_host("https://127.0.0.1:4443/");
    EXPECT_EQ(specs::url_of(whisper), "https://127.0.0.1:4443/ggerganov/whisper.cpp/resolve/main/ggml-base.bin");
    test_bases::install({});
}

TEST(Folders, SafeNamesAndIdsThatCannotLeaveTheModelsFolder) {
    const std::pair<std::string, std::string> names[] = {
        {"ollama:qwen3.5:4b", "ollama_qwen3.5_4b"},
        {"piper-ro_RO-mihai-medium", "piper-ro_RO-mihai-medium"},
        {"a/b ă", "a_b__"},
        {"..", ".."},
    };
    for (const auto& [id, name] : names) EXPECT_EQ(models::safe_name(id), name) << id;
    const std::string_view bads[] = {"", ".", "..", "a/b", "..\\x", std::string_view("a\0b", 3)};
    for (std::string_view bad : bads) {
        EXPECT_FALSE(models::valid_model_id(bad)) << bad;
    }
    EXPECT_TRUE(models::valid_model_id("ollama:bge-m3"));
    EXPECT_TRUE(models::valid_model_id("..x"));

    Rig rig;
    auto& rt = rig.service->runtime();
    for (std::string_view bad : {"..", ".", "../x", ""}) {
        auto dir = rt.model_dir(bad);
        ASSERT_FALSE(dir) << bad;
        EXPECT_EQ(dir.error().code, ErrorCode::not_found);
    }
    EXPECT_EQ(*rt.model_dir("ollama:bge-m3"), rt.models_dir() / "ollama_bge-m3");
    EXPECT_EQ(rt.models_dir(), fs::canonical(rig.data.path() / "models"));
}

TEST(Folders, MarkersRoundTripAndOnlyValidOnesAreReady) {
    Rig rig;
    auto& rt = rig.service->runtime();
    models::LocalMarker m{"whisper-base", models::LocalModelKind::stt, "whisper", "Whisper base", 147951465, false,
                          std::nullopt};
    ASSERT_TRUE(rt.write_marker(m));
    EXPECT_EQ(read_file(rt.models_dir() / "whisper-base" / ".ready.json"),
              R"({"id":"whisper-base","kind":"stt","engine":"whisper","name":"Whisper base","size_bytes":147951465,)"
              R"("imported":false,"language":null})");
    EXPECT_EQ(rt.marker("whisper-base"), m);
    // Without the optional keys: imported false, language none.
    write_file(rt.models_dir() / "b" / ".ready.json",
               R"({"size_bytes":1,"name":"B","engine":"piper","kind":"tts","id":"b"} )");
    // Not ready: no size, a folder whose marker names another model, a loose file, trailing text.
    write_file(rt.models_dir() / "a-2" / ".ready.json", R"({"id":"a-2","kind":"stt","engine":"whisper","name":"X"})");
    write_file(rt.models_dir() / "copy" / ".ready.json",
               R"({"id":"whisper-small","kind":"stt","engine":"whisper","name":"X","size_bytes":1})");
    write_file(rt.models_dir() / "t" / ".ready.json",
               R"({"id":"t","kind":"stt","engine":"whisper","name":"X","size_bytes":1} x)");
    write_file(rt.models_dir() / ".ready.json", R"({"id":"x","kind":"stt","engine":"whisper","name":"X","size_bytes":1})");
    std::vector<std::string> ids;
    for (const auto& r : rt.ready()) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "whisper-base"}));
    EXPECT_FALSE(rt.marker("whisper-small"));
    EXPECT_EQ(rt.ready_of("piper").size(), 1u);
    EXPECT_FALSE(rt.espeak_ready());
}

TEST(Folders, SizesAndMeasuredSpeed) {
    Rig rig;
    auto& rt = rig.service->runtime();
    write_file(rig.data.path() / "m" / "a", std::string(100, 'a'));
    write_file(rig.data.path() / "m" / "sub" / "b", std::string(20, 'b'));
    write_file(rig.data.path() / "big", std::string(5000, 'c'));
    fs::create_symlink(rig.data.path() / "big", rig.data.path() / "m" / "link");
    EXPECT_EQ(dir_size(rig.data.path() / "m"), 120u);
    EXPECT_EQ(dir_size(rig.data.path() / "big"), 5000u);
    EXPECT_EQ(dir_size(rig.data.path() / "absent"), 0u);

    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    EXPECT_EQ(rt.speed_text("whisper-base"), "");
    rt.record_rtf("whisper-base", 100, 299);  // too short to count
    EXPECT_EQ(rt.speed_text("whisper-base"), "");
    rt.record_rtf("whisper-base", 500, 1000);
    EXPECT_EQ(rt.speed_text("whisper-base"), "0.50× real time");
    rt.record_rtf("whisper-base", 100, 1000);
    EXPECT_EQ(rt.speed_text("whisper-base"), "0.38× real time");
    rt.forget("whisper-base");
    EXPECT_EQ(rt.speed_text("whisper-base"), "");

    struct Case {
        float f;
        i18n::UiLanguage lang;
        const char* text;
    };
    for (const auto& c : {Case{0.05f, i18n::UiLanguage::ro, "0,050× timp real"},
                          Case{0.25f, i18n::UiLanguage::en, "0.25× real time"},
                          Case{1.0f, i18n::UiLanguage::es, "1,00× tiempo real"},
                          Case{1.5f, i18n::UiLanguage::it, "1,50× tempo reale"}}) {
        i18n::ScopedLanguage l(c.lang);
        EXPECT_EQ(format_rtf(c.f), c.text);
    }
}

}  // namespace
}  // namespace vortell::local_models
