/*
 * Fills a temporary database and its folders with the calls, agents and recording files that
 * retention tests start from.
 */
#include "retention/retention_support.h"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "db/agents.h"

namespace vortell::retention::test {

namespace fs = std::filesystem;

Store::Store() {
    // The folder paths derive from dir, which is declared before them and so is constructed first.
    fs::create_directories(folders.recordings_dir);
    fs::create_directories(folders.logs_dir);
    db = db::Db::open(dir.path() / "vortell.sqlite").value();
}

void Store::call(const Row& k) {
    // A live call gets NULL even if the row carries an end. Otherwise a missing end becomes the
    // start: started_at 100 alone stores ended_at 100.
    const std::optional<std::int64_t> ended =
        k.status == "live" ? std::nullopt : std::optional(k.ended_at.value_or(k.started_at));
    auto r = db->with([&](db::Conn& c) {
        return c.execute("INSERT INTO calls (id, agent_id, agent_name, source, direction, status, started_at, "
                         "ended_at, recording_path) VALUES (?1, ?2, 'Agent', ?3, 'inbound', ?4, ?5, ?6, ?7)",
                         k.id, k.agent_id, k.source, k.status, k.started_at, ended, k.recording_path);
    });
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(r) << r.error().message;
}

void Store::agent(const std::string& id, std::optional<std::uint32_t> own_days) {
    models::AgentInput input;
    input.name = id;
    input.privacy.retention_days = own_days;
    auto r = db->with([&](db::Conn& c) { return db::agents::insert(c, id, input); });
    ASSERT_TRUE(r) << r.error().message;
}

void Store::recording(const std::string& name, std::size_t bytes) {
    // The temporary stream closes with the statement, so the full size is on disk on return.
    std::ofstream(folders.recordings_dir / name) << std::string(bytes, 'x');
}

bool Store::exists(const std::string& id) {
    return db->with([&](db::Conn& c) { return c.query_i64("SELECT count(*) FROM calls WHERE id = ?1", id); })
               .value() == 1;
}

}  // namespace vortell::retention::test
