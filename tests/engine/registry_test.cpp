// The session registry, the update gate and the engine's shutdown.
#include <gtest/gtest.h>

#include "db/calls.h"
#include "engine/session_support.h"

namespace vortell::engine::test {
namespace {

using models::CallSource;

SessionHandle handle_of(std::string id, std::string call, CallSource source, std::optional<std::string> token = {}) {
    // The channel is built on this context's executor, so the context is static and outlives the
    // handles returned. The receiving end is dropped on return: these handles serve for the
    // registry's bookkeeping, not for delivering messages.
    static boost::asio::io_context io;
    auto [tx, rx] = runtime::channel<InboxItem>(io.get_executor());
    return SessionHandle{std::move(id), std::move(call), std::move(token), tx, std::make_shared<LiveCell>(), source, {}};
}

TEST(UpdateGate, RefusesNewCallsWhileClosedAndCountsOnlyPhoneCalls) {
    Rig rig;
    auto& registry = *rig.ctx->sessions;
    registry.insert(handle_of("t", "TESTCALL", CallSource::test_chat));
    // A successful try also closes the gate, which then stays closed until reopen(); the refusals
    // below depend on it.
    EXPECT_TRUE(registry.try_close_for_update().closed) << "test sessions never hold an update back";

    for (CallSource source : {CallSource::sip, CallSource::twilio, CallSource::test_voice}) {
        auto refused = rig.start({.source = source});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ErrorCode::conflict);
        EXPECT_EQ(refused.error().message,
                  "Vortell instalează o actualizare și repornește; apelul nu poate fi preluat acum.");
    }
    // A refused start must leave no admission behind, or the next try to close would count a call
    // that does not exist.
    EXPECT_EQ(registry.pending(), 0u);
    auto rows = rig.db->with([](db::Conn& c) { return c.query_i64("SELECT COUNT(*) FROM calls"); });
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(*rows, 0) << "nothing stored for a refused call";

    registry.reopen();
    ASSERT_TRUE(rig.start({}).has_value());
    // The chat session inserted at the start is still registered, yet the count is 1. A try that
    // finds a busy call leaves the gate open, which is why admit() below still succeeds.
    const auto busy = registry.try_close_for_update();
    EXPECT_FALSE(busy.closed);
    EXPECT_EQ(busy.busy, 1u);

    // A phone call admitted but not yet registered holds the gate too.
    auto admitted = registry.admit();
    // With the registered call gone, the 1 can only come from `admitted`, which is still held.
    registry.remove_by_call(rig.handle->call_id);
    EXPECT_EQ(registry.try_close_for_update().busy, 1u);
}

TEST(Registry, LookUpsAndOneTimeTokens) {
    SessionRegistry registry;
    registry.insert(handle_of("s1", "CALL0001", CallSource::twilio, "tok"));
    registry.insert(handle_of("s2", "CALL0002", CallSource::sip));
    EXPECT_EQ(registry.get("s2")->call_id, "CALL0002");
    EXPECT_EQ(registry.by_call("CALL0001")->id, "s1");
    EXPECT_FALSE(registry.by_call("NOPE0000"));
    EXPECT_FALSE(registry.remove_by_call("NOPE0000"));
    auto taken = registry.take_by_token("tok");
    ASSERT_TRUE(taken);
    // Taking by token hands out the handle with its token cleared and leaves the session
    // registered, so the size below is still 2.
    EXPECT_FALSE(taken->token);
    EXPECT_FALSE(registry.take_by_token("tok")) << "a token works once";
    EXPECT_EQ(registry.size(), 2u);
}

TEST(EngineStart, VoiceTestTokenAndChatTransport) {
    Rig rig;
    auto voice = start_voice_as(rig.ctx, std::nullopt, rig.default_agent(), std::nullopt);
    ASSERT_TRUE(voice.has_value()) << voice.error().message;
    const std::string& token = voice->second;
    ASSERT_EQ(token.size(), 40u);
    // The first 32 characters must be digits or lowercase hex letters; the last eight are checked
    // only through the length.
    for (std::size_t i = 0; i < 32; ++i) EXPECT_TRUE(std::isxdigit(token[i]) && !std::isupper(token[i]));
    ASSERT_TRUE(rig.ctx->sessions->take_by_token(token));

    ChatTransport chat(rig.host);
    // As little-endian 16-bit values these are the bytes 01 00 FE FF 00 01, so the negative sample
    // and 256 would both expose a wrong byte order in the payload.
    const std::int16_t samples[] = {1, -2, 256};
    chat.send_audio(samples);
    EXPECT_TRUE(rig.host->named("call:audio").empty()) << "audio before the call id is known is dropped";
    chat.set_call_id("CHAT0001");
    chat.send_audio(samples);
    const auto audio = rig.host->named("call:audio");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].payload.dump(), R"({"call_id":"CHAT0001","pcm16_b64":"AQD+/wAB","sample_rate":16000})");
    EXPECT_FALSE(chat.can_transfer());
}

TEST(EngineShutdown, CallsThatDoNotFinishInTimeAreClosed) {
    Rig rig;
    rig.start_or_fail();  // prepared, never run: it cannot answer its Stop
    // Copied now because the session is looked up by this id after the shutdown has removed it.
    const std::string call_id = rig.handle->call_id;
    // The 50 ms run out with the Stop unanswered, so the shutdown itself stores the end of the
    // call and takes it out of the registry.
    on_shutdown(*rig.ctx, std::chrono::milliseconds(50));
    EXPECT_TRUE(rig.ctx->stopping.cancelled());
    const auto row = rig.row();
    EXPECT_EQ(row.status, models::CallStatus::error);
    ASSERT_TRUE(row.end_reason);
    EXPECT_EQ(row.end_reason->kind, models::EndReasonKind::app_stopped);
    EXPECT_FALSE(rig.ctx->sessions->by_call(call_id));
    // The session got its Stop; run by its task it ends too, without the after-call steps.
    rig.drain();
    EXPECT_TRUE(rig.session->ended());
}

}  // namespace
}  // namespace vortell::engine::test
