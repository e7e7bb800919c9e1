// The import safety copies in the data folder: counted and sized without following links,
// deleted all at once (a link unlinked, its target left alone), and removed after 30 days.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "retention/backups.h"
#include "temp_dir.h"

namespace vortell::retention {
namespace backups_tests {

namespace fs = std::filesystem;
using vortell::test::TempDir;

void write(const fs::path& p, std::size_t n) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

TEST(Backups, CountsSizesAndDeletesOnlyBackupFolders) {
    TempDir data("backups");
    TempDir outside("outside");
    EXPECT_EQ(backups_info(data.path()).count, 0u);
    EXPECT_EQ(delete_backups(data.path()).value(), 0u);

    write(data / "backup-2026-01-01-000000" / "vortell.sqlite", 10);
    write(data / "backup-2026-01-02-000000" / "documents" / "a.txt", 20);
    fs::create_directories(data / "backup-");
    write(data / "backup-notes.txt", 99);  // a file, not a folder
    write(data / "documents" / "backup-x" / "f", 5);  // deeper down
    write(outside / "big.bin", 100000);
    fs::create_symlink(outside / "big.bin", data / "backup-2026-01-01-000000" / "link");
    fs::create_directory_symlink(outside.path(), data / "backup-linked");

    const auto info = backups_info(data.path());
    EXPECT_EQ(info.count, 4u);
    EXPECT_EQ(info.bytes, 30u + (outside / "big.bin").string().size());

    EXPECT_EQ(delete_backups(data.path()).value(), 4u);
    EXPECT_EQ(backups_info(data.path()).count, 0u);
    EXPECT_TRUE(fs::exists(data / "backup-notes.txt"));
    EXPECT_TRUE(fs::exists(data / "documents" / "backup-x" / "f"));
    // The linked folder's target and the linked file survive.
    EXPECT_TRUE(fs::exists(outside / "big.bin"));
}

TEST(Backups, OldSafetyCopiesGoAfterThirtyDays) {
    TempDir data("backups");
    write(data / "backup-old" / "vortell.sqlite", 1);
    write(data / "backup-new" / "vortell.sqlite", 1);
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(data / "backup-old", now - std::chrono::hours(24 * 31));
    EXPECT_EQ(remove_old_backups(data.path(), now), 1u);
    EXPECT_FALSE(fs::exists(data / "backup-old"));
    EXPECT_TRUE(fs::exists(data / "backup-new"));
}

}  // namespace backups_tests
}  // namespace vortell::retention
