// The updater end to end against a release feed over https on 127.0.0.1 (a throw-away CA trusted
// in the test mode), with packages made by tar and signed by Debian's minisign: the timer's first
// check, the download, the wait for calls, the install with its swap, the restart and the gate
// reopened when the restart does not happen; and every package that must not be installed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/i18n.h"
#include "platform/runtime/runtime.h"
#include "update/texts.h"
#include "update/update_support.h"
#include "update/updates.h"

namespace vortell::update {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VORTELL_TEST_BRIDGE", "1", 1);
        ::setenv(std::string(platform::http::kTestCaVariable).c_str(), feed_.ca_file().c_str(), 1);
        folder_.root = dir_.path() / "data" / "app";
        fs::create_directories(folder_.root / "1.0.0");
        write_file(folder_.root / "1.0.0" / "vortell", "old");
        fs::create_directory_symlink("1.0.0", folder_.current());
        rt_.start();
    }
    void TearDown() override {
        updates_.reset();
        rt_.stop();
        rt_.join();
    }

    std::shared_ptr<Updates> make(bool with_key = true, std::optional<fs::path> cache = std::nullopt) {
        UpdatesOptions o;
        o.version = "1.0.0";
        o.packaged = {{"version", "1.0.0"},
                      {"plugins",
                       {{"updater",
                         {{"endpoints", {"http://ignored.example", feed_.feed_url()}},
                          {"pubkey", with_key ? keys().packaged_pubkey() : ""}}}}}};
        o.self_install = true;
        o.cache_dir = cache.value_or(dir_.path() / "cache" / "updates");
        o.restart_marker = dir_.path() / "data" / "update-restart";
        o.folder = folder_;
        o.running_exe = folder_.root / "1.0.0" / "vortell";
        UpdatePorts p;
        p.http = platform::http::Client::create(rt_.executor());
        p.clock = &clock_;
        p.blocking = &rt_.blocking_pool();
        p.emit = [this](const UpdateStatus& s) {
            std::lock_guard lock(mu_);
            seen_.push_back(s.phase);
        };
        p.try_close_calls = [this]() -> std::optional<std::uint32_t> {
            if (calls_ > 0) return calls_.load();
            closed_ = true;
            ++closes_;
            return std::nullopt;
        };
        p.reopen_calls = [this] {
            closed_ = false;
            ++reopens_;
        };
        p.restart = [this]() -> Result<void> {
            ++restarts_;
            return {};
        };
        updates_ = Updates::create(std::move(o), std::move(p), rt_.executor());
        return updates_;
    }

    UpdateStatus check(bool report = true) {
        return asio::co_spawn(rt_.executor(), updates_->check(report), asio::use_future).get();
    }
    bool phase_is(UpdatePhase p) { return updates_->status().phase == p; }
    bool saw(UpdatePhase p) {
        std::lock_guard lock(mu_);
        return std::find(seen_.begin(), seen_.end(), p) != seen_.end();
    }
    // Waits until `timers` sleeps are set on the manual clock, then moves it on. The count
    // matters: a started updater always has its periodic check asleep, so "something sleeps"
    // would also hold before the step under test has set its own timer, and a starved machine
    // would then move the clock past a sleep that starts only afterwards.
    void advance_when_waiting(runtime::Clock::duration d, std::size_t timers = 1) {
        ASSERT_TRUE(wait_until([&] { return clock_.pending() >= timers; }));
        clock_.advance(d);
    }

    runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
    runtime::ManualClock clock_;
    Feed feed_;
    TempDir dir_{"updater"};
    InstallFolder folder_;
    std::shared_ptr<Updates> updates_;
    std::mutex mu_;
    std::vector<UpdatePhase> seen_;
    std::atomic<std::uint32_t> calls_{0};
    std::atomic<bool> closed_{false};
    std::atomic<int> closes_{0}, reopens_{0}, restarts_{0};
};

TEST_F(Updater, ChecksDownloadsWaitsForCallsInstallsAndReopensTheGateWhenTheRestartDoesNotHappen) {
    feed_.publish({.version = "1.1.0"});
    make()->start();
    // The first check comes 30 s after start, not before.
    advance_when_waiting(29s);
    EXPECT_TRUE(phase_is(UpdatePhase::idle));
    clock_.advance(1s);
    ASSERT_TRUE(wait_until([&] { return phase_is(UpdatePhase::ready); }));
    auto s = updates_->status();
    EXPECT_EQ(s.update->version, "1.1.0");
    EXPECT_EQ(s.update->notes, "## Noutăți\n- mai bine");
    EXPECT_TRUE(saw(UpdatePhase::downloading));
    EXPECT_TRUE(fs::exists(updates_->package_path("1.1.0")));
    EXPECT_EQ(feed_.package_requests(), 1u);

    // One call in progress: the install waits and the gate stays open.
    calls_ = 1;
    ASSERT_TRUE(updates_->request_install());
    ASSERT_TRUE(wait_until([&] { return phase_is(UpdatePhase::waiting_for_calls); }));
    EXPECT_EQ(updates_->status().active_calls, 1u);
    EXPECT_FALSE(closed_);
    calls_ = 0;
    advance_when_waiting(2s, 2);  // the poll for calls beside the periodic check
    ASSERT_TRUE(wait_until([&] { return restarts_ == 1; }));
    EXPECT_TRUE(phase_is(UpdatePhase::installing));
    EXPECT_TRUE(closed_);
    EXPECT_EQ(fs::read_symlink(folder_.current()), "1.1.0");
    EXPECT_EQ(read_file(folder_.launcher()), "#!/bin/sh\necho 1.1.0\n");
    EXPECT_EQ(read_file(dir_.path() / "data" / "update-restart"), "1");

    // The process is still here 120 s later: the restart failed. Calls are taken again and the
    // error is shown, so updates are not blocked for good.
    advance_when_waiting(119s, 2);  // the restart's grace period beside the periodic check
    EXPECT_TRUE(phase_is(UpdatePhase::installing));
    EXPECT_TRUE(closed_);
    clock_.advance(1s);
    ASSERT_TRUE(wait_until([&] { return phase_is(UpdatePhase::error); }));
    EXPECT_FALSE(closed_);
    EXPECT_EQ(reopens_, 1);
    EXPECT_EQ(updates_->status().error, i18n::format(texts::kRestartFailed, texts::kRestartTimedOut.str()));
    // Read again after a language switch, both parts of the error are in the new language.
    i18n::set_app_lang(i18n::UiLanguage::en);
    EXPECT_EQ(updates_->status().error,
              i18n::format_in(i18n::UiLanguage::en, texts::kRestartFailed, texts::kRestartTimedOut.in(i18n::UiLanguage::en)));
    i18n::set_app_lang(i18n::UiLanguage::ro);
    EXPECT_FALSE(fs::exists(dir_.path() / "data" / "update-restart"));
    EXPECT_FALSE(updates_->status().install_requested);
}

TEST_F(Updater, LaterWhileWaitingEndsTheInstallWithoutClosingTheGate) {
    feed_.publish({.version = "1.1.0"});
    make();
    check();
    ASSERT_TRUE(wait_until([&] { return phase_is(UpdatePhase::ready); }));
    calls_ = 2;
    updates_->request_install();
    ASSERT_TRUE(wait_until([&] { return phase_is(UpdatePhase::waiting_for_calls); }));
    updates_->later();
    EXPECT_TRUE(phase_is(UpdatePhase::ready));
    advance_when_waiting(2s);
    ASSERT_TRUE(wait_until([&] { return clock_.pending() == 0; }));
    EXPECT_EQ(closes_, 0);
    EXPECT_EQ(restarts_, 0);
    EXPECT_EQ(fs::read_symlink(folder_.current()), "1.0.0");
}

TEST_F(Updater, PackagesThatMustNotBeInstalledNeverTouchTheGateOrTheInstall) {
    const std::string other = make_package("1.1.0-other");  // signed too, but not what the feed names
    struct Case {
        const char* name;
        Feed::Publish release;
        UpdatePhase after_check;
        const i18n::Text* message;  // after an install request; none: no offer at all
    } cases[] = {
        {"older version", {.version = "0.9.0"}, UpdatePhase::up_to_date, nullptr},
        {"same version", {.version = "1.0.0"}, UpdatePhase::up_to_date, nullptr},
        {"bad signature", {.version = "1.1.0", .served_bytes = other}, UpdatePhase::available,
         &texts::kBadSignature},
        {"trusted comment names another version", {.version = "1.0.5", .claimed_version = "1.1.0"},
         UpdatePhase::available, &texts::kBadSignature},
        {"interrupted download", {.version = "1.1.0", .mode = "cut"}, UpdatePhase::available, &texts::kServerDown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        feed_.publish(c.release);
        make();
        const auto after = check();
        // The automatic download may already be under way when the check answers.
        EXPECT_TRUE(after.phase == c.after_check ||
                    (c.after_check == UpdatePhase::available && after.phase == UpdatePhase::downloading))
            << phase_name(after.phase);
        if (c.message == nullptr) {
            EXPECT_FALSE(after.update);
        } else {
            // The automatic download fails quietly; an install request shows why.
            ASSERT_TRUE(updates_->request_install());
            ASSERT_TRUE(wait_until([&] { return phase_is(UpdatePhase::error); }));
            EXPECT_EQ(updates_->status().error, c.message->get());
            // Read again after a language switch: in the new language.
            i18n::set_app_lang(i18n::UiLanguage::en);
            EXPECT_EQ(updates_->status().error, c.message->in(i18n::UiLanguage::en));
            i18n::set_app_lang(i18n::UiLanguage::ro);
            EXPECT_FALSE(fs::exists(updates_->package_path(c.release.claimed_version.value_or(c.release.version))));
        }
        EXPECT_EQ(closes_, 0);
        EXPECT_EQ(restarts_, 0);
        EXPECT_EQ(fs::read_symlink(folder_.current()), "1.0.0");
        EXPECT_FALSE(fs::exists(folder_.root / "1.1.0"));
    }
}

TEST_F(Updater, AnUnusableCacheFolderFallsBackToAPrivateTemporaryFolder) {
    feed_.publish({.version = "1.1.0"});
    write_file(dir_.path() / "not-a-folder", "x");
    make(true, dir_.path() / "not-a-folder" / "updates");
    check();
    ASSERT_TRUE(wait_until([&] { return phase_is(UpdatePhase::ready); }));
    const fs::path saved = updates_->package_path("1.1.0");
    const fs::path folder = saved.parent_path();
    EXPECT_EQ(folder.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(folder.filename().string().starts_with("vortell-updates-"));
    EXPECT_NE(folder.filename().string(), "vortell-updates-XXXXXX");
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    fs::remove_all(folder);
}

// A file of the user's hard-linked in at the name the package was once written to first: the
// package is saved, the user's file keeps its bytes.
TEST_F(Updater, TheSavedPackageNeverWritesThroughAFileBesideIt) {
    feed_.publish({.version = "1.1.0"});
    const fs::path cache = dir_.path() / "cache" / "updates";
    fs::create_directories(cache);
    write_file(dir_.path() / "users.txt", "the user's");
    fs::create_hard_link(dir_.path() / "users.txt", cache / (package_file_name("1.1.0") + ".tmp"));
    make();
    check();
    ASSERT_TRUE(wait_until([&] { return phase_is(UpdatePhase::ready); }));
    EXPECT_EQ(read_file(dir_.path() / "users.txt"), "the user's");
    EXPECT_EQ(fs::hard_link_count(updates_->package_path("1.1.0")), 1u);
    EXPECT_NE(read_file(updates_->package_path("1.1.0")), "the user's");
}

TEST_F(Updater, WithoutAKeyEverythingStaysDisabled) {
    feed_.publish({.version = "1.1.0"});
    make(false)->start();
    EXPECT_FALSE(updates_->configured());
    EXPECT_EQ(check().phase, UpdatePhase::disabled);
    auto install = updates_->request_install();
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error().code, ErrorCode::invalid_input);
    EXPECT_EQ(install.error().message, texts::kNotConfigured.str());
    EXPECT_EQ(updates_->later().phase, UpdatePhase::disabled);
    EXPECT_EQ(clock_.pending(), 0u);  // no timer
    EXPECT_EQ(feed_.package_requests(), 0u);
}

}  // namespace
}  // namespace vortell::update
