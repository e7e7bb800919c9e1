// What a deletion leaves behind: log lines naming deleted calls, recording files no call names,
// and the database's freed pages.
#include "retention/cleanup.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "retention/retention_support.h"

namespace vortell::retention {
namespace {

namespace fs = std::filesystem;
using test::Row;
using test::Store;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ScrubLogs, DropsTheLinesThatNameADeletedCallAndNothingElse) {
    test::TempDir dir;
    const auto logs = dir.path();
    const std::string text =
        "[info] apel ab12cd34: început\n"          // between a blank and a colon: goes
        "[info] apel ab12cd345 e alt apel\n"       // a longer run: stays
        "[info] apel xab12cd34 e alt apel\n"       // a longer run: stays
        "[info] apel-ab12cd34_x\n"                 // "-" and "_" end a run: goes
        "[info] \xff" "ab12cd34\xfe invalid bytes around\n"  // not letters or digits: goes
        "[info] apel ZZ99YY88 șters și el\n"       // the second deleted id: goes
        "[info] apel AB12CD34 (other letter case)\n"  // ids are compared exactly: stays
        "last line without its line feed ab12cd34";   // goes
    std::ofstream(logs / "vortell.log") << text;
    std::ofstream(logs / "vortell.1.log") << "nothing to see\n";
    std::ofstream(logs / "vortell.log.txt") << "apel ab12cd34\n";  // not a log file by name
    fs::create_directories(logs / "old");
    std::ofstream(logs / "old" / "vortell.log") << "apel ab12cd34\n";  // only the folder itself is read

    EXPECT_EQ(scrub_logs(logs, {"ab12cd34", "ZZ99YY88", "toolongid1"}), 5u);
    EXPECT_EQ(read(logs / "vortell.log"),
              "[info] apel ab12cd345 e alt apel\n"
              "[info] apel xab12cd34 e alt apel\n"
              "[info] apel AB12CD34 (other letter case)\n");
    EXPECT_EQ(read(logs / "vortell.1.log"), "nothing to see\n");
    EXPECT_EQ(read(logs / "vortell.log.txt"), "apel ab12cd34\n");
    EXPECT_EQ(read(logs / "old" / "vortell.log"), "apel ab12cd34\n");
    EXPECT_EQ(scrub_logs(logs, {}), 0u);
    EXPECT_EQ(scrub_logs(logs / "missing", {"ab12cd34"}), 0u);
}

// The logger keeps appending to the live file (and rotating it) while it is scrubbed: no line
// written meanwhile is lost, cut or doubled, and every line naming the deleted call goes. With a
// small file size the files rotate under the scrub, between its reading and its swap.
class ScrubWhileLogging : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ScrubWhileLogging, LinesLoggedDuringAScrubAreKept) {
    test::TempDir dir;
    log::InitOptions options;
    options.log_dir = dir.path();
    options.max_file_bytes = GetParam();
    options.max_files = 1000;  // no rotated file is dropped: every line stays findable
    ASSERT_TRUE(log::init(options));
    auto& writer_log = log::get("retention.test");
    constexpr int kLines = 2'000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kLines; ++i) {
            if (i % 10 == 0) writer_log.info("apel ab12cd34: linia {} de șters", i);
            writer_log.info("apel kept0001: linia {} gata", i);
        }
        done = true;
    });
    int scrubs = 0;
    while (!done) {
        (void)scrub_logs(dir.path(), {"ab12cd34"});
        ++scrubs;
    }
    writer.join();
    (void)scrub_logs(dir.path(), {"ab12cd34"});
    log::test_reset();  // the file leaves the logger before the folder goes

    std::vector<int> seen(kLines, 0);
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        ASSERT_EQ(entry.path().extension(), ".log") << "left behind: " << entry.path();
        const std::string text = read(entry.path());
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t nl = text.find('\n', start);
            ASSERT_NE(nl, std::string::npos) << "a cut line at the end";
            const std::string line = text.substr(start, nl - start);
            start = nl + 1;
            EXPECT_EQ(line.find("ab12cd34"), std::string::npos) << line;
            const auto at = line.find("apel kept0001: linia ");
            if (at == std::string::npos) continue;
            ASSERT_TRUE(line.ends_with(" gata")) << "a cut line: " << line;
            ++seen[static_cast<std::size_t>(std::stoi(line.substr(at + 21)))];
        }
    }
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], 1) << "line " << i << " after " << scrubs << " scrubs";
}

INSTANTIATE_TEST_SUITE_P(FileSizes, ScrubWhileLogging, ::testing::Values(std::size_t{256} << 20, std::size_t{24} << 10));

TEST(AfterDelete, RemovesFilesScrubsLogsAndGivesTheSpaceBack) {
    Store s;
    // A call with enough text to fill pages that its deletion frees.
    s.call(Row{.id = "gone0001", .started_at = 1});
    s.call(Row{.id = "kept0001", .started_at = 1});
    ASSERT_TRUE(s.db->with([](db::Conn& c) {
        return c.execute("UPDATE calls SET summary = hex(randomblob(200000)) WHERE id = 'gone0001'");
    }));
    s.recording("gone0001.wav", 100);
    s.recording("kept0001.wav", 100);
    std::ofstream(s.folders.logs_dir / "vortell.log") << "apel gone0001: gata\napel kept0001: gata\n";

    std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
    StepFiles files(s.folders.recordings_dir, [&](std::uint64_t done, std::uint64_t total) { told.emplace_back(done, total); });
    const auto steps = db::calls::delete_ids_in_steps(*s.db, {"gone0001"}, std::ref(files));
    ASSERT_TRUE(steps.whole());
    EXPECT_EQ(files.removed().files, 1u) << "the step's recording was not removed with it";
    EXPECT_EQ(files.removed().bytes, 100u);
    files.finish();
    EXPECT_EQ(told.back(), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
    const auto freed_pages = [&] { return s.db->with([](db::Conn& c) { return c.pragma_i64("freelist_count"); }).value(); };
    ASSERT_GT(freed_pages(), 0);
    after_delete(*s.db, s.folders, steps.deleted);
    EXPECT_EQ(freed_pages(), 0);
    EXPECT_TRUE(fs::exists(s.folders.recordings_dir / "kept0001.wav"));
    EXPECT_EQ(read(s.folders.logs_dir / "vortell.log"), "apel kept0001: gata\n");
}

TEST(SweepOrphanRecordings, RemovesRegularFilesNoCallNames) {
    Store s;
    s.call(Row{.id = "call0001", .started_at = 1});
    s.call(Row{.id = "call0002", .started_at = 1, .recording_path = "/elsewhere/custom name.wav"});
    s.call(Row{.id = "live0001", .started_at = 1, .status = "live"});
    s.recording("call0001.wav", 1);
    s.recording("custom name.wav", 2);  // named by call0002's stored path
    s.recording("live0001.wav", 3);
    s.recording("gone0001.wav", 40);
    s.recording("stray.mp3", 50);
    s.recording(".vortell-abcd1234.tmp", 6);  // a recording an import is moving in
    fs::create_directories(s.folders.recordings_dir / "folder.wav");
    fs::create_symlink(s.dir.path() / "vortell.sqlite", s.folders.recordings_dir / "link.wav");
    // A key and a path a database tool stored as BLOBs still name their files, and do not stop
    // the sweep.
    s.call(Row{.id = "blob0001", .started_at = 1, .recording_path = "/elsewhere/blob path.wav"});
    ASSERT_TRUE(s.db->with([](db::Conn& c) -> Result<void> {
        VT_CHECK(c.exec("PRAGMA foreign_keys = OFF"));
        VT_CHECK(c.exec("UPDATE calls SET id = CAST(id AS BLOB), recording_path = CAST(recording_path AS BLOB) "
                        "WHERE id = 'blob0001'"));
        return c.exec("PRAGMA foreign_keys = ON");
    }));
    s.recording("blob0001.wav", 4);
    s.recording("blob path.wav", 5);

    const auto swept = sweep_orphan_recordings(*s.db, s.folders.recordings_dir);
    EXPECT_EQ(swept.files, 2u);
    EXPECT_EQ(swept.bytes, 90u);
    for (const char* name : {"call0001.wav", "custom name.wav", "live0001.wav", "folder.wav", "link.wav",
                             "blob0001.wav", "blob path.wav", ".vortell-abcd1234.tmp"}) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(s.folders.recordings_dir / name))) << name;
    }
    EXPECT_FALSE(fs::exists(s.folders.recordings_dir / "gone0001.wav"));
    EXPECT_FALSE(fs::exists(s.folders.recordings_dir / "stray.mp3"));
    EXPECT_TRUE(fs::exists(s.dir.path() / "vortell.sqlite"));
}

}  // namespace
}  // namespace vortell::retention
