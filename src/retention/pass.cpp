#include "retention/pass.h"

#include <atomic>
#include <functional>

#include "retention/log_impl.h"
#include "db/agents.h"
#include "db/settings.h"

namespace vortell::retention {

namespace {

// The first moment a call of that age is kept: calls that started before it go.
std::int64_t cutoff(std::int64_t now_ms, std::uint32_t days) {
    return now_ms - static_cast<std::int64_t>(days) * kDayMs;
}

// Says, once per process, that calls whose start does not read are kept: the purges by age leave
// them (db/calls.h), and the owner learns why they stay without a line at every pass.
void say_unread_starts(db::Db& db) {
    static std::atomic<bool> said{false};
    if (said.load()) return;
    const auto n = db.with([](db::Conn& c) { return db::calls::count_unread_starts(c); });
    if (!n || *n == 0) return;
    if (said.exchange(true)) return;
    logger().warn("retenție: {} apeluri au un început care nu se poate citi; nu se șterg ca vechi", *n);
}

}  // namespace

Result<std::int64_t> tests_since(db::Db& db, std::int64_t now_ms) {
    return db.with([&](db::Conn& c) -> Result<std::int64_t> {
        if (auto stored = VT_TRY(db::settings::get_raw<std::int64_t>(c, kTestsSinceKey))) return *stored;
        VT_CHECK(db::settings::set_raw<std::int64_t>(c, kTestsSinceKey, now_ms));
        return now_ms;
    });
}

Result<void> restart_tests_since(db::Db& db, std::int64_t now_ms) {
    return db.with([&](db::Conn& c) { return db::settings::set_raw<std::int64_t>(c, kTestsSinceKey, now_ms); });
}

PassMade run(db::Db& db, const models::Settings& settings, const Folders& folders, std::int64_t now_ms) {
    db::calls::Deleted deleted;
    std::uint64_t chosen = 0;
    StepFiles files(folders.recordings_dir);
    const db::calls::OnStep on_step = [&files](const db::calls::StepMade& step) { files(step); };
    // The rules' deletions are made one by one, each in steps (so that a nearly full disk has
    // room for them), each step's recordings removed as it commits: whatever a failing rule or
    // step stops, what was deleted before it is still cleaned up.
    auto kept = [&](db::calls::DeletionInSteps steps) -> Result<void> {
        chosen += steps.chosen;
        deleted.merge(std::move(steps.deleted));
        if (steps.error) return fail(std::move(*steps.error));
        if (steps.no_room) return fail(db::no_room_for_this_error(db.folder()));
        return {};
    };
    auto rules = [&]() -> Result<void> {
        const auto agents = VT_TRY(db.with([](db::Conn& c) { return db::agents::list(c); }));
        db::calls::PurgeAllExcept others;
        for (const auto& agent : agents) {
            const auto& own = agent.input.privacy.retention_days;
            if (!own) continue;
            others.agent_ids.push_back(agent.id);
            if (*own == 0) continue;
            const db::calls::PurgeAgent scope{agent.id};
            VT_CHECK(kept(db::calls::purge_older_than_in_steps(db, cutoff(now_ms, *own), scope, on_step)));
        }
        if (settings.retention_days > 0) {
            VT_CHECK(kept(
                db::calls::purge_older_than_in_steps(db, cutoff(now_ms, settings.retention_days), others, on_step)));
        }
        const std::int64_t since = VT_TRY(tests_since(db, now_ms));
        return kept(db::calls::purge_tests_in_steps(db, settings.test_retention, since, now_ms, on_step));
    };
    auto done = rules();
    say_unread_starts(db);
    PassMade out;
    out.deleted = deleted.ids.size();
    if (!deleted.empty()) {
        after_delete(db, folders, deleted);
        if (done) logger().info("retenție: {} apeluri vechi șterse", deleted.ids.size());
    }
    if (!done) {
        // Stopped part-way: what it did is told as well as why it stopped.
        if (!deleted.empty()) {
            logger().warn("retenție: trecerea s-a oprit: s-au șters {} din cele {} apeluri", deleted.ids.size(), chosen);
        }
        out.error = std::move(done).error();
    }
    return out;
}

Result<std::uint64_t> discard_tests(db::Db& db, const models::Settings& settings, const Folders& folders,
                                    const std::vector<std::string>& ids) {
    if (ids.empty() || settings.test_retention != models::TestRetention::discard) return 0;
    StepFiles files(folders.recordings_dir);
    auto steps = db::calls::delete_tests_in_steps(db, ids, std::ref(files));
    after_delete(db, folders, steps.deleted);
    if (steps.error) return fail(std::move(*steps.error));
    if (steps.no_room) return fail(db::no_room_for_this_error(db.folder()));
    return static_cast<std::uint64_t>(steps.deleted.ids.size());
}

}  // namespace vortell::retention
