#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>


#include "core/i18n.h"
#include "core/log.h"
#include "db/db.h"
#include "db/migrations.h"
#include "db_support.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/thread_priority.h"
#include "small_disk.h"
#include "wait.h"

namespace vortell::db {
namespace {

using test::count;
using test::scalar;
using test::TempDir;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DbOpen, NewFileIsConfiguredAndComplete) {
    TempDir dir;
    auto db = test::open_fresh(dir);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->schema_version().value(), 28u);
    auto r = db->with([](Conn& c) -> Result<void> {
        EXPECT_EQ(scalar(c, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(scalar(c, "PRAGMA auto_vacuum"), "2");
        EXPECT_EQ(scalar(c, "PRAGMA foreign_keys"), "1");
        EXPECT_EQ(scalar(c, "PRAGMA secure_delete"), "1");
        EXPECT_EQ(scalar(c, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(count(c, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
        // A new database waits for the first-run language choice.
        EXPECT_EQ(count(c, "SELECT count(*) FROM settings WHERE key = 'language'"), 0);
        return {};
    });
    ASSERT_TRUE(r);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("vortell.sqlite").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

// The write-ahead log goes back into the database file on the handle's own thread, not inside
// the write that filled it: the writer only ever appends.
TEST(DbOpen, TheLogIsCopiedBackOffTheLock) {
    TempDir dir;
    auto db = test::open_fresh(dir);
    ASSERT_TRUE(db);
    const auto file = dir.file("vortell.sqlite");
    const auto before = std::filesystem::file_size(file);
    ASSERT_TRUE(db->with([](Conn& c) -> Result<void> {
        VT_CHECK(c.exec("CREATE TABLE filler (b BLOB)"));
        for (int i = 0; i < 4; ++i) {
            // About 1,200 pages of log over four commits.
            VT_CHECK(c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                            "INSERT INTO filler SELECT randomblob(4096) FROM n"));
        }
        return {};
    }));
    EXPECT_TRUE(vortell::test::eventually([&] { return std::filesystem::file_size(file) > before + 4'000'000; }));
    // The log restarts from its beginning at the next write and stays within its limit on disk.
    ASSERT_TRUE(db->with([](Conn& c) { return c.exec("INSERT INTO filler VALUES (x'00')"); }));
    EXPECT_LE(std::filesystem::file_size(dir.file("vortell.sqlite-wal")), std::uintmax_t{64} << 20);
}

TEST(DbOpen, ExistingFileGetsRomanianOnceAndKeepsAChosenLanguage) {
    TempDir dir;
    { ASSERT_TRUE(test::open_fresh(dir)); }
    {
        auto db = test::open_fresh(dir);
        ASSERT_TRUE(db);
        auto v = db->with([](Conn& c) -> Result<std::string> {
            return c.query_one("SELECT value FROM settings WHERE key = 'language'",
                               [](const Row& r) { return r.text(0); });
        });
        EXPECT_EQ(v.value(), "\"ro\"");
        ASSERT_TRUE(db->with([](Conn& c) -> Result<void> {
            VT_CHECK(c.execute("UPDATE settings SET value = '\"en\"' WHERE key = 'language'"));
            return {};
        }));
    }
    auto db = test::open_fresh(dir);
    auto v = db->with([](Conn& c) -> Result<std::string> {
        return c.query_one("SELECT value FROM settings WHERE key = 'language'",
                           [](const Row& r) { return r.text(0); });
    });
    EXPECT_EQ(v.value(), "\"en\"");
}

// A disk that filled while the file was open: it opens again all the same (the language row
// waits for a start with room); a write then fails as the storage's, which `storage_failed`
// tells apart from a refused statement.
TEST(DbOpen, OnADiskThatFilledTheFileOpensAndItsWritesFailAsTheStorages) {
    TempDir dir;
    vortell::test::SmallDisk disk(dir / "small", 4 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const auto path = disk.dir() / "vortell.sqlite";
    auto first = Db::open(path);
    ASSERT_TRUE(first);
    const auto filler = disk.fill();
    first->reset();
    auto db = Db::open(path);
    ASSERT_TRUE(db) << db.error().message;
    auto failure = [&](const char* sql) {
        bool storage = true;
        (void)(*db)->with([&](Conn& c) -> Result<void> {
            auto r = c.execute(sql);
            EXPECT_FALSE(r) << sql;
            storage = c.storage_failed();
            return {};
        });
        return storage;
    };
    EXPECT_TRUE(failure("INSERT INTO settings (key, value) VALUES ('x', '1')"));
    EXPECT_FALSE(failure("INSERT INTO calls (id, source, status, started_at) VALUES ('x', 'sip', 'bogus', 0)"))
        << "refused, whatever the room";
    db->reset();
    std::filesystem::remove(filler);
    auto roomy = Db::open(path);
    ASSERT_TRUE(roomy);
    EXPECT_EQ((*roomy)->with([](Conn& c) { return c.query_i64("SELECT count(*) FROM settings WHERE key = 'language'"); }).value(), 1);
}

// A file a newer version wrote (schema 30, with a table and a column of its own) opens as it
// is: no migration runs, the version and the newer parts stay, the known tables work, and the
// log says what happened.
TEST(DbOpen, NewerSchemaOpensUnchangedWithAWarning) {
    TempDir dir;
    const auto path = dir.file("newer.sqlite");
    {
        auto db = Db::open(path).value();
        ASSERT_TRUE(db->with([](Conn& c) -> Result<void> {
            return c.exec("CREATE TABLE future (x TEXT NOT NULL); INSERT INTO future VALUES ('kept'); "
                          "ALTER TABLE calls ADD COLUMN later TEXT; PRAGMA user_version = 30;");
        }));
    }
    log::TestCapture captured("db");
    auto db = Db::open(path);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ((*db)->schema_version().value(), 30u);
    EXPECT_EQ((*db)->with([](Conn& c) { return c.query_i64("SELECT count(*) FROM future WHERE x = 'kept'"); }).value(), 1);
    EXPECT_EQ((*db)->with([](Conn& c) { return c.query_i64("SELECT count(*) FROM settings"); }).value(), 1);
    EXPECT_EQ(captured.count("warning [vortell.db]"), 1u);
    EXPECT_TRUE(captured.has("schema v30"));
    EXPECT_FALSE(captured.has("migrarea"));
}

TEST(DbOpen, AFileThatIsNoDatabaseIsRefusedUntouched) {
    TempDir dir;
    const auto path = dir.file("garbage.sqlite");
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(4096, 'x');
    }
    auto db = Db::open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code, ErrorCode::db);
    EXPECT_EQ(read_file(path), std::string(4096, 'x'));
}

TEST(DbOpen, UnopenablePathIsADatabaseError) {
    TempDir dir;
    auto db = Db::open(dir.file("missing-folder") / "x.sqlite");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code, ErrorCode::db);
}

class DbWork : public ::testing::Test {
protected:
    void SetUp() override {
        db = test::open_fresh(dir);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->with([](Conn& c) { return c.exec("CREATE TABLE t (v INTEGER NOT NULL)"); }));
    }
    std::int64_t rows() {
        return db->with([](Conn& c) { return c.query_i64("SELECT count(*) FROM t"); }).value();
    }
    TempDir dir;
    DbPtr db;
};

TEST_F(DbWork, FailedWorkInTxLeavesNoTrace) {
    auto r = db->tx([](Conn& c) -> Result<int> {
        VT_CHECK(c.execute("INSERT INTO t (v) VALUES (1)"));
        VT_CHECK(c.execute("INSERT INTO t (v) VALUES (2)"));
        return fail(AppError::invalid("stop"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::invalid("stop"));  // the work's own error, unchanged
    EXPECT_EQ(rows(), 0);
    auto ok = db->tx([](Conn& c) -> Result<int> {
        VT_CHECK(c.execute("INSERT INTO t (v) VALUES (3)"));
        return 7;
    });
    EXPECT_EQ(ok.value(), 7);
    EXPECT_EQ(rows(), 1);
}

TEST_F(DbWork, FailedCommitRollsBackAndDropsTheValue) {
    // A deferred foreign key is checked only at COMMIT, which then fails.
    ASSERT_TRUE(db->with([](Conn& c) {
        return c.exec("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                      "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    }));
    auto r = db->tx([](Conn& c) -> Result<int> {
        VT_CHECK(c.execute("INSERT INTO t (v) VALUES (1)"));
        VT_CHECK(c.execute("INSERT INTO child (p) VALUES (42)"));
        return 1;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::db);
    EXPECT_EQ(rows(), 0);
    auto autocommit = db->with([](Conn& c) -> Result<bool> { return c.autocommit(); });
    EXPECT_TRUE(autocommit.value());
}

TEST_F(DbWork, ExceptionInAWorkRollsBackAndTheHandleStaysUsable) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    auto r = db->tx([](Conn& c) -> Result<int> {
        VT_CHECK(c.execute("INSERT INTO t (v) VALUES (1)"));
        throw std::runtime_error("boom");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::internal);
    EXPECT_EQ(r.error().message, "Internal error: boom");
    EXPECT_EQ(rows(), 0);

    // A plain work that opened its own transaction is rolled back too.
    auto w = db->with([](Conn& c) -> Result<int> {
        VT_CHECK(c.exec("BEGIN"));
        VT_CHECK(c.execute("INSERT INTO t (v) VALUES (2)"));
        throw 5;
    });
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, ErrorCode::internal);
    EXPECT_EQ(rows(), 0);

    // Later works run normally.
    ASSERT_TRUE(db->tx([](Conn& c) { return c.execute("INSERT INTO t (v) VALUES (3)"); }));
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(db->schema_version().value(), 28u);
}

TEST_F(DbWork, ReenteringFromInsideAWorkFailsInsteadOfDeadlocking) {
    auto r = db->with([&](Conn&) -> Result<int> {
        auto inner = db->with([](Conn& c) { return c.query_i64("SELECT 1"); });
        EXPECT_FALSE(inner);
        EXPECT_EQ(inner.error().code, ErrorCode::internal);
        auto inner_tx = db->tx([](Conn& c) { return c.query_i64("SELECT 1"); });
        EXPECT_FALSE(inner_tx);
        return 1;
    });
    EXPECT_EQ(r.value(), 1);
    EXPECT_TRUE(db->with([](Conn& c) { return c.query_i64("SELECT 1"); }));
}

TEST_F(DbWork, WorksOfManyThreadsAreSerialised) {
    constexpr int kThreads = 8, kEach = 50;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Half of them lowered, whose works queue on the handle's own thread.
            if (i % 2 == 1) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
            for (int k = 0; k < kEach; ++k) {
                auto r = db->tx([](Conn& c) -> Result<void> {
                    const auto n = VT_TRY(c.query_i64("SELECT count(*) FROM t"));
                    VT_CHECK(c.execute("INSERT INTO t (v) VALUES (?1)", n));
                    return {};
                });
                EXPECT_TRUE(r);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(rows(), kThreads * kEach);
    // Every insert saw all earlier ones: the values are exactly 0..N-1.
    auto distinct = db->with([](Conn& c) { return c.query_i64("SELECT count(DISTINCT v) FROM t"); });
    EXPECT_EQ(distinct.value(), kThreads * kEach);
}

// The blocking pool's threads run below an ordinary program; what they do under the handle's lock
// must not, or a call's start waits behind a query a busy computer stretched tenfold. Each way in
// that takes the lock runs a lowered thread's work on the handle's own thread, at the opener's
// priority, with the caller's language; the caller's own thread keeps its lowered priority.
TEST_F(DbWork, ALoweredThreadsWorkHoldsTheLockAtTheOpenersPriority) {
    const auto nice_here = [] {
        errno = 0;
        return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    };
    const int opener = nice_here();
    ASSERT_LT(opener, 19) << "the test needs room below its own priority";
    struct Seen {
        int nice = -100;
        pid_t tid = 0;
        i18n::UiLanguage language = i18n::UiLanguage::ro;
    };
    auto look = [&](Seen& seen) {
        return [&](Conn& c) -> Result<std::int64_t> {
            seen = {nice_here(), ::gettid(), i18n::current_language()};
            return c.execute("INSERT INTO t (v) VALUES (1)");
        };
    };
    Seen with_seen, room_seen, tx_seen, same_seen;
    pid_t caller = 0;
    int caller_after = -100;
    Result<int> reentered = 0;
    Result<int> thrown = 0;
    std::thread lowered([&] {
        caller = ::gettid();
        ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(caller), opener + 1), 0);
        i18n::ScopedLanguage es(i18n::UiLanguage::es);
        EXPECT_TRUE(db->with(look(with_seen)));
        EXPECT_TRUE(db->with_room(look(room_seen)));
        EXPECT_TRUE(db->tx(look(tx_seen)));
        // What a work may not do, and what escapes it, stay as they are on the caller's thread.
        reentered = db->with([&](Conn&) -> Result<int> { return db->with([](Conn& c) { return c.query_i64("SELECT 1"); }); });
        thrown = db->tx([](Conn& c) -> Result<int> {
            VT_CHECK(c.execute("INSERT INTO t (v) VALUES (2)"));
            throw std::runtime_error("boom");
        });
        caller_after = nice_here();
    });
    lowered.join();
    for (const Seen* seen : {&with_seen, &room_seen, &tx_seen}) {
        EXPECT_EQ(seen->nice, opener);
        EXPECT_NE(seen->tid, caller);
        EXPECT_EQ(seen->language, i18n::UiLanguage::es);
    }
    EXPECT_EQ(caller_after, opener + 1);
    ASSERT_FALSE(reentered);
    EXPECT_EQ(reentered.error().code, ErrorCode::internal);
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().code, ErrorCode::internal);
    EXPECT_EQ(rows(), 3);

    // A caller at the opener's priority runs its work itself.
    ASSERT_TRUE(db->with(look(same_seen)));
    EXPECT_EQ(same_seen.tid, ::gettid());
}

// The same through the runtime's own blocking pool, whose threads the runtime lowers.
TEST_F(DbWork, TheBlockingPoolsWorksHoldTheLockAtTheOpenersPriority) {
    errno = 0;
    const int opener = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (opener >= runtime::kBlockingNice) GTEST_SKIP() << "the test already runs at nice " << opener;
    runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
    rt.start();
    for (int i = 0; i < 4; ++i) {
        std::promise<std::pair<int, int>> seen;
        boost::asio::post(rt.blocking_pool(), [&] {
            errno = 0;
            const int pool = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
            auto under = db->with([](Conn&) -> Result<int> {
                errno = 0;
                return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
            });
            seen.set_value({pool, under.value_or(-100)});
        });
        const auto [pool, under] = seen.get_future().get();
        EXPECT_EQ(pool, runtime::kBlockingNice);
        EXPECT_EQ(under, opener) << "a work of the blocking pool held the lock at the pool's priority";
    }
    rt.stop();
    rt.join();
}

TEST_F(DbWork, MissingRowIsNotFoundOtherFailuresAreDb) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    auto none = db->with([](Conn& c) { return c.query_i64("SELECT v FROM t WHERE v = 99"); });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), AppError::make(ErrorCode::not_found, "The record doesn't exist."));
    auto bad = db->with([](Conn& c) { return c.execute("INSERT INTO t (v) VALUES (NULL)"); });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, ErrorCode::db);
    EXPECT_EQ(bad.error().message, "Database error: NOT NULL constraint failed: t.v");
}

TEST(DbReclaim, IncrementalFileFreesPagesAndTruncatesTheLog) {
    TempDir dir;
    auto db = test::open_fresh(dir);
    ASSERT_TRUE(db->with([](Conn& c) -> Result<void> {
        VT_CHECK(c.exec("CREATE TABLE big (b BLOB)"));
        for (int i = 0; i < 200; ++i) {
            VT_CHECK(c.execute("INSERT INTO big (b) VALUES (zeroblob(8192))"));
        }
        return c.exec("DELETE FROM big");
    }));
    ASSERT_TRUE(db->reclaim_space());
    EXPECT_EQ(db->with([](Conn& c) { return c.pragma_i64("freelist_count"); }).value(), 0);
    EXPECT_EQ(std::filesystem::file_size(dir.file("vortell.sqlite").string() + "-wal"), 0u);
}

TEST(DbReclaim, OlderFileIsConvertedOnlyWhenNoCallIsLive) {
    TempDir dir;
    const auto path = dir.file("old.sqlite");
    {
        // A file created before incremental auto-vacuum was set.
        auto c = Conn::open(path.string()).value();
        ASSERT_TRUE(c.exec("CREATE TABLE pre (x)"));
    }
    auto db = Db::open(path).value();
    ASSERT_TRUE(db->with([](Conn& c) {
        return c.execute("INSERT INTO calls (id, source, status, started_at) VALUES ('c1', 'sip', 'live', 1)");
    }));
    ASSERT_TRUE(db->reclaim_space());
    EXPECT_EQ(db->with([](Conn& c) { return c.pragma_i64("auto_vacuum"); }).value(), 0);
    ASSERT_TRUE(db->with([](Conn& c) { return c.execute("UPDATE calls SET status = 'hangup'"); }));
    ASSERT_TRUE(db->reclaim_space());
    EXPECT_EQ(db->with([](Conn& c) { return c.pragma_i64("auto_vacuum"); }).value(), 2);
    ASSERT_TRUE(db->reclaim_space());
}

}  // namespace
}  // namespace vortell::db
