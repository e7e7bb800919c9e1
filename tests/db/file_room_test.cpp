// The room a file written on the data disk leaves there (db/room.h), on real small disks (tmpfs):
// on the data folder's disk a file keeps the room below which that disk reads full, checked before
// it is written and, for one whose size was not known, once written; on any other disk the file
// alone must fit. The refusal names both figures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/i18n.h"
#include "db/db.h"
#include "db/reserve.h"
#include "db/room.h"
#include "db_support.h"
#include "small_disk.h"

namespace vortell::db {
namespace file_room_tests {

using test::TempDir;
using vortell::test::SmallDisk;

constexpr std::uint64_t kMiB = 1 << 20;

// A file of `bytes` written out (not sparse) at `path`.
void write_file(const std::filesystem::path& path, std::uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'x');
    for (std::uint64_t done = 0; done < bytes;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
        ASSERT_EQ(::write(fd, block.data(), n), static_cast<ssize_t>(n));
        done += n;
    }
    ::close(fd);
}

// `disk` filled until `left` is free; the room it then has.
std::uint64_t leave(const SmallDisk& disk, std::uint64_t left) {
    std::filesystem::remove(disk.dir() / "filler");
    const auto free = free_room(disk.dir()).value();
    write_file(disk.dir() / "filler", free - left);
    return free_room(disk.dir()).value();
}

TEST(FileRoom, OnTheDataDiskAFileKeepsTheRoomWhereItReadsFullElsewhereItMustFit) {
    TempDir dir;
    SmallDisk disk(dir / "small", 8 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    std::filesystem::create_directories(disk.dir() / "exports");
    const auto free = leave(disk, 3 * kMiB);
    const auto elsewhere = dir / "data";  // a data folder on another disk
    std::filesystem::create_directories(elsewhere);
    struct Case {
        const char* what;
        std::uint64_t bytes;
        std::filesystem::path data_folder;
        bool refused;
        std::uint64_t needed;
    } cases[] = {
        {"room for it and the room kept", free - kFullBelow, disk.dir(), false, 0},
        {"room for it, not for the room kept as well", free - kFullBelow + 1, disk.dir(), true, free + 1},
        {"the same on a disk that is not the data folder's", free - kFullBelow + 1, elsewhere, false, 0},
        {"more than another disk has", free + 1, elsewhere, true, free + 1},
    };
    for (const auto& c : cases) {
        for (const auto& folder : {disk.dir(), disk.dir() / "exports"}) {
            const auto r = room_for_file(folder, c.bytes, c.data_folder);
            ASSERT_EQ(!r.has_value(), c.refused) << c.what;
            if (!c.refused) continue;
            EXPECT_EQ(r.error().needed, c.needed) << c.what;
            EXPECT_EQ(r.error().free, free) << c.what;
        }
    }
    EXPECT_TRUE(on_data_disk(disk.dir() / "exports", disk.dir()));
    EXPECT_FALSE(on_data_disk(disk.dir(), elsewhere));
    // Another disk mounted inside the data folder is not the data disk.
    SmallDisk inner(disk.dir() / "exports" / "stick", 1 * kMiB);
    if (inner.mounted()) {
        EXPECT_FALSE(on_data_disk(inner.dir(), disk.dir()));
    }
}

TEST(FileRoom, AFileWrittenThatLeftTheDataDiskUnderItsMarkIsRefusedNamingTheRoomThereWas) {
    TempDir dir;
    SmallDisk disk(dir / "small", 8 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    leave(disk, 3 * kMiB);
    const std::uint64_t written = 2 * kMiB + 512 * 1024;
    write_file(disk.dir() / "export.part", written);
    const auto now = free_room(disk.dir()).value();
    ASSERT_LT(now, kFullBelow);
    const auto r = room_after_file(disk.dir(), written, disk.dir());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().needed, written + kFullBelow);
    EXPECT_EQ(r.error().free, now + written);
    // On a disk that is not the data folder's the write itself had failed, had it not fit.
    EXPECT_TRUE(room_after_file(disk.dir(), written, dir.path()).has_value());
    // With the room kept left, it stays.
    std::filesystem::resize_file(disk.dir() / "filler", std::filesystem::file_size(disk.dir() / "filler") - kMiB);
    EXPECT_TRUE(room_after_file(disk.dir(), written, disk.dir()).has_value());
}

TEST(FileRoom, TheRefusalNamesBothFiguresInTheInterfaceLanguage) {
    const NoRoom short_of{2'160'000, 1'460'000};
    for (const auto& [lang, text] :
         {std::pair{i18n::UiLanguage::en, "Not enough free space: 2.2 MB needed, 1.5 MB free."},
          std::pair{i18n::UiLanguage::ro, "Nu e destul spațiu liber: trebuie 2,2 MB, sunt 1,5 MB."}}) {
        i18n::ScopedLanguage in(lang);
        const auto e = short_of.error();
        EXPECT_EQ(e.code, ErrorCode::io);
        EXPECT_EQ(e.message, text);
    }
}

}  // namespace file_room_tests
}  // namespace vortell::db
