// The voice shelf read from the ready markers of a models folder, and the models folder that
// start-up sets once.
#include "languages/voice_shelf.h"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace vortell::languages {
namespace {

namespace fs = std::filesystem;
using models::StageConfig;
using models::StageKind;

// Gives each test its own empty folder under the system's temporary folder and removes it
// afterwards, so markers from one test can't appear on the shelf of another.
class ModelsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // The random number keeps test processes that run at the same time out of each other's
        // folders.
        dir_ = fs::temp_directory_path() / ("vortell-langs-" + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // TearDown.
        fs::remove_all(dir_, ec);
    }
    // The parent folders are created first because an ofstream doesn't create them. The stream is
    // a temporary, closed at the end of its statement, so the text is written out before a test
    // reads the folder.
    void write(const fs::path& rel, const std::string& text) {
        fs::create_directories((dir_ / rel).parent_path());
        std::ofstream(dir_ / rel, std::ios::binary) << text;
    }
    // The language is pasted in as raw JSON: the default gives a literal null, and a real language
    // must bring its own quotes, as in R"("ro-RO")". The kind is "tts" for every engine, whisper
    // included, and the whisper marker still lands in shelf.whisper, so the shelf sorts by engine.
    void marker(const std::string& folder, const std::string& id, const std::string& engine,
                const std::string& language = "null") {
        write(fs::path(folder) / ".ready.json",
              R"({"id":")" + id + R"(","kind":"tts","engine":")" + engine + R"(","name":"N","size_bytes":10,)" +
                  R"("imported":false,"language":)" + language + "}");
    }
    fs::path dir_;
};

TEST_F(ModelsFolder, ShelfHoldsTheValidMarkersSortedById) {
    // The folders are written out of id order, with the Romanian piper voice before the English
    // one, so the sorted result below doesn't just repeat the order of creation.
    marker("b", "b", "whisper");
    marker("piper-ro_RO-mihai-medium", "piper-ro_RO-mihai-medium", "piper", R"("ro-RO")");
    marker("piper-en_US-amy-medium", "piper-en_US-amy-medium", "piper", R"("en-US")");
    marker("kokoro-82m-v1", "kokoro-82m-v1", "kokoro");
    // Still a valid marker: the keys may come in any order, an unknown key is ignored, and blanks
    // around the object are allowed.
    write("supertonic-3/.ready.json", R"( {"language":null,"size_bytes":5,"name":"S","engine":"supertonic","kind":"tts","id":"supertonic-3","extra":1}  )");
    // Not installed: no size, a repeated key, broken JSON, a wrong kind, a marker lying loose,
    // a folder without a marker, a marker whose id is not its folder's name (a copied folder
    // cannot claim another model), an id holding a path separator.
    marker("copy-of-b", "whisper-small", "whisper");
    // The folder a_b is what safe_name makes of a/b, so the folder name agrees with the id and the
    // separator alone rules the marker out.
    marker("a_b", "a/b", "whisper");
    write("nosize/.ready.json", R"({"id":"x1","kind":"stt","engine":"whisper","name":"X"})");
    write("dup/.ready.json", R"({"id":"x2","id":"x3","kind":"stt","engine":"whisper","name":"X","size_bytes":1})");
    write("broken/.ready.json", R"({"id":"x4",)");
    write("kind/.ready.json", R"({"id":"x5","kind":"vision","engine":"whisper","name":"X","size_bytes":1})");
    write(".ready.json", R"({"id":"x6","kind":"stt","engine":"whisper","name":"X","size_bytes":1})");
    fs::create_directories(dir_ / "_shared" / "espeak-ng-data");

    const auto markers = ready_markers(dir_);
    std::vector<std::string> ids;
    for (const auto& m : markers) ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "kokoro-82m-v1", "piper-en_US-amy-medium",
                                             "piper-ro_RO-mihai-medium", "supertonic-3"}));

    const auto shelf = VoiceShelf::local(dir_);
    EXPECT_EQ(shelf.piper, (std::vector<PiperVoice>{{"piper-en_US-amy-medium", "en-US"},
                                                    {"piper-ro_RO-mihai-medium", "ro-RO"}}));
    EXPECT_EQ(shelf.whisper, std::vector<std::string>{"b"});
    EXPECT_TRUE(shelf.kokoro);
    EXPECT_TRUE(shelf.supertonic);
    // Reading the folder fills in local engines; a cloud provider's list stays empty until
    // set_listed supplies it.
    EXPECT_TRUE(shelf.listed("rime").empty());

    struct Case {
        StageConfig stage;
        bool installed;
    };
    // Model ids are compared exactly, so a leading blank makes an installed voice unknown. Kokoro
    // goes by its engine and passes with an empty model, and a cloud stage counts as present
    // whatever its model is called.
    const Case cases[] = {
        {{StageKind::local, "local_piper", "piper-ro_RO-mihai-medium", std::nullopt}, true},
        {{StageKind::local, "local_piper", " piper-ro_RO-mihai-medium", std::nullopt}, false},
        {{StageKind::local, "local_whisper", "b", std::nullopt}, true},
        {{StageKind::local, "local_whisper", "whisper-base", std::nullopt}, false},
        {{StageKind::local, "local_kokoro", "", "af_heart"}, true},
        {{StageKind::cloud, "openai", "anything", std::nullopt}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(shelf.has_local(c.stage), c.installed) << c.stage.provider << " " << c.stage.model;
}

TEST_F(ModelsFolder, MissingFolderIsAnEmptyShelf) {
    // A folder that doesn't exist is treated like an empty one, with no error for the caller to
    // handle.
    const auto shelf = VoiceShelf::local(dir_ / "absent");
    EXPECT_TRUE(shelf.piper.empty());
    EXPECT_TRUE(shelf.whisper.empty());
    EXPECT_FALSE(shelf.kokoro || shelf.supertonic);
}

TEST_F(ModelsFolder, InstalledReadsTheModelsFolderOnceItIsSet) {
    // Before start-up sets the folder nothing local is installed.
    const auto before = VoiceShelf::installed();
    for (const char* p : {"local_piper", "local_whisper", "local_kokoro", "local_supertonic"}) {
        EXPECT_FALSE(before.has_local({StageKind::local, p, "m", std::nullopt})) << p;
    }
    marker("kokoro-82m-v1", "kokoro-82m-v1", "kokoro");
    EXPECT_TRUE(set_models_dir(dir_));
    // The second call is refused and changes nothing; models_dir still returns the first folder.
    // Callers learn this from the result alone.
    EXPECT_FALSE(set_models_dir(dir_ / "other"));
    EXPECT_EQ(models_dir(), dir_);
    EXPECT_TRUE(VoiceShelf::installed().kokoro);
}

TEST(VoiceShelfCopy, CopiesAreIndependentSnapshots) {
    VoiceShelf a;
    a.set_listed("rime", {{"v1", "V1", "en-US", "female", std::nullopt}});
    // The copy is taken before the list of a is emptied. If copies shared their lists, b would
    // lose its voice at the next line.
    VoiceShelf b = a;
    a.set_listed("rime", {});
    EXPECT_EQ(b.listed("rime").size(), 1u);
    EXPECT_TRUE(a.listed("rime").empty());
}

}  // namespace
}  // namespace vortell::languages
