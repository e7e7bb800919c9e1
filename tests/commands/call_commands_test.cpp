// The call history commands: masking, reveal, deletion (with progress), CSV export read back by
// an independent reader, statistics.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include "after_call/store.h"
#include "app/retention_task.h"
#include "commands/commands_support.h"
#include "part_files.h"
#include "core/util.h"
#include "db/calls.h"
#include "small_disk.h"
#include "wait.h"

namespace vortell::commands::test {
namespace {

using vortell::test::eventually;

class CallCommands : public CoreFixture {
protected:
    // A finished call (or a live one) with a recording file of `bytes` bytes.
    std::string add_call(const std::string& from, bool live = false, std::size_t bytes = 100,
                         models::CallSource source = models::CallSource::sip) {
        db::calls::NewCall nc;
        nc.agent_name = "Desk, \"main\"";
        nc.source = source;
        nc.from_number = from;
        nc.to_number = "+40212345678";
        nc.started_at = 1'700'000'000'000 + static_cast<std::int64_t>(counter_++) * 1000;
        auto call = state_->db->with([&](db::Conn& c) -> Result<models::Call> {
            auto inserted = VT_TRY(db::calls::insert(c, nc));
            if (live) return inserted;
            db::calls::CallFinish end;
            end.ended_at = nc.started_at + 5000;
            end.recording_path = inserted.id + ".wav";
            return db::calls::finish(c, inserted.id, end);
        });
        EXPECT_TRUE(call) << call.error();
        if (!live) std::ofstream(state_->paths.recordings_dir / (call->id + ".wav")) << std::string(bytes, 'x');
        return call->id;
    }
    int counter_ = 0;
};

TEST_F(CallCommands, NumbersAreMaskedUnlessRevealed) {
    const auto id = add_call("+40722123456");
    ok("settings_update", {{"patch", {{"mask_numbers", true}}}});
    auto page = ok("call_list", {{"filter", json::Value::object()}});
    ASSERT_EQ(page["items"].size(), 1u);
    EXPECT_EQ(page["items"][0]["from_number"], "+40 722 *** 456");
    EXPECT_EQ(page["items"][0]["to_number"], "+40 212 *** 678");
    EXPECT_TRUE(page["items"][0]["forwarded_from"].is_null());
    EXPECT_EQ(ok("call_get", {{"id", id}})["call"]["from_number"], "+40 722 *** 456");
    auto history = ok("call_caller_history", {{"call_id", id}});
    EXPECT_EQ(history["number"], "+40 722 *** 456");
    EXPECT_EQ(ok("call_groups", {{"filter", json::Value::object()}, {"sort", "recent"}})["items"][0]["last"]["from_number"],
              "+40 722 *** 456");
    EXPECT_EQ(ok("call_reveal_number", {{"id", id}}), "+40722123456");
    EXPECT_EQ(err("call_get", {{"id", "nope1234"}}).message, "The call doesn't exist.");
    EXPECT_TRUE(ok("call_caller_info", {{"ids", json::Value::array()}}).empty());
}

// The call page's latest after-call run hides the call's numbers with masking on, like every
// other after-call view: its answer, error and each step's arguments and result, in every form
// a number can be written in (the copied transcript's run block is made from this run).
TEST_F(CallCommands, TheLatestAfterCallRunIsMaskedWithTheCall) {
    const auto id = add_call("+40722123456");
    namespace ac = after_call;
    auto stored = state_->db->with([&](db::Conn& c) -> Result<void> {
        const bool queued = VT_TRY(ac::store::begin(c, id, models::AgentInput{}, 1'700'000'100'000));
        const bool claimed = VT_TRY(ac::store::claim(c, id, false, 1'700'000'100'001));
        EXPECT_TRUE(queued && claimed);
        ac::AfterCallStep step;
        step.tool = "crm_note";
        step.server_name = "CRM";
        step.args = R"({"phone":"+40722123456","note":"call back"})";
        step.started_at = 1'700'000'100'002;
        VT_CHECK(ac::store::add_step(c, id, 1, std::nullopt, step));
        VT_CHECK(ac::store::end_step(c, id, 1, 0, ac::StepStatus::succeeded, "Saved for 40722123456.",
                                   1'700'000'100'003));
        ac::AfterCallRun run;
        run.call_id = id;
        run.run = 1;
        run.status = ac::RunStatus::error;
        run.answer = "Noted: call +40722123456 back (0722123456).";
        run.error = "The CRM refused 0722123456 once.";
        run.started_at = 1'700'000'100'001;
        run.finished_at = 1'700'000'100'004;
        return ac::store::finish(c, run, std::nullopt);
    });
    ASSERT_TRUE(stored) << stored.error();

    auto clear = ok("call_get", {{"id", id}})["after_call"];
    EXPECT_EQ(clear["answer"], "Noted: call +40722123456 back (0722123456).");

    ok("settings_update", {{"patch", {{"mask_numbers", true}}}});
    auto masked = ok("call_get", {{"id", id}});
    EXPECT_EQ(masked["call"]["from_number"], "+40 722 *** 456");
    const auto& run = masked["after_call"];
    EXPECT_EQ(run["answer"], "Noted: call +40 722 *** 456 back (07221 *** 456).");
    EXPECT_EQ(run["error"], "The CRM refused 07221 *** 456 once.");
    ASSERT_EQ(run["steps"].size(), 1u);
    EXPECT_EQ(run["steps"][0]["args"], R"({"phone":"+40 722 *** 456","note":"call back"})");
    EXPECT_EQ(run["steps"][0]["result"], "Saved for 40722 *** 456.");
    EXPECT_EQ(run["steps"][0]["tool"], "crm_note");
    EXPECT_EQ(masked.dump().find("722123456"), std::string::npos);
}

TEST_F(CallCommands, DeleteRefusesLiveCallsAndUnknownIds) {
    const auto done = add_call("+40722000001");
    const auto live = add_call("+40722000002", true);
    EXPECT_EQ(err("call_delete", {{"ids", {done, live}}}).message, "A call in progress can't be deleted.");
    EXPECT_EQ(err("call_delete", {{"ids", {done, "nope1234"}}}).code, ErrorCode::not_found);
    EXPECT_EQ(ok("call_list", {{"filter", json::Value::object()}})["total"], 2);
    EXPECT_EQ(ok("call_delete", {{"ids", {done}}}), 1);
    EXPECT_FALSE(std::filesystem::exists(state_->paths.recordings_dir / (done + ".wav")));
    EXPECT_EQ(ok("call_delete", {{"ids", json::Value::array()}}), 0);
    EXPECT_EQ(sink_->named("data:changed").size(), 2u);
}

TEST_F(CallCommands, DeleteWhereReportsProgressAndSkipsLiveCalls) {
    for (int i = 0; i < 3; ++i) add_call("+4072200010" + std::to_string(i), false, 1000);
    add_call("+40722000200", true);
    const json::Value selection = {{"kind", "filter"}, {"filter", json::Value::object()}};
    auto preview = ok("call_delete_preview", {{"selection", selection}});
    EXPECT_EQ(preview["calls"], 3);
    EXPECT_EQ(preview["live_skipped"], 1);
    EXPECT_EQ(preview["recordings"], 3);
    EXPECT_EQ(preview["recording_bytes"], 3000);
    EXPECT_TRUE(sink_->events().empty());

    auto result = ok("call_delete_where", {{"selection", selection}});
    EXPECT_EQ(result["deleted"], 3);
    EXPECT_EQ(result["live_skipped"], 1);
    EXPECT_EQ(result["recordings_removed"], 3);
    EXPECT_EQ(result["bytes_freed"], 3000);
    auto progress = sink_->named("calls:delete_progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().payload["done"], progress.back().payload["total"]);
    EXPECT_GT(progress.back().payload["total"].get<int>(), 0);
    EXPECT_EQ(sink_->named("data:changed").size(), 1u);
}

// A deletion confirmed with its preview's token takes the calls the preview counted and no other,
// for each kind of selection the dialog sends: a call that was live when counted and ends before
// the confirmation stays, and so does a call stored after the count. The answer and the progress
// count the calls shown.
TEST_F(CallCommands, ADeletionWithItsPreviewTakesOnlyTheCallsCounted) {
    struct Case {
        const char* kind;
        std::function<json::Value(const std::vector<std::string>& ended, const std::string& live)> selection;
    };
    const std::vector<Case> cases = {
        {"filter", [](const auto&, const auto&) { return json::Value{{"kind", "filter"}, {"filter", json::Value::object()}}; }},
        {"callers",
         [](const auto& ended, const auto&) {
             return json::Value{{"kind", "callers"}, {"call_ids", {ended[0]}}, {"filter", json::Value::object()}};
         }},
        {"ids",
         [](const auto& ended, const auto& live) {
             return json::Value{{"kind", "ids"}, {"ids", {ended[0], ended[1], live}}};
         }},
    };
    auto stored = [&] { return ok("call_list", {{"filter", json::Value::object()}})["total"].get<int>(); };
    for (const auto& kase : cases) {
        SCOPED_TRACE(kase.kind);
        // One caller's two ended calls and the one still under way.
        const std::vector<std::string> ended = {add_call("+40722000701", false, 100), add_call("+40722000701", false, 100)};
        const auto live = add_call("+40722000701", true);
        const auto selection = kase.selection(ended, live);
        const auto preview = ok("call_delete_preview", {{"selection", selection}});
        ASSERT_EQ(preview["calls"], 2);
        ASSERT_EQ(preview["live_skipped"], 1);
        const auto token = preview["token"].get<std::string>();
        ASSERT_FALSE(token.empty());

        // While the dialog is open: the live call ends, with its recording, and another is stored.
        ASSERT_TRUE(state_->db->with([&](db::Conn& c) -> Result<void> {
            db::calls::CallFinish end;
            end.ended_at = util::now_ms();
            end.recording_path = live + ".wav";
            VT_CHECK(db::calls::finish(c, live, end));
            return {};
        }));
        std::ofstream(state_->paths.recordings_dir / (live + ".wav")) << std::string(100, 'x');
        const auto later = add_call("+40722000701", false, 100);

        sink_->clear();
        const auto result = ok("call_delete_where", {{"selection", selection}, {"preview", token}});
        EXPECT_EQ(result["deleted"], 2);
        EXPECT_EQ(result["live_skipped"], 1);
        EXPECT_EQ(result["recordings_removed"], 2);
        const auto progress = sink_->named("calls:delete_progress");
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back().payload["total"], 4);  // each counted call's stored and default path
        for (const auto& id : {live, later}) EXPECT_EQ(ok("call_get", {{"id", id}})["call"]["id"], id);
        EXPECT_TRUE(std::filesystem::exists(state_->paths.recordings_dir / (live + ".wav")));
        EXPECT_EQ(stored(), 2);

        // The token served its deletion: used again it deletes nothing, though calls match.
        const auto again = err("call_delete_where", {{"selection", selection}, {"preview", token}});
        EXPECT_EQ(again.code, ErrorCode::conflict);
        EXPECT_EQ(again.message,
                  "This deletion's count is no longer valid (it was already used, newer deletions were opened since, "
                  "or the app restarted), so nothing was deleted. Open the deletion again to see what it will delete.");
        EXPECT_EQ(stored(), 2);
        ASSERT_TRUE(state_->db->with([](db::Conn& c) { return c.exec("DELETE FROM calls"); }));
    }
}

// The previews kept are bounded: the fifth forgets the first, whose token is then refused as an
// unknown one is. A token named with another selection than its preview's deletes nothing and
// stays good for its own.
TEST_F(CallCommands, PreviewsAreKeptForTheirOwnDeletionAndAtMostFour) {
    const auto first = add_call("+40722000801");
    const auto second = add_call("+40722000802");
    auto ids = [](const std::string& id) { return json::Value{{"kind", "ids"}, {"ids", {id}}}; };
    const json::Value everything = {{"kind", "filter"}, {"filter", json::Value::object()}};
    std::vector<std::string> tokens;
    for (int i = 0; i < 5; ++i) tokens.push_back(ok("call_delete_preview", {{"selection", ids(first)}})["token"]);
    EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 5u);
    for (const auto& token : {tokens[0], std::string("no-such-preview"), std::string()}) {
        EXPECT_EQ(err("call_delete_where", {{"selection", ids(first)}, {"preview", token}}).code, ErrorCode::conflict)
            << token;
    }
    const auto other = err("call_delete_where", {{"selection", everything}, {"preview", tokens[1]}});
    EXPECT_EQ(other.code, ErrorCode::invalid_input);
    EXPECT_EQ(other.message, "This deletion's count was made for other calls than the ones named, so nothing was deleted.");
    const auto mistyped = call("call_delete_where", {{"selection", ids(first)}, {"preview", 7}});
    EXPECT_EQ(mistyped.kind, bridge::CommandReply::Kind::rejected);
    EXPECT_NE(mistyped.rejection.find("preview"), std::string::npos) << mistyped.rejection;
    EXPECT_EQ(ok("call_list", {{"filter", json::Value::object()}})["total"], 2);

    EXPECT_EQ(ok("call_delete_where", {{"selection", ids(first)}, {"preview", tokens[1]}})["deleted"], 1);
    EXPECT_EQ(err("call_get", {{"id", first}}).code, ErrorCode::not_found);
    EXPECT_EQ(ok("call_get", {{"id", second}})["call"]["id"], second);
    // Without a token the deletion takes what matches when it runs, as before.
    EXPECT_EQ(ok("call_delete_where", {{"selection", everything}, {"preview", nullptr}})["deleted"], 1);
}

// The preview adds up what the deletion then removes: both recordings of a call (its stored one
// and the default "<id>.wav"), and nothing outside the recordings folder, which the deletion
// leaves alone. `recordings` counts calls, `recordings_removed` files.
TEST_F(CallCommands, ThePreviewCountsWhatTheDeletionRemoves) {
    const auto recordings = state_->paths.recordings_dir;
    const auto two = add_call("+40722000601", false, 100);
    const auto away = add_call("+40722000602", false, 30);
    std::ofstream(recordings / (two + "-b.wav")) << std::string(50, 'x');
    const auto elsewhere = root_ / "elsewhere.wav";
    std::ofstream(elsewhere) << std::string(70, 'x');
    std::filesystem::remove(recordings / (away + ".wav"));
    ASSERT_TRUE(state_->db->with([&](db::Conn& c) -> Result<void> {
        (void)VT_TRY(c.execute("UPDATE calls SET recording_path = ? WHERE id = ?", two + "-b.wav", two));
        (void)VT_TRY(c.execute("UPDATE calls SET recording_path = ? WHERE id = ?", elsewhere.string(), away));
        return {};
    }));

    const json::Value selection = {{"kind", "ids"}, {"ids", {two, away}}};
    const auto preview = ok("call_delete_preview", {{"selection", selection}});
    EXPECT_EQ(preview["calls"], 2);
    EXPECT_EQ(preview["recordings"], 1);
    EXPECT_EQ(preview["recording_bytes"], 150);
    const auto result = ok("call_delete_where", {{"selection", selection}});
    EXPECT_EQ(result["deleted"], 2);
    EXPECT_EQ(result["recordings_removed"], 2);
    EXPECT_EQ(result["bytes_freed"], preview["recording_bytes"]);
    EXPECT_TRUE(std::filesystem::exists(elsewhere));
}

TEST_F(CallCommands, TestCallsAreDiscardedOnlyWhenTheSettingSaysSo) {
    const auto test = add_call("+40722000300", false, 10, models::CallSource::test_chat);
    const auto real = add_call("+40722000301");
    EXPECT_EQ(ok("call_test_discard", {{"ids", {test, real}}}), 0);  // default "day"
    ok("settings_update", {{"patch", {{"test_retention", "discard"}}}});
    EXPECT_EQ(ok("call_test_discard", {{"ids", {test, real}}}), 1);
    EXPECT_EQ(ok("call_list", {{"filter", json::Value::object()}})["total"], 1);
}

// What a deleted call leaves behind: the log lines that name it, and, when the whole history
// goes, the recording files no call names any more.
TEST_F(CallCommands, DeletionLeavesNoTraces) {
    const auto first = add_call("+40722000401");
    const auto second = add_call("+40722000402");
    const auto logs = state_->paths.logs_dir;
    std::filesystem::create_directories(logs);
    std::ofstream(logs / "vortell.log") << "apel " << first << ": început\napel " << second << ": început\n";
    auto log_text = [&] {
        std::ifstream in(logs / "vortell.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(ok("call_delete", {{"ids", {first}}}), 1);
    EXPECT_EQ(log_text(), "apel " + second + ": început\n");

    // A narrower filter leaves a stray file alone; the whole history (paging aside) takes it.
    const auto stray = state_->paths.recordings_dir / "left-by-a-crash.wav";
    std::ofstream(stray) << std::string(70, 'x');
    const json::Value tests_only = {{"kind", "filter"}, {"filter", {{"tests", "only"}}}};
    EXPECT_EQ(ok("call_delete_where", {{"selection", tests_only}})["deleted"], 0);
    EXPECT_TRUE(std::filesystem::exists(stray));
    const json::Value everything = {{"kind", "filter"}, {"filter", {{"page", 3}, {"page_size", 10}}}};
    auto result = ok("call_delete_where", {{"selection", everything}});
    EXPECT_EQ(result["deleted"], 1);
    EXPECT_EQ(result["recordings_removed"], 2);
    EXPECT_EQ(result["bytes_freed"], 170);
    EXPECT_FALSE(std::filesystem::exists(stray));
    EXPECT_EQ(log_text(), "");
}

TEST_F(CallCommands, DiscardedTestCallsGiveTheirSpaceBack) {
    ok("settings_update", {{"patch", {{"test_retention", "discard"}}}});
    const auto test = add_call("+40722000500", false, 10, models::CallSource::test_voice);
    auto run = [&](const char* sql) {
        return state_->db->with([&](db::Conn& c) { return c.query_i64(sql); }).value();
    };
    state_->db->with([&](db::Conn& c) { return c.execute("UPDATE calls SET summary = hex(randomblob(200000))"); }).value();
    EXPECT_EQ(ok("call_test_discard", {{"ids", {test}}}), 1);
    EXPECT_EQ(run("SELECT count(*) FROM calls"), 0);
    EXPECT_EQ(run("PRAGMA freelist_count"), 0);
}

// A user who keeps calls 30 days sees older ones go: at start-up, and as soon as the period is
// shortened.
TEST_F(CallCommands, RetentionRunsAtStartAndWhenItsSettingsChange) {
    auto put = [&](const std::string& id, std::int64_t days_ago) {
        state_->db->with([&](db::Conn& c) {
            return c.execute("INSERT INTO calls (id, agent_name, source, direction, status, started_at, ended_at) "
                             "VALUES (?1, 'A', 'sip', 'inbound', 'resolved', ?2, ?2)",
                             id, util::now_ms() - days_ago * 86'400'000 - 60'000);
        }).value();
        std::ofstream(state_->paths.recordings_dir / (id + ".wav")) << "x";
    };
    auto kept = [&](const std::string& id) {
        return state_->db->with([&](db::Conn& c) {
                   return c.query_i64("SELECT count(*) FROM calls WHERE id = ?1", id);
               }).value() == 1;
    };
    // The pass deletes a row before it removes the file: both gone means the pass is through.
    auto gone = [&](const std::string& id) {
        return eventually(
            [&] { return !kept(id) && !std::filesystem::exists(state_->paths.recordings_dir / (id + ".wav")); });
    };
    put("days0031", 31);
    put("days0020", 20);
    put("days0010", 10);
    const auto loop = app::start_retention(state_, *rt_);
    EXPECT_TRUE(gone("days0031"));
    EXPECT_TRUE(kept("days0020"));
    ok("settings_update", {{"patch", {{"retention_days", 14}}}});
    EXPECT_TRUE(gone("days0020"));
    EXPECT_TRUE(kept("days0010"));
    EXPECT_GE(sink_->named("data:changed").size(), 2u);
}

TEST_F(CallCommands, CsvIsReadBackByAnIndependentReader) {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    add_call("+40722123456");
    add_call("+40722999888");
    ok("settings_update", {{"patch", {{"mask_numbers", true}}}});
    const auto path = root_ / "calls.csv";
    std::ofstream(path) << "old content that must go";
    EXPECT_EQ(ok("call_export_csv", {{"filter", json::Value::object()}, {"path", path.string()}, {"tz_offset_min", 120}}), 2);

    const auto script = root_ / "read.py";
    std::ofstream(script) << "import csv, sys\n"
                             "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
                             "    rows = list(csv.reader(f))\n"
                             "print(len(rows), len(rows[0]), rows[1][2], rows[1][6], rows[2][1], sep='|')\n";
    const std::string cmd = "/usr/bin/python3 " + script.string() + " " + path.string();
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = {};
    const auto n = std::fread(buf, 1, sizeof buf - 1, p);
    ASSERT_EQ(::pclose(p), 0);
    // Header + two calls, 15 columns, masked caller, the agent name with its comma and quotes
    // intact, the start written at UTC+2 (1700000000000 ms is 22:13 UTC).
    EXPECT_EQ(std::string(buf, n), "3|15|+40 722 *** 888|Desk, \"main\"|2023-11-15 00:13\n");

}

TEST_F(CallCommands, CsvDatesFollowTheFrontEndsOffsetInMinutes) {
    add_call("+40722123456");  // 1700000000000 ms: 2023-11-14 22:13 UTC
    ok("settings_update", {{"patch", {{"timezone", "Europe/Bucharest"}}}});
    const auto path = root_ / "calls.csv";
    for (const auto& [offset, date] : {std::pair{330, "2023-11-15 03:43"}, std::pair{-90, "2023-11-14 20:43"}}) {
        ASSERT_EQ(ok("call_export_csv", {{"filter", json::Value::object()}, {"path", path.string()}, {"tz_offset_min", offset}}), 1);
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("," + std::string(date) + ","), std::string::npos) << offset << ": " << text;
    }
}

TEST_F(CallCommands, CsvFailuresSayWhatTheSystemSaid) {
    auto export_to = [&](const std::filesystem::path& path) {
        return err("call_export_csv", {{"filter", json::Value::object()}, {"path", path.string()}, {"tz_offset_min", 0}});
    };
    auto missing = export_to(root_ / "missing" / "x.csv");
    EXPECT_EQ(missing.code, ErrorCode::io);
    EXPECT_EQ(missing.message, "File access error: No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(root_ / "missing"));

    // A file the system will not let grow, as a full disk: past the process's file-size limit every
    // write fails (EFBIG, its signal ignored). A device such as /dev/full is no target: refused
    // before anything is written.
    struct FileSizeLimit {
        rlimit before{};
        void (*handler)(int) = nullptr;
        FileSizeLimit() {
            ::getrlimit(RLIMIT_FSIZE, &before);
            handler = ::signal(SIGXFSZ, SIG_IGN);
            rlimit low = before;
            low.rlim_cur = 1;
            ::setrlimit(RLIMIT_FSIZE, &low);
        }
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &before);
            ::signal(SIGXFSZ, handler);
        }
    };
    const auto target = root_ / "full.csv";
    // A few calls fit the stream's buffer: the system refuses them when it is flushed.
    add_call("+40722000001");
    AppError full;
    {
        FileSizeLimit limit;
        full = export_to(target);
    }
    EXPECT_EQ(full.code, ErrorCode::io);
    EXPECT_EQ(full.message, "File access error: File too large");
    // More than the buffer holds: a record's write meets the refusal.
    state_->db->with([](db::Conn& c) -> Result<void> {
        return c.exec("UPDATE calls SET summary = hex(zeroblob(5000))");
    }).value();
    AppError record;
    {
        FileSizeLimit limit;
        record = export_to(target);
    }
    EXPECT_EQ(record.code, ErrorCode::io);
    EXPECT_EQ(record.message, "Couldn't write the CSV file: File too large");
    // Neither failure left anything under the chosen name or beside it.
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(vortell::test::part_files(target.parent_path()).empty());
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_EQ(export_to("/dev/full").message,
                  "“full” is, or leads to, a file of the operating system itself (in /proc, /sys or /dev); Vortell "
                  "doesn't use such files.");
    }
}

// A CSV export is whole or absent, on a real full disk: the file the owner already had there is
// untouched, nothing new stands under the chosen name, and the next export that fits replaces it.
TEST_F(CallCommands, CsvOnAFullDiskLeavesTheChosenFileAsItWas) {
    vortell::test::SmallDisk disk(root_ / "small", 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    auto export_to = [&](const std::filesystem::path& path) {
        return call("call_export_csv", {{"filter", json::Value::object()}, {"path", path.string()}, {"tz_offset_min", 0}});
    };
    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto kept = disk.dir() / "calls.csv";
    std::ofstream(kept, std::ios::binary) << "the owner's earlier list\n";
    // Twenty calls of 10 KB each: more than the disk holds, far more than the stream's buffer.
    for (int i = 0; i < 20; ++i) add_call("+4072200000" + std::to_string(i % 10));
    state_->db->with([](db::Conn& c) -> Result<void> { return c.exec("UPDATE calls SET summary = hex(zeroblob(5000))"); }).value();
    for (const auto& target : {kept, disk.dir() / "new.csv"}) {
        const auto r = export_to(target);
        ASSERT_EQ(r.kind, bridge::CommandReply::Kind::error) << target;
        EXPECT_EQ(r.error.code, ErrorCode::io);
        EXPECT_TRUE(r.error.message.ends_with("No space left on device")) << r.error.message;
    }
    EXPECT_EQ(read(kept), "the owner's earlier list\n");
    EXPECT_FALSE(std::filesystem::exists(disk.dir() / "new.csv"));
    EXPECT_TRUE(vortell::test::part_files(disk.dir()).empty());

    // Once it fits, the export takes the old file's place.
    state_->db->with([](db::Conn& c) -> Result<void> { return c.exec("UPDATE calls SET summary = 'scurt'"); }).value();
    const auto r = export_to(kept);
    ASSERT_EQ(r.kind, bridge::CommandReply::Kind::result) << r.error.text();
    EXPECT_EQ(r.result, 20);
    const auto text = read(kept);
    EXPECT_TRUE(text.starts_with("\xEF\xBB\xBFID,")) << text.substr(0, 40);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);
    EXPECT_EQ(std::filesystem::status(kept).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(vortell::test::part_files(disk.dir()).empty());
}

TEST_F(CallCommands, Statistics) {
    add_call("+40722123456");
    auto dash = ok("dashboard_stats", {{"day_start_ms", 0}, {"month_start_ms", 0}});
    EXPECT_EQ(dash["calls_today"], 1);
    EXPECT_EQ(err("agent_stats", {{"agent_id", "nope"}, {"period", "days7"}}).code, ErrorCode::not_found);
    auto agent = ok("agent_create_from_template", {{"template", "orders"}});
    auto stats = ok("agent_stats", {{"agent_id", agent["id"]}, {"period", "days30"}});
    EXPECT_EQ(stats["retention_days"], 30);
    auto input = agent;
    input["privacy"]["retention_days"] = 0;
    ok("agent_update", {{"id", agent["id"]}, {"input", input}});
    EXPECT_TRUE(ok("agent_stats", {{"agent_id", agent["id"]}, {"period", "all"}})["retention_days"].is_null());
}

}  // namespace
}  // namespace vortell::commands::test
