// The tunnel program's installer against a fake release feed and download host over https on
// this machine (test CA): what is installed and how, every way the feed or the download can
// fail, stale files, the digest checked again before every use, a system program on PATH,
// overlapping installs and cancellation.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>

#include "core/i18n.h"
#include "core/test_bases.h"
#include "db/db.h"
#include "db/reserve.h"
#include "db/room.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/runtime.h"
#include "server/tunnel/installer.h"
#include "server/tunnel/tunnel_support.h"
#include "small_disk.h"

namespace vortell::server::tunnel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace testing;

constexpr std::string_view kAsset = "cloudflared-linux-amd64";

// About 300 KB that differ from byte to byte, so that a wrong piece cannot go unnoticed.
std::string program_bytes(char seed) {
    std::string out(300'000, '\0');
    std::uint32_t x = static_cast<std::uint8_t>(seed) * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

class Installing : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_app_lang(i18n::UiLanguage::en);
        trust_test_ca();
        rt_.start();
        client_ = platform::http::Client::create(rt_.executor());
        program_ = program_bytes('a');
    }
    void TearDown() override {
        client_.reset();
        rt_.stop();
        rt_.join();
        i18n::set_app_lang(i18n::UiLanguage::ro);
    }

    InstallerOptions options(std::string search_path = "") const {
        InstallerOptions o;
        o.feed_base = feed_.base();
        o.asset = std::string(kAsset);
        o.search_path = std::move(search_path);
        o.package_lists = lists_.path();
        o.inactivity = vortell::test::kEventually;  // a loaded machine may pause a download for a while
        return o;
    }

    struct Outcome {
        Result<fs::path> path;
        std::optional<ProgramSource> source;
        std::vector<float> progress;
    };

    Outcome ensure(Installer& installer, runtime::CancelToken cancel = {}) {
        auto progress = std::make_shared<std::vector<float>>();
        std::promise<InstallResult<TunnelProgram>> done;
        auto future = done.get_future();
        auto task = [&installer, this, progress, &done]() -> asio::awaitable<void> {
            auto report = [progress](float f) { progress->push_back(f); };
            try {
                auto r = co_await installer.ensure_binary(*client_, bin_.path(), report);
                done.set_value(std::move(r));
            } catch (...) {
                done.set_value(std::unexpected(InstallError{ErrorCode::internal, i18n::Phrase::verbatim("the install threw")}));
            }
        };
        runtime::spawn(rt_.executor(), task(), cancel);
        auto r = future.get();
        // The reason in the language of this moment, as a status that shows it is written.
        if (!r) return {fail(r.error().code, r.error().reason.str()), std::nullopt, *progress};
        return {fs::path(r->path), r->source, *progress};
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(bin_.path())) {
            const auto name = e.path().filename().string();
            if (name.ends_with(".part")) out.push_back(name);
        }
        return out;
    }

    runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
    std::optional<platform::http::Client> client_;
    ReleaseFeed feed_;
    TempDir bin_{"bin"};
    TempDir lists_{"dpkg-info"};
    std::string program_;
};

TEST_F(Installing, InstallsExactlyTheVerifiedBytesAndReusesThemAfterwards) {
    feed_.publish(program_, kAsset, "sha256:" + sha256_hex(program_));
    Installer installer(rt_.blocking_pool(), options());
    auto first = ensure(installer);
    ASSERT_TRUE(first.path) << first.path.error();
    EXPECT_EQ(*first.path, bin_ / "cloudflared");
    EXPECT_EQ(read_file(*first.path), program_);
    EXPECT_EQ(mode_of(*first.path), 0755);
    EXPECT_EQ(mode_of(bin_.path()), 0700);
    EXPECT_EQ(read_file(bin_ / "cloudflared.sha256"), sha256_hex(program_) + "\n");
    EXPECT_EQ(mode_of(bin_ / "cloudflared.sha256"), 0600);
    EXPECT_TRUE(leftovers().empty());
    // Progress: from 0 to 1, rising in steps of at least 0.01.
    ASSERT_GE(first.progress.size(), 3u);
    EXPECT_EQ(first.progress.front(), 0.0f);
    EXPECT_EQ(first.progress.back(), 1.0f);
    for (std::size_t i = 1; i + 1 < first.progress.size(); ++i)
        EXPECT_GE(first.progress[i] - first.progress[i - 1], 0.01f - 1e-6f) << i;
    EXPECT_EQ(feed_.count("/assets/"), 1u);
    EXPECT_EQ(feed_.requests().front(), "GET /repos/cloudflare/cloudflared/releases/latest");

    // Later starts find it verified: nothing is asked of the feed again.
    auto again = ensure(installer);
    ASSERT_TRUE(again.path);
    EXPECT_TRUE(again.progress.empty());
    EXPECT_EQ(feed_.requests().size(), 2u);
}

TEST_F(Installing, AcceptsUpperCaseHexAndReportsOnlyTheEndsWithoutALength) {
    std::string upper = sha256_hex(program_);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    feed_.publish(program_, kAsset, "sha256:" + upper, "nolength");
    Installer installer(rt_.blocking_pool(), options());
    auto r = ensure(installer);
    ASSERT_TRUE(r.path) << r.path.error();
    EXPECT_EQ(read_file(*r.path), program_);
    EXPECT_EQ(r.progress, (std::vector<float>{0.0f, 1.0f}));
}

TEST_F(Installing, RefusesWhatTheFeedOrTheDownloadDoesNotVouchFor) {
    const std::string good = "sha256:" + sha256_hex(program_);
    const std::string feed_failed = "Downloading cloudflared failed: ";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;     // the whole message, or its beginning when `prefix`
        bool prefix = false;
        std::size_t downloads;   // requests for the asset
        bool stalls = false;     // waits out the inactivity limit, which is short for it
    } cases[] = {
        {"digest mismatch", [&] { feed_.publish(program_, kAsset, "sha256:" + sha256_hex("other")); },
         "The downloaded cloudflared file doesn't match the published SHA-256 checksum. Try again.", false, 1},
        {"no digest", [&] { feed_.publish(program_, kAsset, std::nullopt); },
         feed_failed + "the published release gives no SHA-256 checksum for cloudflared-linux-amd64", false, 0},
        {"upper-case prefix", [&] { feed_.publish(program_, kAsset, "SHA256:" + sha256_hex(program_)); },
         feed_failed + "the published release gives no SHA-256 checksum for cloudflared-linux-amd64", false, 0},
        {"short digest", [&] { feed_.publish(program_, kAsset, "sha256:"); },
         feed_failed + "the published release gives no SHA-256 checksum for cloudflared-linux-amd64", false, 0},
        {"no such asset", [&] { feed_.publish(program_, "cloudflared-linux-arm64", good); },
         feed_failed + "the published release has no cloudflared-linux-amd64 file", false, 0},
        {"feed refused", [&] { write_file(feed_.dir() / "feed.status", "403"); },
         "Downloading cloudflared failed: GitHub responded 403 Forbidden.", false, 0},
        {"feed unreadable",
         [&] {
             fs::remove(feed_.dir() / "feed.status");
             write_file(feed_.dir() / "feed.json", "<html>");
         },
         feed_failed + "GitHub's answer couldn't be read (", true, 0},
        {"download refused", [&] { feed_.publish(program_, kAsset, good, "status403"); },
         "Downloading cloudflared failed: GitHub responded 403 Forbidden.", false, 1},
        {"body cut off", [&] { feed_.publish(program_, kAsset, good, "cut"); },
         "The cloudflared download was interrupted: ", true, 1},
        {"body stalls", [&] { feed_.publish(program_, kAsset, good, "stall"); },
         "The cloudflared download was interrupted: no data arrived for 1 s", false, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallerOptions o = options();
        if (c.stalls) o.inactivity = std::chrono::seconds(1);
        Installer installer(rt_.blocking_pool(), o);
        std::error_code ec;
        fs::remove(feed_.dir() / "requests.log", ec);
        c.arrange();
        auto r = ensure(installer);
        ASSERT_FALSE(r.path);
        EXPECT_EQ(r.path.error().code, ErrorCode::network);
        if (c.prefix) {
            EXPECT_TRUE(r.path.error().message.starts_with(c.message)) << r.path.error().message;
        } else {
            EXPECT_EQ(r.path.error().message, c.message);
        }
        EXPECT_EQ(feed_.count("/assets/"), c.downloads);
        EXPECT_FALSE(fs::exists(bin_ / "cloudflared"));
        EXPECT_TRUE(leftovers().empty());
    }
}

// The program's folder is in the data folder: with the application's ports to the data disk's
// rule (db/room.h), a program that would leave that disk under the room below which it reads
// full is refused, before a byte is written when the download states its length, else once
// written (its part removed); nothing is installed. With that room as well, it is.
TEST_F(Installing, AProgramThatWouldLeaveTheDataDiskUnderItsMarkIsRefused) {
    vortell::test::SmallDisk disk(bin_.path(), 4 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    InstallerOptions o = options();
    o.room_for_file = [data = disk.dir()](const fs::path& folder, std::uint64_t bytes) -> Result<void> {
        if (auto r = db::room_for_file(folder, bytes, data); !r) return fail(r.error().error());
        return {};
    };
    o.room_after_file = [data = disk.dir()](const fs::path& folder, std::uint64_t written) -> Result<void> {
        if (auto r = db::room_after_file(folder, written, data); !r) return fail(r.error().error());
        return {};
    };
    auto leave = [&](std::uint64_t left) {
        fs::remove(disk.dir() / "filler");
        write_file(disk.dir() / "filler", std::string(*db::free_room(disk.dir()) - left, 'x'));
    };
    struct Case {
        const char* mode;
        std::uint64_t left;  // [bytes] free before the install
        const char* message;
    } cases[] = {
        // Less than the program itself: refused by its length, before the disk could run out.
        {"full", program_.size() * 2 / 3, "Not enough free space: 1.3 MB needed, 0.2 MB free."},
        // Room for it, not for the room kept as well; without a length, known once written.
        {"nolength", program_.size() + db::kFullBelow / 2, "Not enough free space: 1.3 MB needed, 0.8 MB free."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        feed_.publish(program_, kAsset, "sha256:" + sha256_hex(program_), c.mode);
        Installer installer(rt_.blocking_pool(), o);
        leave(c.left);
        auto r = ensure(installer);
        ASSERT_FALSE(r.path);
        EXPECT_EQ(r.path.error().code, ErrorCode::io);
        EXPECT_EQ(r.path.error().message, c.message);
        EXPECT_FALSE(fs::exists(bin_ / "cloudflared"));
        EXPECT_TRUE(leftovers().empty());
    }
    leave(program_.size() + db::kFullBelow + (256 << 10));
    Installer installer(rt_.blocking_pool(), o);
    auto r = ensure(installer);
    ASSERT_TRUE(r.path) << r.path.error();
    EXPECT_EQ(read_file(*r.path), program_);
}

TEST_F(Installing, AChangedProgramIsNeverHandedOutAndIsReplaced) {
    feed_.publish(program_, kAsset, "sha256:" + sha256_hex(program_));
    Installer installer(rt_.blocking_pool(), options());
    ASSERT_TRUE(ensure(installer).path);

    // Someone changes the installed file; the feed now publishes a digest nothing matches.
    write_file(bin_ / "cloudflared", "#!/bin/sh\necho changed\n");
    feed_.publish(program_, kAsset, "sha256:" + sha256_hex("something else"));
    auto refused = ensure(installer);
    ASSERT_FALSE(refused.path);
    EXPECT_EQ(read_file(bin_ / "cloudflared"), "#!/bin/sh\necho changed\n");  // left as it was, not handed out

    // A missing record counts as changed too.
    fs::remove(bin_ / "cloudflared.sha256");
    feed_.publish(program_, kAsset, "sha256:" + sha256_hex(program_));
    auto replaced = ensure(installer);
    ASSERT_TRUE(replaced.path) << replaced.path.error();
    EXPECT_EQ(read_file(*replaced.path), program_);
    EXPECT_EQ(feed_.count("/assets/"), 3u);
}

TEST_F(Installing, StaleFilesOfAnInterruptedInstallAreRemovedNotFollowed) {
    TempDir outside("outside");
    write_file(outside / "victim", "keep me");
    fs::create_directories(bin_.path());
    ::chmod(bin_.path().c_str(), 0755);
    write_file(bin_ / "cloudflared-linux-amd64.part", "half of an old download");
    fs::create_symlink(outside / "victim", bin_ / "cloudflared.sha256.part");

    feed_.publish(program_, kAsset, "sha256:" + sha256_hex(program_));
    Installer installer(rt_.blocking_pool(), options());
    auto r = ensure(installer);
    ASSERT_TRUE(r.path) << r.path.error();
    EXPECT_EQ(read_file(*r.path), program_);
    EXPECT_EQ(read_file(outside / "victim"), "keep me");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(mode_of(bin_.path()), 0700);
}

// The quick tunnel's configuration, written at every start, where a file of the user's is
// hard-linked in at its name: written as a file of its own, the user's file keeps its bytes.
TEST(QuickConfig, NeverWritesThroughAnotherName) {
    TempDir dir("quick-config");
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    write_file(dir / "users.txt", "the user's");
    fs::create_hard_link(dir / "users.txt", bin / "cloudflared-quick.yml");
    auto written = write_quick_config(bin);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_file(dir / "users.txt"), "the user's");
    EXPECT_EQ(fs::hard_link_count(*written), 1u);
    EXPECT_TRUE(read_file(*written).starts_with("#")) << read_file(*written);
}

// A cloudflared on PATH runs only when the package manager installed it and the user cannot
// change it, and never in place of the verified copy.
TEST_F(Installing, APathProgramRunsOnlyWhenTheSystemOwnsItAndNeverBeforeTheVerifiedCopy) {
    TempDir system_dir("usr-bin");
    ::chmod(system_dir.path().c_str(), 0755);
    const fs::path own = system_dir / "cloudflared";
    write_file(own, "#!/bin/sh\nexit 0\n");
    ::chmod(own.c_str(), 0755);
    const std::string path = "/nonexistent:" + system_dir.path().string();
    feed_.publish(program_, kAsset, "sha256:" + sha256_hex(program_));

    // Not listed by the package manager (put there by anything running as the user): passed over,
    // the verified copy is downloaded.
    Installer installer(rt_.blocking_pool(), options(path));
    auto unlisted = ensure(installer);
    ASSERT_TRUE(unlisted.path) << unlisted.path.error();
    EXPECT_EQ(*unlisted.path, bin_ / "cloudflared");
    EXPECT_EQ(unlisted.source, ProgramSource::verified);
    EXPECT_EQ(feed_.count("/assets/"), 1u);

    // Listed by the package manager, with the verified copy present: the verified copy runs.
    write_file(lists_ / "cloudflared.list", "/.\n/usr\n" + own.string() + "\n");
    auto both = ensure(installer);
    ASSERT_TRUE(both.path);
    EXPECT_EQ(*both.path, bin_ / "cloudflared");
    EXPECT_EQ(both.source, ProgramSource::verified);

    // Without the verified copy, the system's program runs, with nothing downloaded.
    fs::remove(bin_ / "cloudflared");
    fs::remove(bin_ / "cloudflared.sha256");
    if (::geteuid() != 0) GTEST_SKIP() << "a file of the system's package manager belongs to root";
    EXPECT_TRUE(system_program(own, lists_.path()));
    auto system = ensure(installer);
    ASSERT_TRUE(system.path) << system.path.error();
    EXPECT_EQ(*system.path, own);
    EXPECT_EQ(system.source, ProgramSource::system);
    EXPECT_EQ(feed_.count("/assets/"), 1u);

    // Writable by others (the file, or its folder without the sticky bit): passed over.
    for (const auto& writable : {own, system_dir.path()}) {
        SCOPED_TRACE(writable.string());
        ::chmod(writable.c_str(), 0777);
        EXPECT_FALSE(system_program(own, lists_.path()));
        ::chmod(writable.c_str(), 0755);
    }
    ::chmod(system_dir.path().c_str(), 01777);
    EXPECT_TRUE(system_program(own, lists_.path()));
    ::chmod(system_dir.path().c_str(), 0755);
    // Another owner than root.
    ASSERT_EQ(::chown(own.c_str(), 1000, 1000), 0);
    EXPECT_FALSE(system_program(own, lists_.path()));
    auto foreign = ensure(installer);
    ASSERT_TRUE(foreign.path) << foreign.path.error();
    EXPECT_EQ(foreign.source, ProgramSource::verified);
    EXPECT_EQ(feed_.count("/assets/"), 2u);

    // Our own folder on PATH does not count as the system's program: it is verified like ours.
    write_file(bin_ / "cloudflared", "not verified");
    ::chmod((bin_ / "cloudflared").c_str(), 0755);
    Installer ours(rt_.blocking_pool(), options(bin_.path().string()));
    auto verified = ensure(ours);
    ASSERT_TRUE(verified.path);
    EXPECT_EQ(read_file(*verified.path), program_);
}

TEST_F(Installing, OverlappingInstallsDownloadOnce) {
    feed_.publish(program_, kAsset, "sha256:" + sha256_hex(program_));
    Installer installer(rt_.blocking_pool(), options());
    auto a = std::async(std::launch::async, [&] { return ensure(installer); });
    auto b = std::async(std::launch::async, [&] { return ensure(installer); });
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra.path && rb.path);
    EXPECT_EQ(read_file(bin_ / "cloudflared"), program_);
    EXPECT_EQ(feed_.count("/assets/"), 1u);
}

TEST_F(Installing, ACancelledDownloadInstallsNothingAndReleasesTheInstaller) {
    feed_.publish(program_, kAsset, "sha256:" + sha256_hex(program_), "stall");
    Installer installer(rt_.blocking_pool(), options());
    runtime::CancelSource cancel;
    auto pending = std::async(std::launch::async, [&] { return ensure(installer, cancel.token()); });
    ASSERT_TRUE(wait_until([&] { return feed_.count("/assets/") == 1; }));
    ASSERT_TRUE(wait_until([&] { return !leftovers().empty(); }));
    cancel.cancel();
    auto r = pending.get();
    ASSERT_FALSE(r.path);
    EXPECT_EQ(r.path.error().code, ErrorCode::cancelled);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(bin_ / "cloudflared"));

    feed_.publish(program_, kAsset, "sha256:" + sha256_hex(program_));
    auto next = ensure(installer);
    ASSERT_TRUE(next.path) << next.path.error();
}

TEST_F(Installing, TheTestCaIsTrustedOnlyInTheTestMode) {
    feed_.publish(program_, kAsset, "sha256:" + sha256_hex(program_));
    ::unsetenv("VORTELL_TEST_BRIDGE");
    auto outside = platform::http::Client::create(rt_.executor());
    trust_test_ca();
    std::swap(*client_, outside);
    Installer installer(rt_.blocking_pool(), options());
    auto r = ensure(installer);
    std::swap(*client_, outside);
    ASSERT_FALSE(r.path);
    EXPECT_TRUE(r.path.error().message.starts_with("Downloading cloudflared failed: ")) << r.path.error().message;
    EXPECT_TRUE(feed_.requests().empty());
}

TEST(FeedBase, TheTestModesOverrideNamesTheFeedOnThisMachine) {
    EXPECT_EQ(feed_base(), "https://api.github.com");
    const auto parsed = test_bases::parse("cloudflared=https://127.0.0.1:4443/", true);
    EXPECT_TRUE(parsed.warnings.empty());
    test_bases::install(parsed.bases);
    EXPECT_EQ(feed_base(), "https://127.0.0.1:4443");
    // Elsewhere than on this machine, or outside the test mode, there is no override.
    test_bases::install(test_bases::parse("cloudflared=https://example.org", true).bases);
    EXPECT_EQ(feed_base(), "https://api.github.com");
    test_bases::install(test_bases::parse("cloudflared=https://127.0.0.1:4443", false).bases);
    EXPECT_EQ(feed_base(), "https://api.github.com");
}

}  // namespace
}  // namespace vortell::server::tunnel
