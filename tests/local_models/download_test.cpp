// Downloads through the service's jobs against an https model host on loopback (test CA, test
// mode override "model_host"): resume with Range (206, 416), digests, cancel, delete during a job.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/test_bases.h"
#include "db/db.h"
#include "db/reserve.h"
#include "local_models/local_support.h"
#include "small_disk.h"

namespace vortell::local_models {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using S = LocalProgressState;

constexpr std::size_t kSize = 300'000;
// A whole file that fails its digest is one the host no longer serves as expected.
constexpr const char* kChanged =
    "The file on the model server has changed and is no longer the one this version expects (SHA-256 mismatch); it "
    "was deleted. Downloading it again won't help until the application is updated.";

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
    EXPECT_EQ(failed.error, kChanged);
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

// A partial file that is a second name of another file (a backup made of links) is never appended
// to: it is fetched again whole into a file of its own, and the other name keeps its bytes.
TEST_F(Downloads, APartWithAnotherNameIsFetchedAgainWhole) {
    add("t-linked", kSize, digest_);
    mode("full");
    const fs::path users = dir("t-linked").parent_path() / "users-copy.bin";
    write_file(users, content_.substr(0, 1000));
    fs::create_directories(dir("t-linked"));
    fs::create_hard_link(users, dir("t-linked") / "model.bin.part");
    host_->clear_requests();
    EXPECT_EQ(run("t-linked").state, S::done);
    EXPECT_EQ(host_->requests(), std::vector<std::string>{"GET /files/a.bin"});
    EXPECT_TRUE(read_file(dir("t-linked") / "model.bin") == content_);
    EXPECT_EQ(fs::file_size(users), 1000u);
    EXPECT_TRUE(read_file(users) == content_.substr(0, 1000));
    EXPECT_EQ(fs::hard_link_count(users), 1u);
}

TEST_F(Downloads, FailuresOfTheTransfer) {
    // The host announces another length than the catalogue's: nothing of it is fetched.
    add("t-small", kSize - 10, digest_);
    auto larger = run("t-small");
    EXPECT_EQ(larger.error, "The file on the model server has changed: it isn't the 299990 bytes this version "
                            "expects, so nothing of it was kept. Downloading it again won't help until the "
                            "application is updated.");
    EXPECT_FALSE(fs::exists(dir("t-small") / "model.bin.part"));

    // A transfer that stops halfway, against a stall limit shortened to 400 ms for it alone: a
    // download that goes on must not meet so short a limit on a busy machine.
    DownloadOptions fast;
    fast.stall_limit = std::chrono::milliseconds(400);
    rig_->service->test_set_options(fast, {});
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

// A host that serves another file than the pinned one is refused by the bytes alone, whatever
// it claims about them: its "X-Linked-Etag" and its published Git LFS pointer both name the
// expected digest and size here, and neither is asked for or believed.
TEST_F(Downloads, AHostServingAnotherFileOfTheSameSizeIsRefusedWhateverItClaims) {
    const std::string other = pattern(kSize, 7);
    write_file(host_->dir() / "files" / "b.bin", other);
    write_file(host_->dir() / "etag_b.bin", digest_);
    write_file(host_->dir() / "lfs_b.bin",
               fmt::format("version https://git-lfs.github.com/spec/v1\noid sha256:{}\nsize {}\n", digest_, kSize));
    const std::string file = "GET /v/resolve/5ec43b1/b.bin";
    struct Case {
        std::string_view id;
        std::string part;  // the partial file left by an earlier download
        std::string error;  // empty: the model is ready
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"h-fresh", "", kChanged, {file}},
        // A resume onto the other file fails its digest; fetched once more whole, it fails again.
        {"h-resumed", content_.substr(0, 1000), kChanged, {file + " Range=bytes=1000-", file}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        files_.push_back(std::make_unique<FileSpec>(FileSpec{"/v/resolve/5ec43b1/b.bin", "model.bin", kSize, digest_}));
        specs_.push_back(ModelSpec{c.id, "Test", i18n::Text{"d", "d", "d", "d"}, "",
                                   std::span<const FileSpec>(files_.back().get(), 1), 0, LocalEngine::whisper,
                                   models::LocalModelKind::stt, false, false, std::nullopt, std::nullopt});
        rig_->service->test_add_specs(specs_);
        if (!c.part.empty()) write_file(dir(c.id) / "model.bin.part", c.part);
        host_->clear_requests();
        const auto last = run(c.id);
        EXPECT_EQ(host_->requests(), c.requests);
        EXPECT_EQ(last.state, S::error);
        EXPECT_EQ(last.error, c.error);
        EXPECT_FALSE(fs::exists(dir(c.id) / "model.bin"));
        EXPECT_FALSE(fs::exists(dir(c.id) / "model.bin.part"));
        EXPECT_FALSE(rig_->service->runtime().marker(c.id));
    }
}

TEST_F(Downloads, AResumeThatFailsItsDigestIsFetchedOnceMoreWhole) {
    // The earlier bytes are damaged, the host's file is the right one.
    add("t-damaged", kSize, digest_);
    write_file(dir("t-damaged") / "model.bin.part", std::string(1000, 'x'));
    EXPECT_EQ(run("t-damaged").state, S::done);
    EXPECT_EQ(host_->requests(),
              (std::vector<std::string>{"GET /files/a.bin Range=bytes=1000-", "GET /files/a.bin"}));
    EXPECT_EQ(read_file(dir("t-damaged") / "model.bin"), content_);

    // A resume answered for a file of another length: the partial file is of no use either.
    add("t-longer", kSize - 10, digest_);
    write_file(dir("t-longer") / "model.bin.part", content_.substr(0, 1000));
    host_->clear_requests();
    const auto longer = run("t-longer");
    EXPECT_EQ(longer.state, S::error);
    EXPECT_TRUE(longer.error.value_or("").starts_with("The file on the model server has changed: it isn't the 299990 "
                                                      "bytes"))
        << longer.error.value_or("");
    EXPECT_EQ(host_->requests(), std::vector<std::string>{"GET /files/a.bin Range=bytes=1000-"});
    EXPECT_FALSE(fs::exists(dir("t-longer") / "model.bin.part"));
}

// One rule for files without a digest: only a small one of known size, and only at that size.
TEST_F(Downloads, WithoutADigestOnlyASmallFileIsTakenAndOnlyAtItsSize) {
    // Refused before any job: the entry shows as not available in this version.
    add("t-unpinned", kSize, std::nullopt);
    auto refused = rig_->service->download("t-unpinned");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::coming_soon);
    EXPECT_TRUE(listed("t-unpinned").coming_soon);

    // And by the transfer itself, for any task, before anything is fetched.
    auto& rt = rig_->service->runtime();
    auto fetch = [&](std::vector<FileTask> tasks) {
        NoProgress sink;
        return rig_->run(download::download_all(rt.client(), rt.blocking(), std::move(tasks),
                                                runtime::CancelSource{}.token(), sink));
    };
    const std::string url = host_->base() + "/files/a.bin";
    host_->clear_requests();
    for (const auto& size : {std::optional<std::uint64_t>(kSize), std::optional<std::uint64_t>()}) {
        auto r = fetch({FileTask{url, rig_->data.path() / "x" / "a.bin", size, std::nullopt}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, ErrorCode::provider);
        EXPECT_EQ(r.error().message, "The file a.bin can't be verified (no digest is known for it), so it isn't "
                                     "downloaded.");
    }
    EXPECT_EQ(host_->count("GET"), 0u);

    // A small configuration: taken at its exact size, refused at any other.
    const std::string config = "{\"audio\": {\"sample_rate\": 22050}}";
    write_file(host_->dir() / "files" / "c.json", config);
    const fs::path dest = rig_->data.path() / "x" / "c.json";
    ASSERT_TRUE(fetch({FileTask{host_->base() + "/files/c.json", dest, config.size(), std::nullopt}}));
    EXPECT_EQ(read_file(dest), config);
    fs::remove(dest);
    auto edited = fetch({FileTask{host_->base() + "/files/c.json", dest, config.size() + 1, std::nullopt}});
    ASSERT_FALSE(edited);
    EXPECT_TRUE(edited.error().message.starts_with("The file on the model server has changed"))
        << edited.error().message;
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(download::part_path(dest)));
}

// What is still to fetch must fit on the data disk with the room below which that disk reads full,
// or nothing is fetched (a download that filled the disk would keep its part, and the disk would
// read full); a part already there counts for what it holds. On another disk the files alone
// must fit.
TEST_F(Downloads, AJobThatLeavesTheDataDiskUnderItsMarkIsRefusedBeforeAnythingIsFetched) {
    vortell::test::SmallDisk disk(rig_->data.path() / "small", 4 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    auto& rt = rig_->service->runtime();
    const std::string url = host_->base() + "/files/a.bin";
    const fs::path dest = disk.dir() / "models" / "m" / "model.bin";
    fs::create_directories(dest.parent_path());
    auto leave = [&](std::uint64_t left) {
        fs::remove(disk.dir() / "filler");
        write_file(disk.dir() / "filler", std::string(*db::free_room(disk.dir()) - left, 'x'));
    };
    auto fetch = [&](const fs::path& data_folder) {
        NoProgress sink;
        DownloadOptions options;
        options.data_folder = data_folder;
        return rig_->run(download::download_all(rt.client(), rt.blocking(), {FileTask{url, dest, kSize, digest_}},
                                                runtime::CancelSource{}.token(), sink, options));
    };
    // Room for the file, not for the room kept as well.
    leave(kSize + db::kFullBelow / 2);
    host_->clear_requests();
    auto refused = fetch(disk.dir());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::io);
    EXPECT_TRUE(refused.error().message.starts_with("Not enough free space: 1.3 MB needed, 0.8 MB free."))
        << refused.error().message;
    EXPECT_EQ(host_->count("GET"), 0u);
    EXPECT_FALSE(fs::exists(download::part_path(dest)));
    // The models folder on a disk that is not the data folder's: the file alone fits.
    ASSERT_TRUE(fetch(rig_->data.path()));
    EXPECT_EQ(read_file(dest), content_);
    fs::remove(dest);

    // Begun by an earlier run: what is left of it, and the room kept, fit where the whole would not.
    write_file(download::part_path(dest), content_.substr(0, kSize - 50'000));
    leave(50'000 + db::kFullBelow + 100'000);
    ASSERT_TRUE(fetch(disk.dir()));
    EXPECT_EQ(read_file(dest), content_);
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
