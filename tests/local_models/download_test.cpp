// Downloads through the service's jobs against an https model host on loopback (test CA, test
// mode override "model_host"): resume with Range (206, 416), digests, cancel, delete during a job.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/test_bases.h"
#include "local_models/local_support.h"

namespace vortell::local_models {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using S = LocalProgressState;

constexpr std::size_t kSize = 300'000;

class Downloads : public ::testing::Test {
protected:
    static void SetUpTestSuite() { trust_test_ca(); }
    void SetUp() override {
        host_ = std::make_unique<Peer>(true);
        use_model_host(host_->base());
        rig_ = std::make_unique<Rig>();
        content_ = pattern(kSize);
        digest_ = sha256_hex(content_);
        write_file(host_->dir() / "files" / "a.bin", content_);
        DownloadOptions fast;
        fast.stall_limit = std::chrono::milliseconds(400);
        rig_->service->test_set_options(fast, {});
        // Errors are worded on the runtime's threads, in the application's language.
        i18n::set_app_lang(i18n::UiLanguage::en);
    }
    void TearDown() override {
        i18n::set_app_lang(i18n::UiLanguage::ro);
        rig_.reset();
        test_bases::install({});
    }
    // A whisper-like entry of one file "model.bin" served as /files/a.bin.
    void add(std::string_view id, std::uint64_t size, std::optional<std::string_view> sha,
             LocalEngine engine = LocalEngine::whisper) {
        files_.push_back(std::make_unique<FileSpec>(FileSpec{"/files/a.bin", "model.bin", size, sha}));
        ModelSpec s{id, "Test", i18n::Text{"d", "d", "d", "d"}, "", std::span<const FileSpec>(files_.back().get(), 1),
                    0, engine, models::LocalModelKind::stt, false, false, std::nullopt, std::nullopt};
        specs_.push_back(s);
        rig_->service->test_add_specs(specs_);
    }
    void mode(std::string_view m) { write_file(host_->dir() / "mode_a.bin", m); }
    fs::path dir(std::string_view id) { return *rig_->service->runtime().model_dir(id); }
    LocalModel listed(std::string_view id) {
        auto cat = rig_->run(rig_->service->catalog());
        for (auto& m : cat.models) {
            if (m.id == id) return m;
        }
        ADD_FAILURE() << "not listed: " << id;
        return {};
    }
    LocalProgressEvent run(std::string_view id) {
        const auto before = rig_->events_of(id).size();
        auto started = rig_->service->download(id);
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
        auto last = rig_->wait_final(id, before);
        EXPECT_TRUE(last) << "no final event for " << id;
        return last.value_or(LocalProgressEvent{});
    }

    std::unique_ptr<Peer> host_;
    std::unique_ptr<Rig> rig_;
    std::string content_;
    std::string digest_;
    std::vector<std::unique_ptr<FileSpec>> files_;
    std::vector<ModelSpec> specs_;
    i18n::ScopedLanguage en_{i18n::UiLanguage::en};
};

TEST_F(Downloads, InterruptedDownloadResumesWithRangeAndIsVerified) {
    add("t-resume", kSize, digest_);
    mode("cut");
    auto failed = run("t-resume");
    EXPECT_EQ(failed.state, S::error);
    EXPECT_EQ(failed.error, "The download was interrupted (150000 of 300000 bytes). Try again; it will resume where it "
                            "left off.");
    EXPECT_EQ(failed.downloaded_bytes, 0u);
    EXPECT_FALSE(failed.total_bytes);
    EXPECT_EQ(fs::file_size(dir("t-resume") / "model.bin.part"), kSize / 2);
    EXPECT_FALSE(fs::exists(dir("t-resume") / ".ready.json"));
    auto shown = listed("t-resume");
    EXPECT_EQ(shown.status, LocalModelStatus::error);
    EXPECT_EQ(shown.error, failed.error);

    mode("full");
    host_->clear_requests();
    auto done = run("t-resume");
    EXPECT_EQ(done.state, S::done);
    EXPECT_EQ(host_->requests(), std::vector<std::string>{"GET /files/a.bin Range=bytes=150000-"});
    EXPECT_EQ(read_file(dir("t-resume") / "model.bin"), content_);
    EXPECT_FALSE(fs::exists(dir("t-resume") / "model.bin.part"));
    auto marker = rig_->service->runtime().marker("t-resume");
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->engine, "whisper");
    shown = listed("t-resume");
    EXPECT_EQ(shown.status, LocalModelStatus::on_disk);
    EXPECT_FALSE(shown.error);
    // The events of the second job: its first event, progress, verifying, done.
    auto events = rig_->events_of("t-resume");
    EXPECT_EQ(events[events.size() - 1].state, S::done);
    EXPECT_EQ(events[events.size() - 2].state, S::verifying);
}

TEST_F(Downloads, DigestMismatchIsRefusedAndNothingIsMarkedReady) {
    const std::string wrong(64, 'a');
    add("t-bad", kSize, wrong);
    auto failed = run("t-bad");
    EXPECT_EQ(failed.state, S::error);
    EXPECT_EQ(failed.error, "The downloaded file failed the integrity check (SHA-256 mismatch) and was deleted. Try the "
                            "download again.");
    EXPECT_FALSE(fs::exists(dir("t-bad") / "model.bin.part"));
    EXPECT_FALSE(fs::exists(dir("t-bad") / "model.bin"));
    EXPECT_FALSE(rig_->service->runtime().marker("t-bad"));
}

TEST_F(Downloads, FilePresentWithTheRightLengthIsStillVerified) {
    add("t-present", kSize, digest_);
    // Right length, wrong bytes: fetched again, then verified.
    write_file(dir("t-present") / "model.bin", pattern(kSize, 7));
    EXPECT_EQ(run("t-present").state, S::done);
    EXPECT_EQ(read_file(dir("t-present") / "model.bin"), content_);
    EXPECT_EQ(host_->count("GET /files/a.bin"), 1u);
    // Right bytes: nothing is fetched, the marker is written again.
    fs::remove(dir("t-present") / ".ready.json");
    host_->clear_requests();
    EXPECT_EQ(run("t-present").state, S::done);
    EXPECT_EQ(host_->count("GET"), 0u);
    EXPECT_TRUE(rig_->service->runtime().marker("t-present"));
}

TEST_F(Downloads, RangeAnswers416) {
    // A complete partial file: verified and moved into place without a body.
    add("t-416", kSize, digest_);
    mode("always416");
    write_file(dir("t-416") / "model.bin.part", content_);
    EXPECT_EQ(run("t-416").state, S::done);
    EXPECT_EQ(host_->requests(), std::vector<std::string>{"GET /files/a.bin Range=bytes=300000-"});
    EXPECT_EQ(read_file(dir("t-416") / "model.bin"), content_);

    // An incomplete one refused: deleted, and the second attempt starts from zero.
    add("t-416b", kSize, digest_);
    write_file(dir("t-416b") / "model.bin.part", content_.substr(0, 1000));
    host_->clear_requests();
    EXPECT_EQ(run("t-416b").state, S::done);
    EXPECT_EQ(host_->requests(),
              (std::vector<std::string>{"GET /files/a.bin Range=bytes=1000-", "GET /files/a.bin"}));
    EXPECT_EQ(read_file(dir("t-416b") / "model.bin"), content_);

    // A partial file longer than the file: deleted before the request, which asks for no range.
    mode("full");
    add("t-long", kSize, digest_);
    write_file(dir("t-long") / "model.bin.part", content_ + "xx");
    host_->clear_requests();
    EXPECT_EQ(run("t-long").state, S::done);
    EXPECT_EQ(host_->requests(), std::vector<std::string>{"GET /files/a.bin"});
}

TEST_F(Downloads, FailuresOfTheTransfer) {
    add("t-small", kSize - 10, digest_);
    auto larger = run("t-small");
    EXPECT_EQ(larger.error, "The file received is larger than expected; it was deleted. Try again.");
    EXPECT_FALSE(fs::exists(dir("t-small") / "model.bin.part"));

    add("t-stall", kSize, digest_);
    mode("stall");
    auto stalled = run("t-stall");
    EXPECT_EQ(stalled.state, S::error);
    EXPECT_EQ(stalled.error, "The download stalled (no bytes in 60 s). Try again; it will resume where it left off.");
    EXPECT_EQ(fs::file_size(dir("t-stall") / "model.bin.part"), kSize / 2);

    // The real catalogue entry, its host pointed at this machine, which does not have the file.
    auto gone = run("whisper-base");
    EXPECT_EQ(gone.error, "The model file no longer exists at the source (404).");
    EXPECT_EQ(host_->count("GET /ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-base.bin"),
              1u);
}

TEST_F(Downloads, DigestsTheHostPublishes) {
    // A file whose only digest is the one its host publishes (Hugging Face's layout: the Git LFS
    // pointer at "/raw/", the host's digest of what it serves in "X-Linked-Etag").
    auto pointer = [](std::string_view sha, std::uint64_t size) {
        return fmt::format("version https://git-lfs.github.com/spec/v1\noid sha256:{}\nsize {}\n", sha, size);
    };
    const std::string other = sha256_hex(pattern(kSize, 7));
    struct Case {
        std::string_view id;
        std::string lfs;   // the pointer the host publishes instead of the file's own; empty: its own
        std::string etag;  // the host's digest instead of the file's own; empty: its own
        bool pinned;       // a pinned digest rather than the host's
        std::string error;  // empty: the model is ready
        std::vector<std::string> requests;
    };
    const std::string raw = "GET /v/raw/main/a.bin", file = "GET /v/resolve/main/a.bin";
    const std::string mismatch = "The downloaded file failed the integrity check (SHA-256 mismatch) and was deleted. "
                                 "Try the download again.";
    const Case cases[] = {
        {"h-ok", "", "", false, "", {raw, file}},
        // The host publishes another digest than that of what it serves: refused as the answer
        // comes, nothing is kept.
        {"h-other", pointer(other, kSize), "", false, mismatch, {raw, file}},
        {"h-size", pointer(digest_, kSize + 1), "", false,
         "The model server publishes a different file than expected (300001 bytes instead of 300000); it wasn't "
         "downloaded.",
         {raw}},
        {"h-none", "<html>no pointer</html>", "", false,
         "The model server doesn't publish a digest for this file, so it can't be verified; it wasn't downloaded.",
         {raw}},
        // A pinned digest that the host's own contradicts: refused before the body is kept.
        {"p-etag", "", other, true, mismatch, {file}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        files_.push_back(std::make_unique<FileSpec>(FileSpec{"/v/resolve/main/a.bin", "model.bin", kSize,
                                                             c.pinned ? std::optional<std::string_view>(digest_)
                                                                      : std::nullopt,
                                                             false, !c.pinned}));
        specs_.push_back(ModelSpec{c.id, "Test", i18n::Text{"d", "d", "d", "d"}, "",
                                   std::span<const FileSpec>(files_.back().get(), 1), 0, LocalEngine::whisper,
                                   models::LocalModelKind::stt, false, false, std::nullopt, std::nullopt});
        rig_->service->test_add_specs(specs_);
        std::error_code ec;
        fs::remove(host_->dir() / "lfs_a.bin", ec);
        fs::remove(host_->dir() / "etag_a.bin", ec);
        if (!c.lfs.empty()) write_file(host_->dir() / "lfs_a.bin", c.lfs);
        if (!c.etag.empty()) write_file(host_->dir() / "etag_a.bin", c.etag);
        host_->clear_requests();
        const auto last = run(c.id);
        EXPECT_EQ(host_->requests(), c.requests);
        if (c.error.empty()) {
            EXPECT_EQ(last.state, S::done);
            EXPECT_EQ(read_file(dir(c.id) / "model.bin"), content_);
            EXPECT_TRUE(rig_->service->runtime().marker(c.id));
        } else {
            EXPECT_EQ(last.state, S::error);
            EXPECT_EQ(last.error, c.error);
            EXPECT_FALSE(fs::exists(dir(c.id) / "model.bin"));
            EXPECT_FALSE(fs::exists(dir(c.id) / "model.bin.part"));
            EXPECT_FALSE(rig_->service->runtime().marker(c.id));
        }
    }
}

TEST(LfsPointers, OnlyAWholePointerNamesADigest) {
    const std::string sha(64, 'a');
    const auto ok = download::parse_lfs_pointer(
        "version https://git-lfs.github.com/spec/v1\noid sha256:" + sha + "\nsize 63221984\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->sha256, sha);
    EXPECT_EQ(ok->size, 63221984u);
    for (const std::string& bad : {"oid sha256:" + sha + "\nsize 1\n",
                                  "version https://git-lfs.github.com/spec/v1\noid sha256:" + sha + "\n",
                                  "version https://git-lfs.github.com/spec/v1\noid sha256:" + std::string(64, 'A') +
                                      "\nsize 1\n",
                                  std::string("version https://git-lfs.github.com/spec/v1\noid sha1:abc\nsize 1\n"),
                                  "version https://git-lfs.github.com/spec/v1\noid sha256:" + sha + "\nsize -1\n",
                                  std::string("just a file")}) {
        EXPECT_FALSE(download::parse_lfs_pointer(bad)) << bad;
    }
}

TEST_F(Downloads, RefusedBeforeAnyJob) {
    struct Case {
        const char* id;
        ErrorCode code;
    };
    for (const auto& c : {Case{"nope", ErrorCode::not_found}, Case{"orpheus-3b", ErrorCode::coming_soon},
                          // Their engines are not built into this program.
                          Case{"piper-ro_RO-mihai-medium", ErrorCode::coming_soon},
                          Case{"e5-multilingual-small", ErrorCode::coming_soon}}) {
        auto r = rig_->service->download(c.id);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().code, c.code) << c.id;
    }
    EXPECT_TRUE(rig_->events().empty());
    // What the screen shows for them.
    EXPECT_TRUE(listed("piper-ro_RO-mihai-medium").coming_soon);
    EXPECT_FALSE(listed("whisper-base").coming_soon);
    EXPECT_EQ(listed("whisper-base").status, LocalModelStatus::remote);
    EXPECT_EQ(listed("whisper-base").size_bytes, 147951465u);
}

TEST_F(Downloads, CancelStopsTheJobAndKeepsThePartialFile) {
    add("t-cancel", kSize, digest_);
    mode("stall");
    DownloadOptions slow;
    rig_->service->test_set_options(slow, {});  // the 60 s stall limit: only the cancel ends it
    ASSERT_TRUE(rig_->service->download("t-cancel"));
    // A second start of a running job does nothing.
    ASSERT_TRUE(rig_->service->download("t-cancel"));
    // The command's event, then the transfer's first report: the partial file is open.
    ASSERT_TRUE(wait_until([&] { return rig_->events_of("t-cancel").size() >= 2; }));
    EXPECT_EQ(listed("t-cancel").status, LocalModelStatus::downloading);
    rig_->service->cancel("t-cancel");
    auto last = rig_->wait_final("t-cancel");
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, (LocalProgressEvent{"t-cancel", S::cancelled, 0, std::nullopt, std::nullopt}));
    EXPECT_EQ(rig_->events_of("t-cancel").front().state, S::downloading);
    EXPECT_EQ(rig_->events_of("t-cancel").front().total_bytes, kSize);
    EXPECT_FALSE(rig_->service->last_error("t-cancel"));
    EXPECT_TRUE(fs::exists(dir("t-cancel") / "model.bin.part"));
    EXPECT_EQ(listed("t-cancel").status, LocalModelStatus::remote);
    rig_->service->cancel("t-cancel");  // no job: nothing happens
}

TEST_F(Downloads, DeleteDuringAJobWaitsForItSoTheModelNeverReappears) {
    add("t-delete", kSize, digest_);
    mode("slow");
    write_file(host_->dir() / "slow_ms", "40");
    ASSERT_TRUE(rig_->service->download("t-delete"));
    ASSERT_TRUE(wait_until([&] { return rig_->events_of("t-delete").size() >= 2; }));
    auto removed = rig_->run(rig_->service->remove("t-delete"));
    ASSERT_TRUE(removed) << removed.error().message;
    // By the time the deletion answers, the job has ended and nothing of it is left.
    EXPECT_FALSE(rig_->service->has_job("t-delete"));
    EXPECT_FALSE(fs::exists(dir("t-delete")));
    auto events = rig_->events_of("t-delete");
    EXPECT_EQ(events.back(), (LocalProgressEvent{"t-delete", S::cancelled, 0, std::nullopt, std::nullopt}));
    EXPECT_EQ(listed("t-delete").status, LocalModelStatus::remote);

    // Ids that could leave the models folder are refused and nothing is removed.
    write_file(rig_->data.path() / "x" / "keep", "k");
    auto outside = rig_->run(rig_->service->remove("../x"));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().code, ErrorCode::not_found);
    EXPECT_TRUE(fs::exists(rig_->data.path() / "x" / "keep"));
    auto unknown = rig_->run(rig_->service->remove(".."));
    EXPECT_FALSE(unknown);
    EXPECT_TRUE(fs::exists(rig_->service->runtime().models_dir()));
    // A catalogue model never downloaded: deleting it succeeds and changes nothing on disk.
    EXPECT_TRUE(rig_->run(rig_->service->remove("whisper-small")));
    EXPECT_EQ(rig_->service->unload("whisper-small").error().code, ErrorCode::not_found);
}

TEST_F(Downloads, PreparedFilesStandInForTheRawDownloadOnlyWhileTheyMatch) {
    // A stand-in engine that turns "model.onnx" into "voice.onnx", as the voices' engines do.
    EngineSlot slot;
    slot.prepare = [](const fs::path& d) -> Result<std::optional<std::string>> {
        std::error_code ec;
        if (fs::exists(d / "model.onnx", ec)) fs::rename(d / "model.onnx", d / "voice.onnx", ec);
        if (ec) return fail(AppError::io(ec.message()));
        return std::optional<std::string>("ro-RO");
    };
    slot.prepared_files = [](const fs::path&) { return std::vector<std::string>{"voice.onnx"}; };
    rig_->service->runtime().install_engine(LocalEngine::piper, slot);
    write_file(rig_->service->runtime().shared_dir() / ".espeak-ready", "");
    write_file(rig_->service->runtime().shared_dir() / "espeak-ng-data" / "phontab", "x");
    files_.push_back(std::make_unique<FileSpec>(FileSpec{"/files/a.bin", "model.onnx", kSize, digest_}));
    ModelSpec s{"t-voice", "Voice", i18n::Text{"d", "d", "d", "d"}, "", std::span<const FileSpec>(files_.back().get(), 1),
                0, LocalEngine::piper, models::LocalModelKind::tts, false, false, std::nullopt, std::nullopt};
    specs_.push_back(s);
    rig_->service->test_add_specs(specs_);

    EXPECT_EQ(run("t-voice").state, S::done);
    EXPECT_EQ(rig_->service->runtime().marker("t-voice")->language, "ro-RO");
    EXPECT_EQ(host_->count("GET /files/a.bin"), 1u);
    // Prepared and intact: the raw file is not fetched again.
    fs::remove(dir("t-voice") / ".ready.json");
    EXPECT_EQ(run("t-voice").state, S::done);
    EXPECT_EQ(host_->count("GET /files/a.bin"), 1u);
    fs::remove(dir("t-voice") / ".ready.json");
    // A prepared file that changed no longer counts: the raw file is fetched and prepared again.
    write_file(dir("t-voice") / "voice.onnx", "tampered");
    EXPECT_EQ(run("t-voice").state, S::done);
    EXPECT_EQ(host_->count("GET /files/a.bin"), 2u);
    EXPECT_EQ(read_file(dir("t-voice") / "voice.onnx"), content_);
}

}  // namespace
}  // namespace vortell::local_models
