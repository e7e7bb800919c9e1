// Calls a killed run left live: closed at the next start as errors (app_stopped), each keeping
// what its recording holds: the header repaired from the file's size, the row naming the file,
// the call ending where its audio ends; the turns stay.
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "db/calls.h"
#include "engine/audio/pcm.h"
#include "engine/session_support.h"
#include "engine/finish/stale_calls.h"

namespace vortell::engine::test {
namespace {

std::string insert_live(Rig& rig, std::int64_t started_at) {
    db::calls::NewCall row;
    row.agent_name = "Ana";
    row.started_at = started_at;
    auto call = rig.db->with([&](db::Conn& c) { return db::calls::insert(c, row); });
    EXPECT_TRUE(call.has_value());
    return call->id;
}

TEST(StaleCalls, AKilledCallEndsWhereItsRecordingEndsAndKeepsItsTurns) {
    Rig rig;
    const auto recordings = rig.dir / "recordings";
    std::filesystem::create_directories(recordings);
    const std::int64_t t0 = 1'700'000'000'000;
    const std::string recorded = insert_live(rig, t0);
    const std::string silent = insert_live(rig, t0 + 1000);
    (void)rig.db->with([&](db::Conn& c) {
        return db::calls::append_turn(c, recorded, models::TurnRole::agent, "Bună ziua!", 0, {});
    });
    // 8 s of audio behind a header that still says none, as the kill left it.
    {
        std::ofstream out(recordings / (recorded + ".wav"), std::ios::binary);
        const auto h = audio::wav_header(0, 16000);
        out.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
        const std::vector<char> audio(8 * 32000, 1);
        out.write(audio.data(), static_cast<std::streamsize>(audio.size()));
    }
    auto closed = close_stale_calls(*rig.db, recordings, *rig.ctx->writer);
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_EQ(*closed, 2u);

    const auto row = rig.db->with([&](db::Conn& c) { return db::calls::get(c, recorded); });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, models::CallStatus::error);
    ASSERT_TRUE(row->end_reason);
    EXPECT_EQ(row->end_reason->kind, models::EndReasonKind::app_stopped);
    EXPECT_EQ(row->duration_ms, 8000u);
    EXPECT_EQ(row->ended_at, t0 + 8000);
    EXPECT_EQ(row->recording_path, (recordings / (recorded + ".wav")).string());
    std::ifstream in(recordings / (recorded + ".wav"), std::ios::binary);
    std::array<unsigned char, 44> head{};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    EXPECT_EQ(head[40] | (head[41] << 8) | (head[42] << 16), 256000) << "the header is repaired";
    const auto turns = rig.db->with([&](db::Conn& c) { return db::calls::turns(c, recorded); });
    ASSERT_TRUE(turns);
    EXPECT_EQ(turns->size(), 1u);

    const auto other = rig.db->with([&](db::Conn& c) { return db::calls::get(c, silent); });
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, models::CallStatus::error);
    EXPECT_EQ(other->duration_ms, 0u);
    EXPECT_FALSE(other->recording_path);
}

// A start a database tool stored as text once failed the whole start of the program: the call is
// closed all the same (its recording tells no end without a start), and so are the others.
TEST(StaleCalls, AStartThatIsNotANumberFailsNothing) {
    Rig rig;
    const auto recordings = rig.dir / "recordings";
    std::filesystem::create_directories(recordings);
    const std::int64_t t0 = 1'700'000'000'000;
    const std::string damaged = insert_live(rig, t0);
    const std::string plain = insert_live(rig, t0 + 1000);
    ASSERT_TRUE(rig.db->with([&](db::Conn& c) -> Result<void> {
        VT_CHECK(c.exec("PRAGMA ignore_check_constraints = ON"));
        VT_CHECK(c.execute("UPDATE calls SET started_at = 'ieri' WHERE id = ?1", damaged));
        return c.exec("PRAGMA ignore_check_constraints = OFF");
    }));
    {
        std::ofstream out(recordings / (damaged + ".wav"), std::ios::binary);
        const auto h = audio::wav_header(0, 16000);
        out.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
        const std::vector<char> audio(32000, 1);
        out.write(audio.data(), static_cast<std::streamsize>(audio.size()));
    }
    auto closed = close_stale_calls(*rig.db, recordings, *rig.ctx->writer);
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_EQ(*closed, 2u);
    for (const auto& id : {damaged, plain}) {
        const auto status = rig.db->with([&](db::Conn& c) {
            return c.query_one("SELECT status FROM calls WHERE id = ?1", [](const db::Row& r) { return r.text(0); }, id);
        });
        ASSERT_TRUE(status) << id;
        EXPECT_EQ(*status, "error") << id;
    }
}

}  // namespace
}  // namespace vortell::engine::test
