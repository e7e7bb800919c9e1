// The voice-test and live-monitor sockets against fake engine ports, with our WebSocket client (or
// a raw socket) as the page: tokens used once, every message in both directions, how each side
// ends, and a page too slow to read being dropped.
#include <gtest/gtest.h>

#include <thread>

#include "core/i18n.h"
#include "server/server_support.h"

namespace vortell::server {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::raw_request;
using testing::ServerFixture;
using testing::upgrade_request;
namespace ws = platform::ws;
using Conn = std::shared_ptr<ws::Connection>;

using testing::host_of;

// The next text message, or a description of what came instead.
std::string next_text(ServerFixture& f, const Conn& c) {
    // Folds each outcome into one string, so that a single comparison checks both the kind and the
    // content and a failure shows what arrived instead. A binary message of 640 bytes reads
    // "binary 640"; the end of a socket closed by the server reads "close 0" in these tests.
    auto m = f.receive(c);
    if (!m) return "error: " + m.error().message;
    if (m->kind == ws::Kind::close) return "close " + std::to_string(m->close_code);
    if (m->kind == ws::Kind::binary) return "binary " + std::to_string(m->data.size());
    return m->data;
}

TEST(LocalSocketMessages, TextsAndClientMessages) {
    // The texts are compared whole because the page parses them: names, order and the explicit
    // null for a missing error are all part of the format.
    EXPECT_EQ(voice_ready_text("AbCd1234"), R"({"type":"ready","call_id":"AbCd1234"})");
    EXPECT_EQ(voice_ended_text(models::CallStatus::resolved, std::nullopt),
              R"({"type":"ended","status":"resolved","error":null})");
    // Quotes inside the reason must be escaped, otherwise the text would stop being valid JSON.
    EXPECT_EQ(voice_ended_text(models::CallStatus::error, std::string("a \"b\"")),
              R"({"type":"ended","status":"error","error":"a \"b\""})");
    EXPECT_EQ(clear_text(), R"({"type":"clear"})");
    EXPECT_EQ(monitor_ready_text("AbCd1234"), R"({"type":"ready","call_id":"AbCd1234","sample_rate":16000,"channels":2})");
    EXPECT_EQ(monitor_ended_text(models::CallStatus::hangup), R"({"type":"ended","status":"hangup"})");

    struct Case {
        std::string text;
        std::optional<VoiceClientMessage> want;
    };
    // Only an object whose "type" is a known string counts as a message. Extra fields are ignored,
    // so stop with "extra" is still stop. Everything else, broken JSON included, gives no value
    // instead of an error.
    for (const Case& c : std::vector<Case>{{R"({"type":"playback_done"})", VoiceClientMessage::playback_done},
                                           {R"({"type":"stop","extra":1})", VoiceClientMessage::stop},
                                           {R"({"type":"pause"})", std::nullopt},
                                           {R"({"kind":"stop"})", std::nullopt},
                                           {R"(["stop"])", std::nullopt},
                                           {R"({"type":7})", std::nullopt},
                                           {"not json", std::nullopt},
                                           {"", std::nullopt}}) {
        EXPECT_EQ(read_voice_client_message(c.text), c.want) << c.text;
    }

    // "%2B" decodes to a plus sign while a bare "+" becomes a space, so "ab%2Bc" gives "ab+c" and
    // "1+2" gives "1 2". A name without "=" gets an empty value, and a pair without a name is
    // kept, which makes four entries in their original order.
    auto q = parse_query("token=ab%2Bc&x=1+2&flag&=v");
    ASSERT_TRUE(q);
    ASSERT_EQ(q->size(), 4u);
    EXPECT_EQ((*q)[0], (std::pair<std::string, std::string>{"token", "ab+c"}));
    EXPECT_EQ((*q)[1].second, "1 2");
    EXPECT_EQ((*q)[2], (std::pair<std::string, std::string>{"flag", ""}));
    // One bad escape, whether not hexadecimal or cut short, fails the whole query, so no
    // half-decoded token is ever looked up.
    EXPECT_FALSE(parse_query("token=%zz"));
    EXPECT_FALSE(parse_query("token=%4"));
}

TEST(VoiceSocket, TokenWorksOnceAndRefusalsLeaveItUnused) {
    ServerFixture f;
    f.server->start(0);
    const std::uint16_t port = f.port();
    const std::string host = host_of(port);
    const std::string origin(testing::kAppOrigin);
    f.voice->add("tok-1", "CALL0001");

    // A plain GET (no upgrade) with the right token is refused by the upgrade check.
    auto plain = raw_request(port, testing::get_request("/local/voice?token=tok-1", host, origin));
    EXPECT_EQ(plain.status, 400u);
    // So is an upgrade of a version the server does not speak.
    auto old_version = raw_request(
        port, testing::get_request("/local/voice?token=tok-1", host, origin,
                                   "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
    // The standard WebSocket handshake uses version 13. This request is complete apart from its
    // version 8, so the 400 is about the version.
    EXPECT_EQ(old_version.status, 400u);
    auto broken_query = raw_request(port, upgrade_request("/local/voice?token=%zz", host, origin));
    EXPECT_EQ(broken_query.status, 400u);
    // All three refusals so far carried or came near the token, and it must still be usable for
    // the real page below.
    EXPECT_TRUE(f.voice->pending("tok-1"));

    auto missing = raw_request(port, upgrade_request("/local/voice", host, origin));
    EXPECT_EQ(missing.status, 401u);
    EXPECT_EQ(missing.header("content-type"), "text/plain; charset=utf-8");
    // No language is set in this test, so the answer is in the process-wide Romanian. Its content
    // type names UTF-8 because the text may hold letters outside ASCII.
    EXPECT_EQ(missing.body, "Token de sesiune invalid sau deja folosit.");

    auto first = f.open_socket("/local/voice?token=tok-1");
    ASSERT_TRUE(first) << first.error().message;
    // The first socket is still open here, so the refusal shows that the token was spent at the
    // upgrade and not when the conversation ended.
    auto second = f.open_socket("/local/voice?token=tok-1");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().status, 401);
    EXPECT_EQ(second.error().body, "Token de sesiune invalid sau deja folosit.");
}

TEST(VoiceSocket, ConversationBothWaysAndTheSessionsEnd) {
    ServerFixture f;
    f.server->start(0);
    // The returned handle names the fake session. It is used below to get the link that the server
    // gave it and to read what the session has received.
    auto session = f.voice->add("tok-1", "CALL0001");
    auto page = f.open_socket("/local/voice?token=tok-1");
    ASSERT_TRUE(page) << page.error().message;
    const Conn& c = *page;
    EXPECT_EQ(next_text(f, c), R"({"type":"ready","call_id":"CALL0001"})");
    // Having read the ready text does not prove that the session already holds its link, so the
    // link is waited for before it is used.
    ASSERT_TRUE(testing::eventually([&] { return f.voice->link(session) != nullptr; }));

    // Page -> session: caller audio (a last odd byte ignored, a frame without a sample dropped),
    // playback done, and texts that are not messages.
    ASSERT_EQ(c->try_send(ws::Kind::binary, std::string("\x01\x00\x02\x00\x09", 5)), ws::Connection::Queued::yes);
    // Samples are 16 bits, low byte first. The five bytes above give 1 and 2, and the lone 09 is
    // ignored. This single byte holds no whole sample, so it must not show up as an empty frame.
    ASSERT_EQ(c->try_send(ws::Kind::binary, std::string("\x05", 1)), ws::Connection::Queued::yes);
    ASSERT_EQ(c->try_send(ws::Kind::text, "not json"), ws::Connection::Queued::yes);
    ASSERT_EQ(c->try_send(ws::Kind::text, R"({"type":"pause"})"), ws::Connection::Queued::yes);
    ASSERT_EQ(c->try_send(ws::Kind::text, R"({"type":"playback_done"})"), ws::Connection::Queued::yes);
    // Messages arrive in the order sent and playback_done was last, so once it is counted
    // everything before it has been handled and the snapshot below is complete.
    ASSERT_TRUE(testing::eventually([&] { return f.voice->snapshot(session).playback_done == 1; }));
    const auto got = f.voice->snapshot(session);
    // One frame of two samples: the one-byte message left no trace, and the unreadable texts did
    // not stop the session.
    EXPECT_EQ(got.frames, (std::vector<std::size_t>{2}));
    EXPECT_EQ(got.samples, (std::vector<std::int16_t>{1, 2}));
    EXPECT_EQ(got.stops, 0);

    // Session -> page: agent audio as one binary message per slice, clear, then the end.
    auto link = f.voice->link(session);
    const std::vector<std::int16_t> slice(320, 1000);
    // Audio, clear and end are queued one after another without waiting for the page. They must
    // come out in this order, or the page would clear the wrong audio or miss the end.
    link->send_audio(slice);
    link->clear();
    link->ended(models::CallStatus::resolved, std::nullopt);
    auto audio = f.receive(c);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->kind, ws::Kind::binary);
    // The 320 samples travel as 640 bytes, low byte first: 1000 is 0x03E8 and is sent as E8 03.
    EXPECT_EQ(audio->data, testing::le_bytes(slice));
    EXPECT_EQ(next_text(f, c), R"({"type":"clear"})");
    EXPECT_EQ(next_text(f, c), R"({"type":"ended","status":"resolved","error":null})");
    EXPECT_EQ(next_text(f, c), "close 0");
    // The socket's end stops the test; the session had not ended in this fake, so it is told.
    EXPECT_TRUE(testing::eventually([&] { return f.voice->snapshot(session).stops == 1; }));
    // A link whose page is gone takes messages silently.
    link->send_audio(slice);
    link->ended(models::CallStatus::error, std::string("late"));
}

TEST(VoiceSocket, StopMessageAndBareCloseBothStopTheTest) {
    ServerFixture f;
    f.server->start(0);
    auto by_message = f.voice->add("tok-1", "CALL0001");
    auto by_close = f.voice->add("tok-2", "CALL0002");

    auto a = f.open_socket("/local/voice?token=tok-1");
    ASSERT_TRUE(a);
    EXPECT_EQ(next_text(f, *a), R"({"type":"ready","call_id":"CALL0001"})");
    ASSERT_EQ((*a)->try_send(ws::Kind::text, R"({"type":"stop"})"), ws::Connection::Queued::yes);
    // "stop" and then the socket's own end: told twice, the session keeps the first.
    EXPECT_TRUE(testing::eventually([&] { return f.voice->snapshot(by_message).stops >= 1; }));

    auto b = f.open_socket("/local/voice?token=tok-2");
    ASSERT_TRUE(b);
    EXPECT_EQ(next_text(f, *b), R"({"type":"ready","call_id":"CALL0002"})");
    (*b)->close(1000);
    // Here the close is the only signal, so exactly one stop is expected, unlike the first
    // session, which may be told twice.
    EXPECT_TRUE(testing::eventually([&] { return f.voice->snapshot(by_close).stops == 1; }));
}

TEST(VoiceSocket, SessionGoneBeforeTheAttachIsToldAndClosed) {
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    ServerFixture f;
    f.server->start(0);
    // The token itself is valid, so the upgrade succeeds and the ready text is sent. Only the
    // attach that follows finds no session, which is why the page learns of it through an ended
    // message and not through an HTTP status.
    f.voice->add("tok-1", "CALL0001", /*alive=*/false);
    auto page = f.open_socket("/local/voice?token=tok-1");
    ASSERT_TRUE(page);
    EXPECT_EQ(next_text(f, *page), R"({"type":"ready","call_id":"CALL0001"})");
    // The message is produced on a runtime thread, in the process-wide UI language.
    const std::string ended = next_text(f, *page);
    // Only the beginning is pinned. It stops after the opening quote of the reason, which proves
    // that the error is a string and not null without fixing its wording.
    EXPECT_TRUE(ended.starts_with(R"({"type":"ended","status":"error","error":")")) << ended;
    EXPECT_EQ(next_text(f, *page), "close 0");
}

TEST(VoiceSocket, PageThatStopsReadingIsDropped) {
    LocalServerOptions o;
    // The queue is bounded by count and by size. With messages of 16000 bytes the size is reached
    // first: four make 64000 and fit in 65536, while a fifth would make 80000.
    o.sockets.send_queue_frames = 8;
    o.sockets.send_queue_bytes = 64 * 1024;
    ServerFixture f(o);
    f.server->start(0);
    const std::uint16_t port = f.port();
    auto session = f.voice->add("tok-1", "CALL0001");
    // A raw page with a small receive buffer that completes the handshake and never reads again.
    RawClient page(port, 4096);
    // The handshake is sent by hand because the test needs a page that takes no further data,
    // which a raw client allows.
    ASSERT_TRUE(page.send(upgrade_request("/local/voice?token=tok-1", host_of(port), std::string(testing::kAppOrigin))));
    ASSERT_EQ(page.answer().status, 101u);
    ASSERT_TRUE(testing::eventually([&] { return f.voice->link(session) != nullptr; }));
    auto link = f.voice->link(session);
    const std::vector<std::int16_t> slice(8000, 7);  // 16 KB a message
    // The number of messages needed is not fixed, since the system's socket buffers fill up before
    // the server's queue does. The condition therefore sends one more slice on each try until the
    // session is told to stop.
    bool dropped = testing::eventually(
        [&] {
            link->send_audio(slice);
            return f.voice->snapshot(session).stops == 1;
        });
    EXPECT_TRUE(dropped) << "the session is stopped once its page is dropped";
    // Dropping the page must also free its socket slot, not only stop the session.
    EXPECT_TRUE(testing::eventually([&] { return f.server->open_sockets() == 0; }));
}

TEST(MonitorSocket, RelaysTheCallUntilItEnds) {
    ServerFixture f;
    f.server->start(0);
    // The tap is the engine's end of the subscription: frames sent into it should come out at the
    // page that used this token.
    auto tap = f.monitor->add("mon-1", "CALL0001");
    auto page = f.open_socket("/local/monitor?token=mon-1");
    ASSERT_TRUE(page) << page.error().message;
    const Conn& c = *page;
    EXPECT_EQ(next_text(f, c), R"({"type":"ready","call_id":"CALL0001","sample_rate":16000,"channels":2})");

    // All four frames are sent before the page reads any, so the checks below also prove that
    // audio, clear and end keep their order.
    ASSERT_TRUE(tap.send(testing::audio_frame(320, 11, -22)));
    MonitorFrame clear;
    clear.kind = MonitorFrame::Kind::clear;
    ASSERT_TRUE(tap.send(clear));
    ASSERT_TRUE(tap.send(testing::audio_frame(160, 0, 5)));
    MonitorFrame ended;
    ended.kind = MonitorFrame::Kind::ended;
    ended.status = models::CallStatus::transferred;
    ASSERT_TRUE(tap.send(ended));

    auto first = f.receive(c);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, ws::Kind::binary);
    // Each of the 320 steps holds two channels of two bytes, 320 x 4 = 1280 bytes in all.
    EXPECT_EQ(first->data.size(), 320u * 4);
    // The channels alternate, low byte first: 11 is 0x000B, sent as 0B 00, and -22 is 0xFFEA, sent
    // as EA FF.
    EXPECT_EQ(first->data.substr(0, 4), std::string("\x0b\x00\xea\xff", 4));
    EXPECT_EQ(next_text(f, c), R"({"type":"clear"})");
    // The shorter frame has 160 steps of four bytes, 640 in all.
    EXPECT_EQ(next_text(f, c), "binary 640");
    EXPECT_EQ(next_text(f, c), R"({"type":"ended","status":"transferred"})");
    EXPECT_EQ(next_text(f, c), "close 0");
    // Once the call has ended the subscription must go too, or the engine would keep feeding a
    // closed page.
    EXPECT_TRUE(testing::eventually([&] { return f.monitor->live() == 0; }));
}

TEST(MonitorSocket, TokensAndThePagesEnd) {
    ServerFixture f;
    f.server->start(0);
    const std::uint16_t port = f.port();
    auto missing = raw_request(port, upgrade_request("/local/monitor?token=nope", host_of(port), std::string(testing::kAppOrigin)));
    EXPECT_EQ(missing.status, 401u);
    EXPECT_EQ(missing.body, "Token de ascultare invalid, expirat sau deja folosit.");

    auto tap = f.monitor->add("mon-1", "CALL0001");
    auto page = f.open_socket("/local/monitor?token=mon-1");
    ASSERT_TRUE(page);
    // The first page is still listening, so a second use of its token is refused even during the
    // call.
    auto again = f.open_socket("/local/monitor?token=mon-1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status, 401);
    EXPECT_EQ(next_text(f, *page), R"({"type":"ready","call_id":"CALL0001","sample_rate":16000,"channels":2})");
    // Exactly one listener: the refused second attempt did not leave a subscription behind.
    ASSERT_EQ(f.monitor->live(), 1);
    // Anything the page says is ignored; its close unsubscribes.
    ASSERT_EQ((*page)->try_send(ws::Kind::text, "hello"), ws::Connection::Queued::yes);
    (*page)->close(1000);
    // The page's close reaches the subscription after a delay, so it is waited for. Only then is a
    // send into the tap certain to find no listener and return false.
    EXPECT_TRUE(testing::eventually([&] { return f.monitor->live() == 0; }));
    EXPECT_FALSE(tap.send(testing::audio_frame(1, 1, 1))) << "nobody listens any more";

    // A tap that goes away without an end closes the socket too.
    auto gone = f.monitor->add("mon-2", "CALL0002");
    auto page2 = f.open_socket("/local/monitor?token=mon-2");
    ASSERT_TRUE(page2);
    EXPECT_TRUE(next_text(f, *page2).starts_with(R"({"type":"ready")"));
    // Replaces the tap with an empty one, so the engine's end disappears without an ended frame.
    // The page then gets the close directly, with no ended text before it.
    gone = {};
    EXPECT_EQ(next_text(f, *page2), "close 0");
}

TEST(MonitorSocket, ListenerThatStopsReadingIsDropped) {
    LocalServerOptions o;
    o.sockets.send_queue_frames = 8;
    o.sockets.send_queue_bytes = 64 * 1024;
    ServerFixture f(o);
    f.server->start(0);
    const std::uint16_t port = f.port();
    auto tap = f.monitor->add("mon-1", "CALL0001");
    RawClient page(port, 4096);
    ASSERT_TRUE(page.send(upgrade_request("/local/monitor?token=mon-1", host_of(port), std::string(testing::kAppOrigin))));
    ASSERT_EQ(page.answer().status, 101u);
    // The 101 answer can arrive before the subscription counts. Without this wait the loop below
    // might see 0 listeners at once and take that for a drop.
    ASSERT_TRUE(testing::eventually([&] { return f.monitor->live() == 1; }));
    bool dropped = testing::eventually(
        [&] {
            (void)tap.send(testing::audio_frame(4000, 3, 4));  // 16 KB a frame
            // 4000 steps of four bytes make 16000 bytes a frame, so the 64 KB bound is reached
            // before the eight frames. The listener count falling to 0 is the sign that the page
            // was dropped.
            return f.monitor->live() == 0;
        });
    EXPECT_TRUE(dropped);
    // The page's connection must end as well, not only its subscription, so that it is not left
    // waiting on a silent socket.
    EXPECT_TRUE(page.wait_closed());
}

}  // namespace
}  // namespace vortell::server
