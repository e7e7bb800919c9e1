/*
 * Runs remove_recordings once over a real temporary folder and checks which files go, what the
 * result counts and how the progress reports end.
 */
#include "retention/recordings.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "retention/retention_support.h"

namespace vortell::retention {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

TEST(RemoveRecordings, OnlyRegularFilesInsideTheFolder) {
    TempDir dir;
    const auto rec = dir.path() / "recordings";
    fs::create_directories(rec / "sub");
    auto file = [](const fs::path& p, std::size_t n) { std::ofstream(p) << std::string(n, 'x'); };
    file(rec / "GOODID01.wav", 10);          // default name of a deleted call
    file(rec / "stored.wav", 20);            // stored path inside
    file(dir.path() / "outside.wav", 30);    // stored path outside the folder
    fs::create_symlink(dir.path() / "outside.wav", rec / "link.wav");  // escapes by a link
    file(dir.path() / "victim.wav", 40);     // what a crafted id would reach

    db::calls::Deleted d;
    d.ids = {"GOODID01", "../victim", "MISSING1"};
    d.recordings = {(rec / "stored.wav").string(), (dir.path() / "outside.wav").string(),
                    (rec / "link.wav").string(), (rec / "sub").string(),
                    (rec / "sub" / ".." / "stored.wav").string(), "relative.wav"};
    // A bare name must resolve against the recordings folder, not the working directory, so the
    // file is created there before the call.
    file(rec / "relative.wav", 5);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> events;
    auto r = remove_recordings(rec, d, [&](std::uint64_t done, std::uint64_t total) {
        events.emplace_back(done, total);
    });
    // Both spellings of stored.wav lead to one file, which counts once. The link and the directory
    // are listed in d but add nothing.
    EXPECT_EQ(r.files, 3u);  // stored.wav, relative.wav, GOODID01.wav
    // 20 + 5 + 10 bytes; the 30 bytes behind link.wav stay out of the sum.
    EXPECT_EQ(r.bytes, 35u);
    EXPECT_FALSE(fs::exists(rec / "GOODID01.wav"));
    EXPECT_FALSE(fs::exists(rec / "stored.wav"));
    EXPECT_TRUE(fs::exists(dir.path() / "outside.wav"));
    EXPECT_TRUE(fs::exists(dir.path() / "victim.wav"));
    EXPECT_TRUE(fs::is_directory(rec / "sub"));
    ASSERT_FALSE(events.empty());
    // Three ids and six paths go in, yet the total is 8, so it is not the plain number of entries.
    // With three files deleted, done also covers entries that removed nothing.
    EXPECT_EQ(events.back(), std::make_pair(std::uint64_t{8}, std::uint64_t{8}));
}

}  // namespace
}  // namespace vortell::retention
