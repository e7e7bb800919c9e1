// The room kept for a full data disk (db/reserve.h) and the database handle on such a disk
// (db/db.h), each on a real small disk of its own (a tmpfs), filled with a file as a full disk is
// met: the reserve is taken only where as much room again is left and given back a step at a
// time; a start on a full disk opens and reads, whatever its last stop left; while the disk reads
// full every write but the calls' records is refused with the reason, and the records get the
// reserve's room; once there is room again everything resumes, told to whoever listens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/data_disk.h"
#include "db/calls.h"
#include "db/db.h"
#include "db/reserve.h"
#include "db_support.h"
#include "small_disk.h"
#include "wait.h"

namespace vortell::db {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using vortell::test::eventually;
using vortell::test::SmallDisk;

constexpr std::uint64_t kMiB = 1 << 20;

std::uint64_t blocks_of(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

// A file of `bytes` written out (not sparse) into `dir`; false when the disk refused some of it.
bool write_file(const std::filesystem::path& path, std::uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(64 * 1024, 'x');
    bool ok = true;
    for (std::uint64_t done = 0; ok && done < bytes;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
        ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
        done += n;
    }
    ::close(fd);
    return ok;
}

// What the handle tells its listener of the disk's room, in order.
class Told {
public:
    explicit Told(Db& db) : db_(db) {
        db_.on_room([this](bool full) {
            std::lock_guard lk(mu_);
            told_.push_back(full);
        });
    }
    ~Told() { db_.on_room({}); }
    std::vector<bool> operator()() const {
        std::lock_guard lk(mu_);
        return told_;
    }

private:
    Db& db_;
    mutable std::mutex mu_;
    std::vector<bool> told_;  // GUARDED_BY(mu_)
};

// A database on `disk` with a reserve of 4 MiB, looked at every 20 ms.
OpenOptions on(const SmallDisk& disk) {
    return {.reserve = disk.dir() / "disk-reserve", .reserve_bytes = 4 * kMiB, .room_check = 20ms};
}

// The file made on `disk` and closed, holding the setting `kept` ("before") and what `more` does.
void made_with_a_setting(const SmallDisk& disk, const std::function<Result<void>(Conn&)>& more = {}) {
    auto first = Db::open(disk.dir() / "vortell.sqlite", on(disk)).value();
    ASSERT_TRUE(first->with([&](Conn& conn) -> Result<void> {
        VT_CHECK(conn.exec("INSERT INTO settings (key, value) VALUES ('kept', '\"before\"')"));
        return more ? more(conn) : Result<void>{};
    }));
}

TEST(DiskReserve, IsTakenOnlyWhereAsMuchRoomAgainIsLeftAndGivenBackAStepAtATime) {
    TempDir dir;
    SmallDisk disk(dir / "small", 12 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    DiskReserve reserve(disk.dir() / "disk-reserve", 4 * kMiB);
    EXPECT_EQ(reserve.held(), 0u) << "no file yet";

    // 12 MiB free: room for it and as much again.
    ASSERT_TRUE(reserve.take());
    EXPECT_EQ(reserve.held(), 4 * kMiB);
    EXPECT_GE(blocks_of(reserve.path()), 4 * kMiB) << "written out, not sparse";
    EXPECT_TRUE(reserve.take()) << "whole already";
    for (std::uint64_t left : {3 * kMiB, 2 * kMiB, kMiB, std::uint64_t{0}}) {
        EXPECT_EQ(reserve.give(), DiskReserve::kChunkBytes);
        EXPECT_EQ(reserve.held(), left);
    }
    EXPECT_EQ(reserve.give(), 0u) << "nothing left to give";

    // 6 MiB free: it would fit, but leave less than its size; it is not taken, nor begun.
    const auto room = reserve.free_room().value();
    ASSERT_TRUE(write_file(disk.dir() / "filler", room - 6 * kMiB));
    const auto before = reserve.free_room().value();
    EXPECT_FALSE(reserve.take());
    EXPECT_EQ(reserve.held(), 0u);
    EXPECT_GE(reserve.free_room().value() + 64 * 1024, before) << "it took room it did not keep";
    // 9 MiB free: taken, and 5 are left.
    ASSERT_EQ(::truncate((disk.dir() / "filler").c_str(), static_cast<off_t>(room - 9 * kMiB)), 0);
    EXPECT_TRUE(reserve.take());
    EXPECT_EQ(reserve.held(), 4 * kMiB);
    EXPECT_GE(reserve.free_room().value(), 4 * kMiB);

    // An owner who deletes it gets its room at once (it is never kept open); a link in its place
    // is left alone and holds nothing.
    std::filesystem::remove(reserve.path());
    EXPECT_EQ(reserve.held(), 0u);
    write_file(disk.dir() / "mine", 10);
    std::filesystem::create_symlink(disk.dir() / "mine", reserve.path());
    EXPECT_FALSE(reserve.take());
    EXPECT_EQ(reserve.give(), 0u);
    EXPECT_TRUE(reserve.blocked());
    EXPECT_EQ(std::filesystem::file_size(disk.dir() / "mine"), 10u);
}

// A file of someone else's under the reserve's name (a hard link: a file linked in, a backup made
// of links) is never written, cut or grown through that name: it holds nothing, and a reserve of
// its own takes the name, the other name keeping its bytes.
TEST(DiskReserve, AFileWithASecondNameIsReplacedNeverWritten) {
    TempDir dir;
    SmallDisk disk(dir / "small", 12 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    DiskReserve reserve(disk.dir() / "disk-reserve", 4 * kMiB);
    const auto mine = disk.dir() / "mine";
    ASSERT_TRUE(write_file(mine, 2 * kMiB));
    std::filesystem::create_hard_link(mine, reserve.path());

    EXPECT_EQ(reserve.held(), 0u);
    EXPECT_FALSE(reserve.present());
    EXPECT_EQ(reserve.give(), 0u);
    EXPECT_EQ(std::filesystem::file_size(mine), 2 * kMiB) << "cut through its other name";
    ASSERT_TRUE(reserve.take());
    EXPECT_EQ(reserve.held(), 4 * kMiB);
    EXPECT_EQ(std::filesystem::hard_link_count(mine), 1u) << "the name was not given a file of its own";
    EXPECT_EQ(std::filesystem::hard_link_count(reserve.path()), 1u);
    EXPECT_EQ(std::filesystem::file_size(mine), 2 * kMiB);
    const int fd = ::open(mine.c_str(), O_RDONLY | O_CLOEXEC);
    char first = 0;
    EXPECT_EQ(::pread(fd, &first, 1, 0), 1);
    ::close(fd);
    EXPECT_EQ(first, 'x') << "its bytes were written";
}

// What a start on a full disk finds, by what the last stop left.
struct StartCase {
    const char* name;
    bool index_gone;    // the log and its index removed, as an older version's stop leaves them
    bool reserve_gone;  // no reserve either (the first start of this version on a full disk)
};

class AStartOnAFullDisk : public testing::TestWithParam<StartCase> {};

TEST_P(AStartOnAFullDisk, OpensReadsRefusesWritesSayingWhyAndResumesWithRoom) {
    const StartCase c = GetParam();
    TempDir dir;
    SmallDisk disk(dir / "small", 16 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const auto path = disk.dir() / "vortell.sqlite";
    const OpenOptions options = on(disk);
    made_with_a_setting(disk);
    EXPECT_TRUE(std::filesystem::exists(disk.dir() / "vortell.sqlite-shm")) << "the stop keeps the log's index";
    if (c.index_gone) {
        for (const char* f : {"vortell.sqlite-wal", "vortell.sqlite-shm"}) std::filesystem::remove(disk.dir() / f);
    }
    if (c.reserve_gone) std::filesystem::remove(disk.dir() / "disk-reserve");
    const auto filler = disk.fill();

    auto opened = Db::open(path, options);
    ASSERT_TRUE(opened) << opened.error().message;
    auto db = *opened;
    EXPECT_TRUE(db->disk_full());
    EXPECT_TRUE(data_disk::full());
    if (c.reserve_gone) {
        EXPECT_FALSE(std::filesystem::exists(*options.reserve)) << "an empty reserve was made";
    }
    auto read = db->with([](Conn& conn) {
        return conn.query_one("SELECT value FROM settings WHERE key = 'kept'", [](const Row& r) { return r.text(0); });
    });
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, "\"before\"");

    const AppError refused = disk_full_error(disk.dir());
    EXPECT_EQ(refused.code, ErrorCode::io);
    EXPECT_NE(refused.message.find(disk.dir().string()), std::string::npos) << "it names where";
    auto plain = db->with([](Conn& conn) { return conn.exec("INSERT INTO settings (key, value) VALUES ('a', '1')"); });
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), refused);
    auto in_tx = db->tx([](Conn& conn) { return conn.exec("UPDATE settings SET value = '2' WHERE key = 'kept'"); });
    ASSERT_FALSE(in_tx);
    EXPECT_EQ(in_tx.error(), refused);

    Told told(*db);
    std::filesystem::remove(filler);
    // Told once the disk reads full no more.
    ASSERT_TRUE(eventually([&] { return !told().empty(); }));
    EXPECT_FALSE(db->disk_full());
    EXPECT_FALSE(data_disk::full());
    EXPECT_EQ(told(), std::vector<bool>{false});
    EXPECT_TRUE(db->with([](Conn& conn) { return conn.exec("INSERT INTO settings (key, value) VALUES ('a', '1')"); }));
    // Taken again at that look or, when the room came between its two readings, at the next.
    EXPECT_TRUE(eventually([&] { return DiskReserve(*options.reserve, 4 * kMiB).held() == 4 * kMiB; })) << "taken again";
}

INSTANTIATE_TEST_SUITE_P(DbRoom, AStartOnAFullDisk,
                         testing::Values(StartCase{"AsThisVersionStops", false, false},
                                         StartCase{"TheIndexGone", true, false},
                                         StartCase{"TheIndexAndTheReserveGone", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An earlier run (the application, or a `vortell invoke`) gave part of the reserve to the disk and
// stopped with the disk still full: the next start reads full too, however much of the reserve's
// room is free, so the first ordinary write does not take what was given to the calls' records.
TEST(DbRoom, AReserveAnEarlierRunGaveKeepsTheDiskFullAtTheNextStart) {
    TempDir dir;
    SmallDisk disk(dir / "small", 16 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const auto path = disk.dir() / "vortell.sqlite";
    const OpenOptions options = on(disk);
    (void)Db::open(path, options).value();
    const auto filler = disk.fill();
    DiskReserve earlier(*options.reserve, 4 * kMiB);
    ASSERT_EQ(earlier.give() + earlier.give(), 2 * DiskReserve::kChunkBytes);

    auto db = Db::open(path, options).value();
    EXPECT_TRUE(db->disk_full()) << "2 MiB of the reserve's room free";
    auto plain = db->with([](Conn& conn) { return conn.exec("INSERT INTO settings (key, value) VALUES ('a', '1')"); });
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), disk_full_error(disk.dir()));
    EXPECT_TRUE(db->with_room([](Conn& conn) { return conn.exec("CREATE TABLE records (text TEXT)"); }))
        << "the calls' records still get the room";

    std::filesystem::remove(filler);
    ASSERT_TRUE(eventually([&] { return !db->disk_full(); }));
    EXPECT_TRUE(eventually([&] { return earlier.held() == 4 * kMiB; })) << "taken again";
    EXPECT_TRUE(db->with([](Conn& conn) { return conn.exec("INSERT INTO settings (key, value) VALUES ('a', '1')"); }));
}

// A disk that fills while the file is open: the first write it refuses makes it read full (told
// once); every ordinary write is refused from then on, but for temporary tables (which live
// elsewhere), while the calls' records get the reserve's room, a step at a time, until it is spent.
TEST(DbRoom, ADiskThatFillsGivesTheReserveToTheRecordsAndRefusesTheRest) {
    TempDir dir;
    SmallDisk disk(dir / "small", 16 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    auto db = Db::open(disk.dir() / "vortell.sqlite",
                       {.reserve = disk.dir() / "disk-reserve", .reserve_bytes = 2 * kMiB, .room_check = 20ms})
                  .value();
    ASSERT_TRUE(db->with([](Conn& c) { return c.exec("CREATE TABLE records (id INTEGER PRIMARY KEY, text TEXT)"); }));
    Told told(*db);
    EXPECT_FALSE(db->disk_full());
    const auto filler = disk.fill();
    const std::string line(1000, 'a');
    auto record = [&] {
        return db->with_room([&](Conn& c) { return c.execute("INSERT INTO records (text) VALUES (?1)", line); });
    };

    // The first writes after the disk filled: a record's is given room.
    std::uint64_t written = 0;
    while (written < 200 && record()) ++written;
    EXPECT_EQ(written, 200u) << "a thousand-byte record of the first 200 had no room";
    EXPECT_TRUE(db->disk_full());
    EXPECT_LT(DiskReserve(disk.dir() / "disk-reserve", 2 * kMiB).held(), 2 * kMiB) << "the reserve gave nothing";
    EXPECT_EQ(told(), std::vector<bool>{true});
    auto plain = db->with([](Conn& c) { return c.exec("INSERT INTO settings (key, value) VALUES ('x', '1')"); });
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), disk_full_error(disk.dir()));
    EXPECT_TRUE(db->with([](Conn& c) {
        return c.exec("CREATE TEMP TABLE picked (id); INSERT INTO temp.picked VALUES (1); DROP TABLE temp.picked;");
    })) << "a temporary table is no write of the file";

    // Until the reserve is spent: then a record fails too, as the disk's.
    while (record()) ++written;
    EXPECT_EQ(DiskReserve(disk.dir() / "disk-reserve", 2 * kMiB).held(), 0u);
    EXPECT_GT(written, 200u);

    std::filesystem::remove(filler);
    ASSERT_TRUE(eventually([&] { return told().size() == 2; }));
    EXPECT_FALSE(db->disk_full());
    EXPECT_TRUE(db->with([](Conn& c) { return c.exec("INSERT INTO settings (key, value) VALUES ('x', '1')"); }));
    EXPECT_TRUE(record());
    EXPECT_EQ(db->with([](Conn& c) { return c.query_i64("SELECT count(*) FROM records"); }).value(),
              static_cast<std::int64_t>(written) + 1);
    EXPECT_EQ(told(), (std::vector<bool>{true, false}));
}

// Once a disk has read full, it has room again by the room it has, whether or not the reserve
// can be made whole: a disk too small for it (which never had one), or its name taken by a
// folder. Writes resume with no restart, told once each way.
struct NoReserveCase {
    const char* name;
    std::uint64_t disk_bytes;
    bool folder_in_its_place;
};

class ARoomWithoutTheReserve : public testing::TestWithParam<NoReserveCase> {};

TEST_P(ARoomWithoutTheReserve, EndsTheFullState) {
    const NoReserveCase c = GetParam();
    TempDir dir;
    SmallDisk disk(dir / "small", c.disk_bytes);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const auto reserve = disk.dir() / "disk-reserve";
    if (c.folder_in_its_place) std::filesystem::create_directory(reserve);
    auto db = Db::open(disk.dir() / "vortell.sqlite", {.reserve = reserve, .reserve_bytes = 8 * kMiB, .room_check = 20ms})
                  .value();
    ASSERT_TRUE(db->with([](Conn& conn) { return conn.exec("CREATE TABLE notes (text TEXT)"); }));
    Told told(*db);
    auto note = [&] {
        return db->with([](Conn& conn) { return conn.exec("INSERT INTO notes VALUES (zeroblob(4000))"); });
    };
    const auto filler = disk.fill();
    while (note()) {
    }
    ASSERT_TRUE(db->disk_full());
    EXPECT_EQ(note().error(), disk_full_error(disk.dir()));

    std::filesystem::remove(filler);
    ASSERT_TRUE(eventually([&] { return told().size() == 2; })) << "still full with the room back";
    EXPECT_TRUE(note());
    EXPECT_FALSE(data_disk::full());
    EXPECT_EQ(DiskReserve(reserve, 8 * kMiB).held(), 0u);
    EXPECT_EQ(std::filesystem::is_directory(reserve), c.folder_in_its_place) << "the folder was touched";
    EXPECT_EQ(told(), (std::vector<bool>{true, false}));
}

INSTANTIATE_TEST_SUITE_P(DbRoom, ARoomWithoutTheReserve,
                         testing::Values(NoReserveCase{"ADiskTooSmallForIt", 12 * kMiB, false},
                                         NoReserveCase{"AFolderInItsPlace", 40 * kMiB, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A disk hovering near its last bytes: once full it reads full until it has kRoomAbove, however
// often it is looked at meanwhile, so it does not flip at each look; the room given to the
// records' writes never ends it by itself either.
TEST(DbRoom, ADiskHoveringNearItsLastBytesStaysFullUntilItHasRoomAbove) {
    TempDir dir;
    SmallDisk disk(dir / "small", 16 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    auto db = Db::open(disk.dir() / "vortell.sqlite",
                       {.reserve = disk.dir() / "disk-reserve", .reserve_bytes = kRoomAbove, .room_check = 5ms})
                  .value();
    ASSERT_TRUE(db->with([](Conn& c) { return c.exec("CREATE TABLE records (text TEXT)"); }));
    Told told(*db);
    const auto filler = disk.fill();
    ASSERT_TRUE(db->with_room([](Conn& c) { return c.exec("INSERT INTO records VALUES (zeroblob(200000))"); }));
    ASSERT_TRUE(db->disk_full()) << "the record's write did not meet the full disk";

    // Room that comes and goes below the mark: the first look after each change and a few more.
    const auto room = DiskReserve(disk.dir() / "disk-reserve").free_room().value();
    const auto filled = std::filesystem::file_size(filler);
    for (const std::uint64_t free : {kFullBelow + kMiB, kRoomAbove - 256 * 1024, kFullBelow, kRoomAbove - kMiB}) {
        ASSERT_EQ(::truncate(filler.c_str(), static_cast<off_t>(filled + room - free)), 0);
        const auto looks = db->test_room_looks();
        ASSERT_TRUE(eventually([&] { return db->test_room_looks() >= looks + 5; }));
        EXPECT_TRUE(db->disk_full()) << (free >> 10) << " KiB free";
    }
    ASSERT_EQ(::truncate(filler.c_str(), static_cast<off_t>(filled + room - kRoomAbove - 64 * 1024)), 0);
    ASSERT_TRUE(eventually([&] { return told().size() == 2; }));
    EXPECT_EQ(told(), (std::vector<bool>{true, false}));
}

std::uint64_t size_of(const std::filesystem::path& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

// A long write of the start's that the disk has no room for keeps none of it: rolled back, its
// write-ahead log cut back, the disk has the room it had and does not read full; once the disk
// has more room than that attempt had, it is made, with no restart.
TEST(DbRoom, AStartWorkTheDiskHasNoRoomForGivesTheRoomBackAndIsMadeOnceThereIsRoom) {
    TempDir dir;
    SmallDisk disk(dir / "small", 24 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const auto path = disk.dir() / "vortell.sqlite";
    auto db = Db::open(path, {.reserve = disk.dir() / "disk-reserve", .reserve_bytes = 2 * kMiB, .room_check = 20ms})
                  .value();
    ASSERT_TRUE(db->with([](Conn& c) { return c.exec("CREATE TABLE big (text TEXT)"); }));
    const auto room = DiskReserve(disk.dir() / "disk-reserve").free_room().value();
    const auto filler = disk.dir() / "filler";
    ASSERT_TRUE(write_file(filler, room - 3 * kMiB));
    const auto before = DiskReserve(disk.dir() / "disk-reserve").free_room().value();

    // 6 MiB in one transaction, with 3 free.
    auto work = [](Conn& c) -> Result<void> {
        VT_CHECK(c.exec("BEGIN"));
        auto r = c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1536) "
                        "INSERT INTO big SELECT zeroblob(4000) FROM n");
        if (r) r = c.exec("COMMIT");
        if (!r) c.rollback_quietly();
        return r;
    };
    auto now = db->when_room("the big write", work);
    ASSERT_TRUE(now) << now.error().message;
    EXPECT_FALSE(*now) << "made on a disk without room for it";
    EXPECT_LT(size_of(disk.dir() / "vortell.sqlite-wal"), 64 * 1024u) << "the failed attempt's log kept its room";
    EXPECT_GE(DiskReserve(disk.dir() / "disk-reserve").free_room().value() + 256 * 1024, before);
    EXPECT_FALSE(db->disk_full());
    EXPECT_TRUE(db->with([](Conn& c) { return c.exec("INSERT INTO big VALUES ('a')"); })) << "writes refused";

    std::filesystem::remove(filler);
    ASSERT_TRUE(eventually([&] {
        return db->with([](Conn& c) { return c.query_i64("SELECT count(*) FROM big"); }).value() == 1537;
    })) << "not made once there was room";
}

// An upgrade is given the reserve's room: a file of the schema before on a disk filled but for
// the reserve (kept by the run that made it) is brought to this version at the open, with no
// room of its own; the reserve is made again only once the disk has room for it.
TEST(DbRoom, AnUpgradeIsGivenTheReservesRoom) {
    TempDir dir;
    SmallDisk disk(dir / "small", 16 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const auto path = disk.dir() / "vortell.sqlite";
    made_with_a_setting(disk, [](Conn& c) { return c.exec(fmt::format("PRAGMA user_version = {}", SCHEMA_VERSION - 1)); });
    ASSERT_TRUE(DiskReserve(disk.dir() / "disk-reserve", 4 * kMiB).present());
    (void)disk.fill();

    auto db = Db::open(path, on(disk)).value();
    EXPECT_FALSE(db->upgrade_waits()) << "the upgrade waits beside the reserve's room";
    EXPECT_FALSE(db->disk_full());
    EXPECT_EQ(Conn::open(path.native()).value().pragma_i64("user_version").value(), SCHEMA_VERSION);
    EXPECT_FALSE(DiskReserve(disk.dir() / "disk-reserve", 4 * kMiB).present()) << "taken before the disk had room";
    EXPECT_TRUE(db->with([](Conn& c) { return c.exec("INSERT INTO settings (key, value) VALUES ('a', '1')"); }));
}

// An upgrade on a full disk (the reserve's room too): the file opens as it is and is read through
// its copy in memory at this version's schema; every write, the records' too, is refused with the
// room the upgrade needs and the room the disk has, and the file stays as it was; once there is
// room the upgrade is made in the file, which the handle then reads and writes, with no restart.
TEST(DbRoom, AnUpgradeOnAFullDiskReadsAMigratedCopyAndIsMadeOnceThereIsRoom) {
    TempDir dir;
    SmallDisk disk(dir / "small", 16 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const auto path = disk.dir() / "vortell.sqlite";
    const OpenOptions options = on(disk);
    made_with_a_setting(disk, [](Conn& c) { return c.exec(fmt::format("PRAGMA user_version = {}", SCHEMA_VERSION - 1)); });
    auto file_version = [&] {
        auto c = Conn::open(path.native()).value();
        return c.pragma_i64("user_version").value();
    };
    std::filesystem::remove(disk.dir() / "disk-reserve");
    const auto filler = disk.fill();

    auto opened = Db::open(path, options);
    ASSERT_TRUE(opened) << opened.error().message;
    auto db = *opened;
    EXPECT_TRUE(db->upgrade_waits());
    EXPECT_TRUE(db->disk_full());
    EXPECT_EQ(db->schema_version().value(), SCHEMA_VERSION) << "read at the schema of another version";
    auto read = db->with([](Conn& c) {
        return c.query_one("SELECT value FROM settings WHERE key = 'kept'", [](const Row& r) { return r.text(0); });
    });
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, "\"before\"");
    const auto room = db->upgrade_room();
    ASSERT_TRUE(room) << "the upgrade's room not measured";
    EXPECT_GT(room->needed, 0u);
    EXPECT_LT(room->free, 64 * 1024u);
    auto plain = db->with([](Conn& c) { return c.exec("INSERT INTO settings (key, value) VALUES ('a', '1')"); });
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), upgrade_room_error(disk.dir(), *db->upgrade_room()));
    auto record = db->with_room([](Conn& c) { return c.exec("INSERT INTO settings (key, value) VALUES ('b', '1')"); });
    ASSERT_FALSE(record) << "a record written into the copy in memory is lost";
    EXPECT_EQ(record.error(), upgrade_room_error(disk.dir(), *db->upgrade_room()));
    EXPECT_EQ(file_version(), SCHEMA_VERSION - 1);

    std::filesystem::remove(filler);
    ASSERT_TRUE(eventually([&] { return !db->disk_full(); }));
    EXPECT_FALSE(db->upgrade_waits());
    EXPECT_FALSE(db->upgrade_room());
    EXPECT_EQ(file_version(), SCHEMA_VERSION);
    ASSERT_TRUE(db->with([](Conn& c) { return c.exec("INSERT INTO settings (key, value) VALUES ('a', '1')"); }));
    auto c = Conn::open(path.native()).value();
    EXPECT_EQ(c.query_i64("SELECT count(*) FROM settings WHERE key IN ('a', 'kept')").value(), 2) << "not in the file";
}

// A file from before the interface's language setting keeps Romanian, which the open writes down
// (a file without the row would take the first-run choice of a new one). On a disk without room
// for that row the file opens all the same, and the row is written once there is room, with no
// restart.
TEST(DbRoom, TheLanguageRowAFullDiskRefusedAtTheOpenIsWrittenOnceThereIsRoom) {
    TempDir dir;
    SmallDisk disk(dir / "small", 16 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const auto path = disk.dir() / "vortell.sqlite";
    made_with_a_setting(disk, [](Conn& c) { return c.exec("DELETE FROM settings WHERE key = 'language'"); });
    std::filesystem::remove(disk.dir() / "disk-reserve");
    const auto filler = disk.fill();
    auto language = [](Db& db) {
        return db.with([](Conn& c) {
            return c.query_all("SELECT value FROM settings WHERE key = 'language'", [](const Row& r) { return r.text(0); });
        });
    };

    auto db = Db::open(path, on(disk)).value();
    ASSERT_TRUE(db->disk_full());
    EXPECT_EQ(language(*db).value(), std::vector<std::string>{}) << "written on a full disk";
    std::filesystem::remove(filler);
    EXPECT_TRUE(eventually([&] { return language(*db).value() == std::vector<std::string>{"\"ro\""}; }))
        << "not written once there was room";
}

// The room from which a waiting upgrade is tried: its measured need to the byte, and no less
// however much room the disk has (the rule of the other waiting writes, kRoomAbove and 1 MiB more
// than the last try, only where nothing was measured); after a try that failed for another reason
// than room, more room than that try had as well.
TEST(UpgradeTriedFrom, IsItsMeasuredNeedAndTheOldRuleOnlyWithoutOne) {
    struct Case {
        const char* what;
        UpgradeWait wait;
        std::uint64_t from;
    };
    constexpr std::uint64_t kStep = DiskReserve::kChunkBytes;
    const Case cases[] = {
        {"measured, never tried", {23 * kMiB + 12345, 0, false}, 23 * kMiB + 12345},
        {"measured below kRoomAbove", {kMiB / 2, 0, false}, kMiB / 2},
        {"measured, a try with less room failed for room (and raised it)", {21 * kMiB, 20 * kMiB, false}, 21 * kMiB},
        {"measured, a try failed for room and the disk gained room since", {21 * kMiB, 20 * kMiB + 1, false}, 21 * kMiB},
        {"measured, a try failed otherwise with more room than the need", {10 * kMiB, 12 * kMiB, true}, 12 * kMiB + kStep},
        {"measured, a try failed otherwise with less room than the need", {10 * kMiB, 2 * kMiB, true}, 10 * kMiB},
        {"not measured, never tried", {0, 0, false}, kRoomAbove},
        {"not measured, tried", {0, 9 * kMiB, false}, 9 * kMiB + kStep},
        {"not measured, tried with little", {0, kMiB, true}, kRoomAbove},
    };
    for (const Case& c : cases) EXPECT_EQ(upgrade_tried_from(c.wait), c.from) << c.what;
}

// The room `disk` has [bytes].
std::uint64_t room_of(const SmallDisk& disk) { return DiskReserve(disk.dir() / "disk-reserve").free_room().value(); }

// Leaves `bytes` free on `disk` (to a page of the file system), by cutting `filler` or writing more
// of it.
void leave_room(const SmallDisk& disk, const std::filesystem::path& filler, std::uint64_t bytes) {
    const std::uint64_t room = room_of(disk);
    const std::uint64_t size = size_of(filler);
    if (room > bytes) {
        const int fd = ::open(filler.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string block(room - bytes, 'x');
        ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        ::close(fd);
    } else {
        ASSERT_EQ(::truncate(filler.c_str(), static_cast<off_t>(size - (bytes - room))), 0);
    }
    ASSERT_LT(room_of(disk) > bytes ? room_of(disk) - bytes : bytes - room_of(disk), 8 * 1024u);
}

// A file of the schema before, whose last migration rewrites `calls` rows (their agents' names
// are longer than this version keeps them), on `disk`.
void made_with_long_names(const SmallDisk& disk, int calls) {
    made_with_a_setting(disk, [calls](Conn& c) -> Result<void> {
        VT_CHECK(c.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
            "INSERT INTO calls (id, agent_name, source, status, started_at, ended_at, duration_ms) "
            "SELECT printf('c%07d', i), ?2 || i, 'test_chat', 'hangup', i * 1000, i * 1000 + 500, 500 FROM n",
            calls, std::string(240, 'a')));
        return c.exec(fmt::format("PRAGMA user_version = {}", SCHEMA_VERSION - 1));
    });
}

// Waits until the room watch has looked at the disk `n` more times.
void let_it_look(const Db& db, std::uint64_t n = 3) {
    const auto from = db.test_room_looks();
    ASSERT_TRUE(eventually([&] { return db.test_room_looks() >= from + n; }));
}

// A file of the schema before whose upgrade rewrites 16,000 calls, on a 40 MiB disk without the
// reserve, filled to its last byte: opened, its upgrade waits for room.
class AWaitingUpgrade : public testing::Test {
protected:
    void SetUp() override {
        if (!disk_.mounted()) GTEST_SKIP() << disk_.why();
        made_with_long_names(disk_, 16000);
        std::filesystem::remove(disk_.dir() / "disk-reserve");
        filler_ = disk_.fill();
    }

    TempDir dir_;
    SmallDisk disk_{dir_ / "small", 40 * kMiB};
    std::filesystem::path path_ = disk_.dir() / "vortell.sqlite";
    std::filesystem::path filler_;
};

// A waiting upgrade is tried once the disk has the room it measured, to the byte, and never below
// it: not with a page less than that (where the rule of the other waiting writes would have tried
// it many times over), and at once with it. A try that fails for room all the same (another
// program grew the file since it was measured) raises the need past the room that try had, and
// the next is again tried from there and not below.
TEST_F(AWaitingUpgrade, IsTriedFromTheRoomItNeedsAndNeverBelow) {
    auto db = Db::open(path_, on(disk_)).value();
    ASSERT_TRUE(db->upgrade_waits());
    const std::uint64_t needs = db->upgrade_room().value().needed;
    ASSERT_GT(needs, kRoomAbove + kMiB) << "the rule of the other waiting writes would not try it below its need";
    ASSERT_LT(needs, 20 * kMiB);

    for (const std::uint64_t below : {kRoomAbove, needs - kMiB, needs - 16 * 1024}) {
        SCOPED_TRACE(below);
        leave_room(disk_, filler_, below);
        let_it_look(*db);
        EXPECT_EQ(db->test_upgrade_tries(), 0u) << "tried with less room than it measured";
        EXPECT_TRUE(db->upgrade_waits());
    }
    leave_room(disk_, filler_, needs + 16 * 1024);
    ASSERT_TRUE(eventually([&] { return !db->upgrade_waits(); })) << "not made with the room it measured";
    EXPECT_EQ(db->test_upgrade_tries(), 1u);
    EXPECT_EQ(Conn::open(path_.native()).value().pragma_i64("user_version").value(), SCHEMA_VERSION);
}

// The same after a try at the open, with less room than the upgrade needs: it failed and gave its
// room back, and the next try waits for the need it measured, not for 1 MiB more than that try had.
TEST_F(AWaitingUpgrade, ThatFailedForRoomAtTheOpenIsTriedAgainFromItsNeedNotFromTheRoomItHad) {
    leave_room(disk_, filler_, 2 * kMiB);
    auto db = Db::open(path_, on(disk_)).value();
    ASSERT_TRUE(db->upgrade_waits());
    EXPECT_EQ(db->test_upgrade_tries(), 1u) << "not tried at the open with 2 MiB free";
    const std::uint64_t needs = db->upgrade_room().value().needed;
    ASSERT_GT(needs, 3 * kMiB + 16 * 1024) << "the rule of the other waiting writes would not try it below its need";
    for (const std::uint64_t below : {3 * kMiB + 16 * 1024, needs - 16 * 1024}) {
        SCOPED_TRACE(below);
        leave_room(disk_, filler_, below);
        let_it_look(*db);
        EXPECT_EQ(db->test_upgrade_tries(), 1u) << "tried again with less room than it measured";
    }
    leave_room(disk_, filler_, needs + 16 * 1024);
    ASSERT_TRUE(eventually([&] { return !db->upgrade_waits(); })) << "not made with the room it measured";
    EXPECT_EQ(db->test_upgrade_tries(), 2u);
}

// The write-ahead log never keeps the room a disk needs.
//  - A write too large for the room there is fails alone: its log is given back at once, so the
//    disk has the room it had, does not read full, and the next smaller write is made.
//  - A deletion in steps meets a call too large for the room: nothing is deleted, what it took
//    is given back.
//  - Once a checkpoint has emptied it, the log keeps at most an eighth of the disk's room.
class TheLog : public testing::Test {
protected:
    void SetUp() override {
        if (!disk_.mounted()) GTEST_SKIP() << disk_.why();
        db_ = Db::open(disk_.dir() / "vortell.sqlite",
                       {.reserve = disk_.dir() / "disk-reserve", .reserve_bytes = 2 * kMiB, .room_check = 20ms})
                  .value();
        ASSERT_TRUE(db_->with([](Conn& c) { return c.exec("CREATE TABLE big (text TEXT)"); }));
    }
    // The disk filled until `left` is free; the room then.
    std::uint64_t leave(std::uint64_t left) {
        const auto room = free_room(disk_.dir()).value();
        EXPECT_TRUE(write_file(disk_.dir() / "filler", room - left));
        return free_room(disk_.dir()).value();
    }
    std::uint64_t log_bytes() const { return size_of(disk_.dir() / "vortell.sqlite-wal"); }
    // What the log holds in the file and the log cut, the checkpoint thread's own copy (which a
    // large commit asks for, and which grows the file meanwhile) waited for first.
    void settle_log() {
        ASSERT_TRUE(eventually([&] {
            db_->wait_for_checkpoint();
            return db_->with([](Conn& c) -> Result<std::int64_t> {
                auto st = VT_TRY(c.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
                if (!VT_TRY(st.step())) return 1;
                return st.row().i64(0);
            }).value_or(1) == 0;
        }));
    }

    TempDir dir_;
    SmallDisk disk_{dir_ / "small", 40 * kMiB};
    DbPtr db_;
};

// `rows` rows of 4,000 bytes in one transaction.
Result<void> insert_rows(Conn& c, int rows) {
    return c.exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                              "INSERT INTO big SELECT zeroblob(4000) FROM n",
                              rows));
}

TEST_F(TheLog, AWriteTooLargeForTheRoomFailsAloneAndGivesItsLogBack) {
    const auto before = leave(3 * kMiB);
    auto large = db_->tx([](Conn& c) { return insert_rows(c, 1536); });  // 6 MiB
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error(), no_room_for_this_error(disk_.dir()));
    EXPECT_FALSE(db_->disk_full()) << "the disk reads full with the room it had";
    EXPECT_LT(log_bytes(), 64 * 1024u) << "the failed write's log kept its room";
    EXPECT_GE(free_room(disk_.dir()).value() + 256 * 1024, before);
    EXPECT_TRUE(db_->tx([](Conn& c) { return insert_rows(c, 64); })) << "a smaller write refused";
}

TEST_F(TheLog, ADeletionInStepsMeetingACallTooLargeForTheRoomGivesItBack) {
    // A call with a transcript of 6 MiB (its deletion rewrites every page of it), then a small one.
    ASSERT_TRUE(db_->with([](Conn& c) -> Result<void> {
        VT_CHECK(c.exec("INSERT INTO calls (id, source, status, started_at) VALUES ('c0000001', 'sip', 'hangup', 1), "
                        "('c0000002', 'sip', 'hangup', 2)"));
        return c.exec("INSERT INTO call_turns (call_id, idx, role, text, at_ms) "
                      "VALUES ('c0000001', 0, 'caller', CAST(zeroblob(6291456) AS TEXT), 0)");
    }));
    settle_log();
    const auto before = leave(3 * kMiB);
    const models::CallSelection every{models::CallSelection::Filter{}};
    auto steps = calls::delete_selection_in_steps(*db_, every);
    EXPECT_TRUE(steps.no_room);
    EXPECT_FALSE(steps.error) << steps.error->message;
    EXPECT_TRUE(steps.deleted.empty()) << "the call after the large one is deleted before it";
    EXPECT_FALSE(db_->disk_full());
    EXPECT_LT(log_bytes(), 64 * 1024u);
    EXPECT_GE(free_room(disk_.dir()).value() + 256 * 1024, before);
    EXPECT_EQ(db_->with([](Conn& c) { return c.query_i64("SELECT count(*) FROM calls"); }).value(), 2);

    // With room, every call goes, and the log holds no more than a step.
    std::filesystem::remove(disk_.dir() / "filler");
    steps = calls::delete_selection_in_steps(*db_, every);
    EXPECT_TRUE(steps.whole());
    EXPECT_EQ(steps.deleted.ids.size(), 2u);
    EXPECT_LT(log_bytes(), 64 * 1024u) << "the last step's log was not copied back";
}

TEST_F(TheLog, KeepsAtMostAnEighthOfTheDisksRoomOnceEmptied) {
    leave(12 * kMiB);
    const auto looks = db_->test_room_looks();
    ASSERT_TRUE(eventually([&] { return db_->test_room_looks() >= looks + 1; }));
    ASSERT_TRUE(db_->tx([](Conn& c) { return insert_rows(c, 1024); }));  // 4 MiB of log
    ASSERT_GT(log_bytes(), 4 * kMiB);
    db_->wait_for_checkpoint();
    // The next write starts the emptied log again from its beginning, cut to its bound.
    ASSERT_TRUE(db_->with([](Conn& c) { return c.exec("INSERT INTO big VALUES ('a')"); }));
    EXPECT_LE(log_bytes(), 12 * kMiB / 8 + 64 * 1024) << "the log kept " << (log_bytes() >> 10) << " KiB";
}

}  // namespace
}  // namespace vortell::db
