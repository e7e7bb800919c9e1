// The call writer on a real full disk (a small tmpfs holding the database): what the disk refuses
// is kept and written in order once there is room, without spinning meanwhile; past its bound it
// drops texts and says so in the call's end; a stop leaves the calls' ends for the next start,
// which closes those calls as they ended and the others as ones the application was closed during.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>

#include "db/calls.h"
#include "engine/finish/stale_calls.h"
#include "engine/store/call_writer.h"
#include "engine/store/unsaved_ends.h"
#include "small_disk.h"
#include "wait.h"

namespace vortell::engine::test {
namespace {

using namespace std::chrono_literals;
using models::CallStatus;
using models::EndReasonKind;
using models::TurnRole;
using vortell::test::eventually;

struct Disk {
    Disk() {
        char tmpl[] = "/tmp/vortell-writer-XXXXXX";
        root = ::mkdtemp(tmpl);
        small.emplace(root / "data", 8 << 20);
        if (!small->mounted()) return;
        db = db::Db::open(root / "data" / "vortell.sqlite").value();
    }
    ~Disk() {
        db.reset();
        small.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string call(std::int64_t started_at = 1'700'000'000'000) const {
        db::calls::NewCall row;
        row.agent_name = "Ana";
        row.source = models::CallSource::test_chat;
        row.started_at = started_at;
        return db->with([&](db::Conn& c) { return db::calls::insert(c, row); }).value().id;
    }
    models::Call row(const std::string& id) const {
        return db->with([&](db::Conn& c) { return db::calls::get(c, id); }).value();
    }
    std::vector<std::string> texts(const std::string& id) const {
        const auto turns = db->with([&](db::Conn& c) { return db::calls::turns(c, id); }).value();
        std::vector<std::string> out;
        for (const auto& t : turns) out.push_back(t.text);
        return out;
    }

    std::filesystem::path root;
    std::optional<vortell::test::SmallDisk> small;
    db::DbPtr db;
};

db::calls::CallFinish hung_up(std::int64_t ended_at) {
    db::calls::CallFinish f;
    f.status = CallStatus::hangup;
    f.ended_at = ended_at;
    f.end_reason = models::CallEndReason::with(EndReasonKind::operator_hangup, std::nullopt);
    return f;
}

CallWriter::Options quick() {
    CallWriter::Options o;
    o.first_retry = 20ms;
    o.last_retry = 80ms;
    return o;
}

// The threads of this process named `name`, and the CPU time one has run [ns] by the kernel's
// scheduler statistics.
std::vector<std::string> threads_named(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n == name) out.push_back(t.path().filename());
    }
    return out;
}
std::uint64_t ran_ns(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/schedstat");
    std::uint64_t ran = 0;
    in >> ran;
    return ran;
}

TEST(CallWriter, KeepsWhatAFullDiskRefusesAndWritesItInOrderOnceThereIsRoom) {
    Disk disk;
    if (!disk.small->mounted()) GTEST_SKIP() << disk.small->why();
    const std::string id = disk.call();
    const auto before = threads_named("vortell-writer");
    auto writer = CallWriter::start(disk.db, quick());
    std::string tid;
    ASSERT_TRUE(eventually([&] {
        for (const auto& t : threads_named("vortell-writer")) {
            if (std::find(before.begin(), before.end(), t) == before.end()) tid = t;
        }
        return !tid.empty();
    })) << "the writer's thread names itself";
    std::mutex mu;
    std::atomic<int> told{0};
    std::vector<std::string> caught_up;  // GUARDED_BY(mu)
    writer->set_ports({[&] { ++told; },
                       [&](const std::string& call) {
                           std::lock_guard lk(mu);
                           caught_up.push_back(call);
                       }});
    ASSERT_TRUE(writer->append_turn(id, TurnRole::agent, "Bună ziua!", 0, {}).value().has_value()) << "written at once";

    auto filler = disk.small->fill();
    for (const char* line : {"unu", "doi", "trei"}) {
        auto kept = writer->append_turn(id, TurnRole::caller, line, 1000, {});
        ASSERT_TRUE(kept.has_value()) << kept.error().message;
        EXPECT_FALSE(kept->has_value()) << "kept, not written";
    }
    EXPECT_FALSE(writer->finish(id, hung_up(1'700'000'009'000)).value().has_value());
    EXPECT_FALSE(writer->set_summary(id, "Rezumat.", {}).value());
    std::atomic<bool> stepped{false};
    std::optional<CallStatus> status_at_step;
    writer->then(id, 0, [&] {
        status_at_step = disk.row(id).status;
        stepped = true;
    });
    EXPECT_TRUE(writer->keeps(id));
    EXPECT_EQ(writer->kept(), 6u);
    EXPECT_EQ(disk.texts(id), std::vector<std::string>{"Bună ziua!"});
    ASSERT_TRUE(eventually([&] { return told == 1; }));

    // While the disk stays full the writer backs off: over half a second it runs next to nothing
    // (a thread that retried without pause would run all of it).
    const std::uint64_t ran = ran_ns(tid);
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(ran_ns(tid) - ran, 50'000'000u);
    EXPECT_FALSE(stepped);

    std::filesystem::remove(filler);
    ASSERT_TRUE(eventually([&] { return writer->kept() == 0; }));
    EXPECT_EQ(disk.texts(id), (std::vector<std::string>{"Bună ziua!", "unu", "doi", "trei"}));
    const auto row = disk.row(id);
    EXPECT_EQ(row.status, CallStatus::hangup);
    EXPECT_EQ(row.duration_ms, 9000);
    EXPECT_EQ(row.summary, "Rezumat.");
    EXPECT_EQ(row.error, std::nullopt);
    ASSERT_TRUE(eventually([&] { return stepped.load(); }));
    EXPECT_EQ(status_at_step, CallStatus::hangup) << "the step came after the record";
    // The port is told after the call's last kept write (its step) is off the queue, outside the
    // writer's lock: it may come a moment after the step has run.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return !caught_up.empty();
    }));
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(caught_up, std::vector<std::string>{id});
    }
    EXPECT_FALSE(writer->keeps(id));

    // Full once more: kept again, and the owner is not told twice within the hour.
    filler = disk.small->fill();
    EXPECT_FALSE(writer->set_outcome(id, models::CallOutcome::achieved, std::nullopt).value());
    std::filesystem::remove(filler);
    ASSERT_TRUE(eventually([&] { return writer->kept() == 0; }));
    EXPECT_EQ(disk.row(id).outcome, models::CallOutcome::achieved);
    EXPECT_EQ(told, 1);
}

// While the file waits for its upgrade on a full disk, the database refuses the records too
// (they could only go into its copy in memory): the writer keeps them, as it keeps what a full
// disk refuses, and writes them into the file once it is upgraded.
TEST(CallWriter, KeepsTheRecordsWhileTheFileWaitsForItsUpgrade) {
    char tmpl[] = "/tmp/vortell-writer-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);
    std::string id;
    {
        vortell::test::SmallDisk small(root / "data", 16 << 20);
        if (!small.mounted()) GTEST_SKIP() << small.why();
        const auto path = root / "data" / "vortell.sqlite";
        const db::OpenOptions options{.reserve = root / "data" / "disk-reserve", .reserve_bytes = 4 << 20,
                                      .room_check = 20ms};
        {
            auto first = db::Db::open(path, options).value();
            db::calls::NewCall row;
            row.agent_name = "Ana";
            row.source = models::CallSource::test_chat;
            row.started_at = 1'700'000'000'000;
            id = first->with([&](db::Conn& c) { return db::calls::insert(c, row); }).value().id;
            ASSERT_TRUE(first->with([](db::Conn& c) {
                return c.exec("PRAGMA user_version = " + std::to_string(db::SCHEMA_VERSION - 1));
            }));
        }
        // The reserve's room too, which the upgrade would be given.
        std::filesystem::remove(root / "data" / "disk-reserve");
        const auto filler = small.fill();
        auto db = db::Db::open(path, options).value();
        ASSERT_TRUE(db->upgrade_waits());
        auto writer = CallWriter::start(db, quick());
        auto kept = writer->append_turn(id, TurnRole::caller, "Alo?", 0, {});
        ASSERT_TRUE(kept.has_value()) << "refused, and so lost: " << kept.error().message;
        EXPECT_FALSE(kept->has_value());
        EXPECT_EQ(writer->kept(), 1u);

        std::filesystem::remove(filler);
        ASSERT_TRUE(eventually([&] { return writer->kept() == 0; }));
        EXPECT_FALSE(db->upgrade_waits());
        const auto turns = db->with([&](db::Conn& c) { return db::calls::turns(c, id); }).value();
        ASSERT_EQ(turns.size(), 1u);
        EXPECT_EQ(turns[0].text, "Alo?");
        writer->stop(0ms);
    }
    std::filesystem::remove_all(root);
}

TEST(CallWriter, PastItsBoundDropsTextsKeepsTheEndAndSaysSo) {
    Disk disk;
    if (!disk.small->mounted()) GTEST_SKIP() << disk.small->why();
    const std::string id = disk.call();
    auto o = quick();
    o.max_bytes = 1500;
    o.small_reserve = 1000;
    auto writer = CallWriter::start(disk.db, o);
    const auto filler = disk.small->fill();
    const std::string long_line(1000, 'a');
    EXPECT_FALSE(writer->append_turn(id, TurnRole::caller, long_line, 0, {}).value().has_value());
    EXPECT_FALSE(writer->append_turn(id, TurnRole::caller, long_line + "b", 1, {}).value().has_value());
    EXPECT_EQ(writer->kept(), 1u) << "the second line is past the bound";
    EXPECT_LE(writer->kept_bytes(), o.max_bytes);
    EXPECT_FALSE(writer->finish(id, hung_up(1'700'000'001'000)).value().has_value());
    EXPECT_EQ(writer->kept(), 2u) << "an end goes into the reserve";
    std::filesystem::remove(filler);
    ASSERT_TRUE(eventually([&] { return writer->kept() == 0; }));
    EXPECT_EQ(disk.texts(id), std::vector<std::string>{long_line});
    const auto row = disk.row(id);
    EXPECT_EQ(row.status, CallStatus::hangup);
    EXPECT_EQ(row.error, not_all_saved().str());
}

TEST(CallWriter, AStopOnAFullDiskLeavesTheEndsForTheNextStartWhichClosesEachCallAsItEnded) {
    Disk disk;
    if (!disk.small->mounted()) GTEST_SKIP() << disk.small->why();
    const std::int64_t t0 = 1'700'000'000'000;
    const std::string talked = disk.call(t0), quiet = disk.call(t0 + 1000), killed = disk.call(t0 + 2000);
    auto o = quick();
    o.unsaved_ends = disk.root / "data" / "unsaved-ends.json";
    auto first = CallWriter::start(disk.db, o);
    auto filler = disk.small->fill();
    (void)first->append_turn(talked, TurnRole::caller, "Alo?", 500, {});
    (void)first->finish(talked, hung_up(t0 + 7000));
    db::calls::CallFinish resolved = hung_up(t0 + 4000);
    resolved.status = CallStatus::resolved;
    resolved.end_reason = models::CallEndReason::with(EndReasonKind::agent_hangup, std::nullopt);
    (void)first->finish(quiet, resolved);
    EXPECT_EQ(first->stop(50ms), 3u);
    first.reset();

    // The next start, the disk still full: the ends it finds, and every close, wait for room.
    auto next = CallWriter::start(disk.db, o);
    ASSERT_EQ(next->previous_ends().size(), 2u);
    EXPECT_EQ(next->previous_ends()[0].call_id, talked);
    EXPECT_FALSE(next->previous_ends()[0].whole) << "its line went with the stop";
    EXPECT_EQ(next->previous_ends()[0].turns_lost, 1u) << "the file counts the line that went";
    EXPECT_TRUE(next->previous_ends()[1].whole);
    EXPECT_EQ(next->previous_ends()[1].turns_lost, 0u);
    const auto closed = close_stale_calls(*disk.db, disk.root / "recordings", *next);
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_EQ(*closed, 1u) << "only the killed call is closed as an error";
    EXPECT_EQ(disk.row(talked).status, CallStatus::live);
    std::filesystem::remove(filler);
    ASSERT_TRUE(eventually([&] { return next->kept() == 0; }));

    const auto a = disk.row(talked);
    EXPECT_EQ(a.status, CallStatus::hangup);
    EXPECT_EQ(a.end_reason->kind, EndReasonKind::operator_hangup);
    EXPECT_EQ(a.duration_ms, 7000);
    EXPECT_EQ(a.error, turns_not_saved(1).str()) << "the error names how many lines the stop lost";
    const auto b = disk.row(quiet);
    EXPECT_EQ(b.status, CallStatus::resolved);
    EXPECT_EQ(b.duration_ms, 3000);
    EXPECT_EQ(b.error, std::nullopt) << "nothing but its end was waiting";
    const auto c = disk.row(killed);
    EXPECT_EQ(c.status, CallStatus::error);
    EXPECT_EQ(c.end_reason->kind, EndReasonKind::app_stopped);
    // Written, the ends leave the file.
    ASSERT_TRUE(eventually([&] { return store::UnsavedEnds::open(*o.unsaved_ends).previous().empty(); }));
}

// The lines of a call still live that wait in memory are counted in the unsaved-ends file as
// they are kept. A kill leaves the file so; the next start closes the call as one the application
// was closed during, its error counting the lines lost, and while that close itself waits for
// room the call reads closed already.
TEST(CallWriter, AKillLeavesTheCountOfALiveCallsWaitingLinesForTheNextStart) {
    Disk disk;
    if (!disk.small->mounted()) GTEST_SKIP() << disk.small->why();
    const std::int64_t t0 = 1'700'000'000'000;
    const std::string id = disk.call(t0);
    auto o = quick();
    o.unsaved_ends = disk.root / "data" / "unsaved-ends.json";
    auto first = CallWriter::start(disk.db, o);
    const auto filler = disk.small->fill();
    for (const char* line : {"unu", "doi", "trei"}) {
        EXPECT_FALSE(first->append_turn(id, TurnRole::caller, line, 1000, {}).value().has_value()) << line;
    }
    // Read as a kill would leave it (opening it as the writer does would write into it).
    auto file_text = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string killed;
    ASSERT_TRUE(eventually([&] {
        killed = file_text(*o.unsaved_ends);
        const auto read = store::unsaved_of(killed);
        return read.waiting.size() == 1 && read.waiting[0].call_id == id && read.waiting[0].turns == 3;
    })) << file_text(*o.unsaved_ends).substr(0, 200);
    EXPECT_TRUE(store::unsaved_of(killed).ends.empty());
    // What the kill leaves, for the next start; this writer goes, its lines with it.
    auto after_kill = o;
    after_kill.unsaved_ends = disk.root / "killed.json";
    std::ofstream(*after_kill.unsaved_ends, std::ios::binary) << killed;
    first->stop(0ms);
    first.reset();

    auto next = CallWriter::start(disk.db, after_kill);
    ASSERT_EQ(next->previous_waiting().size(), 1u);
    const auto closed = close_stale_calls(*disk.db, disk.root / "recordings", *next);
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_EQ(*closed, 1u);
    auto shown = disk.row(id);
    ASSERT_EQ(shown.status, CallStatus::live) << "the disk took the close: it was not full";
    next->show_kept_end(shown);
    EXPECT_EQ(shown.status, CallStatus::error);
    EXPECT_EQ(shown.end_reason->kind, EndReasonKind::app_stopped);
    EXPECT_EQ(shown.ended_at, t0);
    EXPECT_EQ(shown.error, closed_turns_not_saved(3).str());

    std::filesystem::remove(filler);
    ASSERT_TRUE(eventually([&] { return next->kept() == 0; }));
    const auto row = disk.row(id);
    EXPECT_EQ(row.status, CallStatus::error);
    EXPECT_EQ(row.error, closed_turns_not_saved(3).str()) << "the lines lost, counted";
    EXPECT_EQ(row.ended_at, shown.ended_at);
    EXPECT_EQ(disk.texts(id), std::vector<std::string>{});
    ASSERT_TRUE(eventually([&] { return store::unsaved_of(file_text(*after_kill.unsaved_ends)).waiting.empty(); }));
}

// Room back before the writer's next retry: a turn made then waits behind the ones the writer
// keeps, never written ahead of them. (The retry is an hour away here; the stop's last try writes
// what is kept, so nothing waits for a clock.)
TEST(CallWriter, ATurnMadeOnceThereIsRoomWaitsBehindTheKeptOnes) {
    Disk disk;
    if (!disk.small->mounted()) GTEST_SKIP() << disk.small->why();
    const std::string id = disk.call();
    CallWriter::Options o;
    o.first_retry = std::chrono::hours(1);
    o.last_retry = std::chrono::hours(1);
    auto writer = CallWriter::start(disk.db, o);
    const auto filler = disk.small->fill();
    for (const char* line : {"unu", "doi", "trei"}) {
        EXPECT_FALSE(writer->append_turn(id, TurnRole::caller, line, 1000, {}).value().has_value()) << line;
    }
    std::filesystem::remove(filler);
    const auto fourth = writer->append_turn(id, TurnRole::caller, "patru", 2000, {});
    ASSERT_TRUE(fourth.has_value()) << fourth.error().message;
    EXPECT_FALSE(fourth->has_value()) << "written ahead of the three kept turns";
    EXPECT_EQ(disk.texts(id), std::vector<std::string>{});
    EXPECT_EQ(writer->stop(std::chrono::seconds(30)), 0u);
    EXPECT_EQ(disk.texts(id), (std::vector<std::string>{"unu", "doi", "trei", "patru"}));
}

// The writer's bounds and pauses as the application ships them (its start-up passes only the
// unsaved-ends file): 64 MiB of kept writes and 4 MiB more for the ends, retries from 250 ms
// doubling up to 4 s, the owner told at most once an hour.
TEST(CallWriter, ItsShippedBoundsAndPauses) {
    const CallWriter::Options shipped;
    EXPECT_EQ(shipped.max_bytes, 64u * 1024 * 1024);
    EXPECT_EQ(shipped.small_reserve, 4u * 1024 * 1024);
    EXPECT_EQ(shipped.first_retry, 250ms);
    EXPECT_EQ(shipped.last_retry, 4s);
    EXPECT_EQ(shipped.notice_every, std::chrono::hours(1));
    EXPECT_EQ(shipped.unsaved_ends, std::nullopt);
    EXPECT_EQ(shipped.unsaved_ends_retry, 2s);
}

TEST(UnsavedEnds, AFileCutShortOrGarbledHoldsNothing) {
    char tmpl[] = "/tmp/vortell-ends-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const auto path = dir / "unsaved-ends.json";
    store::UnsavedEnd end{"A1b2C3d4", hung_up(5), false};
    {
        auto file = store::UnsavedEnds::open(path);
        ASSERT_TRUE(file.usable());
        ASSERT_EQ(file.write(std::span(&end, 1)).value(), 1u);
    }
    EXPECT_EQ(std::filesystem::file_size(path), store::UnsavedEnds::kFileBytes) << "made at its whole size";
    auto read = store::UnsavedEnds::open(path).previous();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].call_id, "A1b2C3d4");
    EXPECT_EQ(read[0].finish.end_reason, end.finish.end_reason);
    EXPECT_FALSE(read[0].whole);
    // As the version before the count of waiting lines wrote it: its ends read all the same.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << "{\"ends\":[{\"id\":\"E5f6G7h8\",\"status\":\"hangup\",\"ended_at\":9,\"whole\":true}]}      ";
    const auto older = store::UnsavedEnds::open(path);
    ASSERT_EQ(older.previous().size(), 1u);
    EXPECT_EQ(older.previous()[0].call_id, "E5f6G7h8");
    EXPECT_TRUE(older.previous_waiting().empty());
    for (const char* text : {"{\"ends\":[{\"id\":\"A1b2C3d4\",\"sta", "\xff\xfe garbage", "{\"ends\":[{}]}"}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        EXPECT_TRUE(store::UnsavedEnds::open(path).previous().empty()) << text;
    }
    std::filesystem::remove_all(dir);
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The application's file under a second name too (a hard link: a backup made of links, a file of
// the user's linked in) is read but never written through that name: a file of its own holding the
// same text takes the name, and the other name keeps its bytes; one linked while in use is
// replaced before its next rewrite; a symbolic link in its place is left alone, the file unused.
TEST(UnsavedEnds, IsNeverWrittenThroughASecondName) {
    char tmpl[] = "/tmp/vortell-ends-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const auto path = dir / "unsaved-ends.json";
    const store::UnsavedEnd end{"A1b2C3d4", hung_up(5), false};
    ASSERT_EQ(store::UnsavedEnds::open(path).write(std::span(&end, 1)).value(), 1u);
    const auto other = dir / "other";
    std::filesystem::create_hard_link(path, other);
    const std::string shared = read_all(other);
    {
        auto file = store::UnsavedEnds::open(path);
        ASSERT_TRUE(file.usable());
        ASSERT_EQ(file.previous().size(), 1u) << "what the name held was not read";
        EXPECT_EQ(std::filesystem::hard_link_count(path), 1u) << "not a file of its own";
        EXPECT_EQ(std::filesystem::file_size(path), store::UnsavedEnds::kFileBytes);
        EXPECT_EQ(read_all(path), shared) << "the text it held was not carried over";

        const auto again = dir / "again";
        std::filesystem::create_hard_link(path, again);
        const store::UnsavedEnd later{"Z9y8X7w6", hung_up(6), true};
        ASSERT_EQ(file.write(std::span(&later, 1)).value(), 1u);
        EXPECT_EQ(read_all(again), shared) << "written through the name linked meanwhile";
        EXPECT_EQ(std::filesystem::hard_link_count(path), 1u);
    }
    EXPECT_EQ(read_all(other), shared);
    EXPECT_EQ(store::UnsavedEnds::open(path).previous().at(0).call_id, "Z9y8X7w6");

    std::filesystem::remove(path);
    std::filesystem::create_symlink(other, path);
    EXPECT_FALSE(store::UnsavedEnds::open(path).usable());
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(read_all(other), shared);
    std::filesystem::remove_all(dir);
}

// A start whose disk has no room for the unsaved-ends file makes it, whole and at its name only
// once whole, as soon as the disk has room for it.
TEST(CallWriter, MakesTheUnsavedEndsFileOnceTheDiskHasRoomForIt) {
    Disk disk;
    if (!disk.small->mounted()) GTEST_SKIP() << disk.small->why();
    auto o = quick();
    o.unsaved_ends = disk.root / "data" / "unsaved-ends.json";
    o.unsaved_ends_retry = 20ms;
    const auto filler = disk.small->fill();
    auto w = CallWriter::start(disk.db, o);
    EXPECT_FALSE(std::filesystem::exists(*o.unsaved_ends)) << "a part of it was left at its name";
    std::filesystem::remove(filler);
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size(*o.unsaved_ends, ec) == store::UnsavedEnds::kFileBytes;
    })) << "not made once there was room";
    for (const auto& entry : std::filesystem::directory_iterator(disk.root / "data")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".vortell-")) << "a part left: " << entry.path();
    }
    w->stop(0ms);
}

}  // namespace
}  // namespace vortell::engine::test
