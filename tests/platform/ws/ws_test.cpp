// The WebSocket client: addresses, frames both ways, endings (close codes, drops, refusals,
// time-outs), the bounded queues, and TLS against the python3-websockets peer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "peers/py_peer.h"
#include "peers/run_value.h"
#include "peers/ws_server.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/timeout.h"
#include "platform/ws/ws.h"

namespace vortell::platform::ws {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::HttpRequest;
using testing::PyPeer;
using testing::TestCa;
using testing::WsFrame;
using testing::WsPeer;
using testing::WsServer;
namespace asio = boost::asio;
using Conn = std::shared_ptr<Connection>;

// Tests run their coroutines on this runtime's worker threads while the test thread waits for
// results. As a fixture member, the runtime outlives the servers and connections a test body holds
// as locals.
struct Ws : ::testing::Test {
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
    Ws() { rt.start(); }

    // Turns a callable that returns an awaitable into a plain blocking call yielding the
    // co_returned value. The tasks capture test locals by reference, so they depend on this call
    // not returning before the task has ended.
    template <class F>
    auto run(F task) {
        return testing::run_value(rt.executor(), std::move(task));
    }

    // Blocking form of connect. A failed opening comes back as an Outcome with its error, so tests
    // can examine the kind, the status and the body.
    Outcome<Conn> open(std::string url, ConnectOptions o = {}) {
        return run([&]() -> asio::awaitable<Outcome<Conn>> { co_return co_await connect(url, o); });
    }
    Outcome<Message> receive(const Conn& c) {
        return run([&]() -> asio::awaitable<Outcome<Message>> { co_return co_await c->receive(); });
    }
    // Gives the test thread a point after which the queued frames have been written; try_send by
    // itself only queues.
    Outcome<void> flush(const Conn& c) {
        return run([&]() -> asio::awaitable<Outcome<void>> { co_return co_await c->flush(); });
    }
};

// In the third row the scheme matches in capitals, the host keeps its case, and a missing path
// becomes "/" before the query, giving "/?x=1". Without a port, wss gets 443. Brackets around an
// IPv6 host are stripped, and ports 0 and 70000 fall outside the valid range.
TEST(WsAddress, ParsesSchemesHostsPortsAndTargets) {
    struct Case {
        std::string url;
        bool ok;
        // The defaults let a rejected address be listed with just its text and false; the loop
        // never compares these fields for such rows.
        bool tls = false;
        std::string host, port, target;
    } cases[] = {
        {"wss://api.example.com/v2/listen?model=x&a=b", true, true, "api.example.com", "443", "/v2/listen?model=x&a=b"},
        {"ws://127.0.0.1:8080", true, false, "127.0.0.1", "8080", "/"},
        {"WSS://Host.Example:444?x=1", true, true, "Host.Example", "444", "/?x=1"},
        {"ws://[::1]:9000/a", true, false, "::1", "9000", "/a"},
        {"https://api.example.com/x", false},
        {"ws:///path", false},
        {"ws://host:0/", false},
        {"ws://host:70000/", false},
        {"ws://host:/", false},
        {"ws://user@host/", false},
        {"ws://host/a#frag", false},
        {"ws://host/a b", false},
        {"ws://host/a\nb", false},
    };
    for (const auto& c : cases) {
        auto a = parse_address(c.url);
        // Has to be an ASSERT: the lines below read either the error or the parsed address, and
        // each exists in just one of the two outcomes.
        ASSERT_EQ(a.has_value(), c.ok) << c.url;
        if (!c.ok) {
            EXPECT_EQ(a.error().kind, ErrorKind::invalid_request) << c.url;
            continue;
        }
        EXPECT_EQ(a->tls, c.tls) << c.url;
        EXPECT_EQ(a->host, c.host) << c.url;
        EXPECT_EQ(a->port, c.port) << c.url;
        EXPECT_EQ(a->target, c.target) << c.url;
    }
}

TEST_F(Ws, FramesTravelBothWaysInOrderWithTheRequestHeaders) {
    // The peer's script: echo three messages with a mark that differs by kind, ping, send one more
    // text, then close once the pong is in.
    WsServer server([](WsPeer& p) {
        for (int i = 0; i < 3; ++i) {
            auto f = p.recv();
            // An empty result means the connection ended early; returning ends the session, and
            // the client's checks then report the failure.
            if (!f) return;
            if (f->binary()) p.send_binary(f->data + "!");
            else p.send_text("echo:" + f->data);
        }
        p.send_ping("hi");
        p.send_text("after ping");
        // Waiting for the pong (opcode 10) before closing fixes the order of the recorded frames,
        // which the opcode list at the end of the test relies on.
        p.recv_until([](const WsFrame& f) { return f.opcode == 10; });
        p.close(4000, "bye");
    });
    auto conn = open(server.ws_base() + "/v1/x?k=1", {.headers = {{"Authorization", "Token abc"}}});
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_EQ((*conn)->try_send(Kind::text, "one"), Connection::Queued::yes);
    // The length is given explicitly because the data begins with a NUL byte; built from the bare
    // literal, the string would be empty.
    EXPECT_EQ((*conn)->try_send(Kind::binary, std::string("\0\1\2", 3)), Connection::Queued::yes);
    // An empty message still travels as a frame of its own: it counts towards the three written
    // and comes back as "echo:".
    EXPECT_EQ((*conn)->try_send(Kind::text, ""), Connection::Queued::yes);
    // Must come before the counter is read, since queued frames may not have reached the socket
    // yet.
    EXPECT_TRUE(flush(*conn));
    EXPECT_EQ((*conn)->frames_written(), 3u);

    // Declarators in one declaration are initialized left to right, so m1 to m5 hold the messages
    // in order of arrival.
    auto m1 = receive(*conn), m2 = receive(*conn), m3 = receive(*conn), m4 = receive(*conn), m5 = receive(*conn);
    ASSERT_TRUE(m1 && m2 && m3 && m4 && m5);
    EXPECT_EQ(m1->kind, Kind::text);
    EXPECT_EQ(m1->data, "echo:one");
    EXPECT_EQ(m2->kind, Kind::binary);
    EXPECT_EQ(m2->data, std::string("\0\1\2!", 4));
    EXPECT_EQ(m3->data, "echo:");
    EXPECT_EQ(m4->data, "after ping");  // the ping itself never reaches the owner
    EXPECT_EQ(m5->kind, Kind::close);
    EXPECT_EQ(m5->close_code, 4000);
    EXPECT_EQ(m5->data, "bye");
    // The peer's close is delivered once, as a message; a later receive reports the error kind
    // closed instead.
    auto after = receive(*conn);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, ErrorKind::closed);

    // The session is recorded on the server's side, so the test waits for it to finish before
    // reading its frames.
    ASSERT_TRUE(server.wait_sessions(1));
    auto up = server.upgrades().at(0);
    EXPECT_EQ(up.target, "/v1/x?k=1");
    // The server's record keeps header names in lower case, although the client was given
    // "Authorization".
    EXPECT_EQ(up.headers["authorization"], "Token abc");
    EXPECT_EQ(up.headers["user-agent"], "Vortell/1.0.0");
    auto frames = server.sessions().at(0);
    std::vector<int> ops;
    for (auto& f : frames) ops.push_back(f.opcode);
    // In order: text "one", the binary message, the empty text, the pong and the close reply.
    EXPECT_EQ(ops, (std::vector<int>{1, 2, 1, 10, 8}));  // the pong answered the ping; then the close reply
}

TEST_F(Ws, EndingsAreToldApart) {
    // A close frame without a code, a drop without a close frame, and the client's own close.
    {
        WsServer server([](WsPeer& p) { p.close(0); });
        auto conn = open(server.ws_base());
        ASSERT_TRUE(conn);
        auto m = receive(*conn);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->kind, Kind::close);
        // Zero stands for a close frame that carried no status code.
        EXPECT_EQ(m->close_code, 0);
    }
    {
        WsServer server([](WsPeer& p) {
            p.send_text("partial");
            p.drop();
        });
        auto conn = open(server.ws_base());
        ASSERT_TRUE(conn);
        // Data that arrived before the drop is still handed out first; the next receive reports
        // the drop.
        EXPECT_EQ(receive(*conn)->data, "partial");
        auto m = receive(*conn);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().kind, ErrorKind::dropped) << m.error().message;
        // Sending on a dropped connection fails rather than waiting.
        auto sent = run([&]() -> asio::awaitable<Outcome<void>> {
            // An early send may still be accepted, so the loop tries up to 50 times and returns
            // the first failure of either send or flush. Reaching the end would mean the drop was
            // never noticed.
            for (int i = 0; i < 50; ++i) {
                auto r = co_await (*conn)->send(Kind::text, "x");
                if (!r) co_return r;
                auto f = co_await (*conn)->flush();
                if (!f) co_return f;
            }
            co_return Outcome<void>();
        });
        EXPECT_FALSE(sent);
    }
    {
        WsServer server([](WsPeer& p) { p.drain(); });
        auto conn = open(server.ws_base());
        ASSERT_TRUE(conn);
        (*conn)->try_send(Kind::text, "last words");
        (*conn)->close(1000, "done");
        // close refuses new messages at once, yet what was queued before it still goes out. That
        // is why the server records exactly two frames: "last words" and the close.
        EXPECT_EQ((*conn)->try_send(Kind::text, "too late"), Connection::Queued::closed);
        conn->reset();  // the closing handshake goes on without the handle
        ASSERT_TRUE(server.wait_sessions(1));
        auto frames = server.sessions().at(0);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].data, "last words");
        EXPECT_TRUE(frames[1].close());
        EXPECT_EQ(frames[1].close_code, 1000);
    }
}

TEST_F(Ws, ConnectFailuresCarryTheirKind) {
    // The second callback answers the upgrade request. Returning an HttpAnswer refuses the
    // upgrade, and the client must pass on both its status and its body.
    WsServer refusing([](WsPeer&) {}, [](const HttpRequest&) { return std::optional<HttpAnswer>(HttpAnswer{401, R"({"err":"bad key"})"}); });
    auto refused = open(refusing.ws_base() + "/x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::refused);
    EXPECT_EQ(refused.error().status, 401);
    EXPECT_EQ(refused.error().body, R"({"err":"bad key"})");

    // A server that accepts TCP and answers the upgrade only once the client has given up (or
    // after a long while): only the client's own limit can end the wait.
    std::promise<void> gave_up;
    // A shared future can be copied into the server's callback, so the callback does not refer to
    // the promise on this stack.
    std::shared_future<void> client_gave_up = gave_up.get_future().share();
    WsServer silent([](WsPeer&) {}, [client_gave_up](const HttpRequest&) {
        client_gave_up.wait_for(vortell::test::kEventually);
        return std::optional<HttpAnswer>(HttpAnswer{503, ""});
    });
    auto late = open(silent.ws_base(), {.timeout = 200ms});
    // Lets the server's callback return now that the client has its result; otherwise it would sit
    // out its own long limit.
    gave_up.set_value();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ErrorKind::timeout);

    // A port bound but never listening, held meanwhile so nothing else can listen there.
    asio::io_context io;
    asio::ip::tcp::socket held(io);
    held.open(asio::ip::tcp::v4());
    // Port 0 lets the system choose a free port, which local_endpoint then reports. Because listen
    // is never called, a connection to it is refused.
    held.bind({asio::ip::address_v4::loopback(), 0});
    auto nobody = open("ws://127.0.0.1:" + std::to_string(held.local_endpoint().port()));
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().kind, ErrorKind::connect);

    // A line break in a header value would start a second header on the wire. This server answers
    // upgrades with 401, so getting invalid_request rather than refused shows the value was
    // rejected before any answer counted.
    auto bad_header = open(refusing.ws_base(), {.headers = {{"Authorization", "Token a\r\nX: y"}}});
    ASSERT_FALSE(bad_header);
    EXPECT_EQ(bad_header.error().kind, ErrorKind::invalid_request);
}

TEST_F(Ws, OutgoingQueueIsBoundedAndStoppable) {
    std::promise<void> release;
    auto released = release.get_future().share();
    // While this callback waits, nothing is read from the socket, so its buffers fill, the
    // client's writes stall and its queue backs up.
    WsServer server([released](WsPeer& p) {
        released.wait();  // reads nothing until told
        p.drain();
    });
    auto conn = open(server.ws_base(), {.send_queue_frames = 4});
    ASSERT_TRUE(conn);
    // Large frames exhaust the socket buffers quickly: 200 of them offer 50 MiB against a queue of
    // four frames.
    const std::string big(256 * 1024, 'a');
    int queued = 0;
    bool full = false;
    for (int i = 0; i < 200 && !full; ++i) {
        auto q = (*conn)->try_send(Kind::binary, big);
        if (q == Connection::Queued::full) full = true;
        else ++queued;
        // The pause gives the writer time to move frames to the socket between attempts.
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(full) << "the queue never filled after " << queued << " frames";
    // A sender that waits for room (the peer reads nothing) is released by stop_sending.
    std::atomic<int> sent{0};
    std::promise<Outcome<void>> parked;
    auto parked_result = parked.get_future();
    // The lambda needs a name that outlives the coroutine: its captures live in the lambda object,
    // not in the coroutine frame, so a temporary would leave them dangling.
    auto sender = [&]() -> asio::awaitable<Outcome<void>> {
        for (int i = 0; i < 400; ++i) {
            auto r = co_await (*conn)->send(Kind::binary, big);
            if (!r) co_return r;
            // Incremented on a runtime thread and read by the test thread, hence the atomic.
            ++sent;
        }
        co_return Outcome<void>();
    };
    asio::co_spawn(rt.executor(), sender(), [&parked](std::exception_ptr, Outcome<void> r) { parked.set_value(std::move(r)); });
    // No count can equal -1, so the loop samples at least once. It ends when two readings 300 ms
    // apart agree: with readings 0, 3, 3 it stops after the third.
    int before = -1;
    while (before != sent.load()) {  // until the sender stops making progress
        before = sent.load();
        std::this_thread::sleep_for(300ms);
    }
    // A future that is not ready means the coroutine neither sent all 400 frames nor failed, so it
    // is suspended inside send.
    EXPECT_EQ(parked_result.wait_for(0ms), std::future_status::timeout) << "the sender never had to wait";
    (*conn)->stop_sending();
    ASSERT_EQ(parked_result.wait_for(vortell::test::kEventually), std::future_status::ready);
    auto r = parked_result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::closed);
    EXPECT_EQ((*conn)->try_send(Kind::text, "x"), Connection::Queued::closed);
    // Unblocks the server's callback so it can drain and finish before the server is destroyed.
    release.set_value();
}

TEST_F(Ws, ReceiveRacedByATimerLosesNothing) {
    std::promise<void> go;
    auto go_f = go.get_future().share();
    WsServer server([go_f](WsPeer& p) {
        go_f.wait();
        p.send_text("late");
        p.drain();
    });
    auto conn = open(server.ws_base());
    ASSERT_TRUE(conn);
    // Two nested outcomes: the outer one tells whether the timer won, the inner one is what
    // receive itself produced.
    auto first = run([&]() -> asio::awaitable<runtime::Outcome<Outcome<Message>>> {
        co_return co_await runtime::with_timeout((*conn)->receive(), 50ms);
    });
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, runtime::Errc::timed_out);
    // The text is sent only after the first receive has been cut off, so the second one shows that
    // the cancelled wait left the connection usable and took no message with it.
    go.set_value();
    auto second = receive(*conn);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data, "late");
    // `wait` returns once something happened and consumes nothing.
    (*conn)->try_send(Kind::text, "x");
    run([&]() -> asio::awaitable<int> {
        co_await (*conn)->wait();
        co_return 0;
    });
    (*conn)->cancel();
    // After cancel, receive ends with closed instead of waiting for a peer that sends nothing
    // more.
    auto after = receive(*conn);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, ErrorKind::closed);
}

// Connects under limits spread over the time an opening takes, so the limit lands on every step
// of it, the last answer included: each attempt ends (a connection or a time-out), nothing a
// cancelled opening left behind crashes later, and the server sees every connection closed.
TEST_F(Ws, ConnectsCutByTheirLimitAtEveryStepEndCleanly) {
    WsServer server([](WsPeer& p) { p.drain(); });
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(open(server.ws_base()));
    // Measures one opening to scale the limits below. The floor of 200us keeps them from shrinking
    // to almost nothing on a fast machine.
    const auto one = std::max<std::chrono::steady_clock::duration>(std::chrono::steady_clock::now() - started, 200us);
    constexpr int kAttempts = 300;
    int opened = 0;
    int timed_out = 0;
    for (int i = 0; i < kAttempts; ++i) {
        // Multiplying before dividing keeps the fractions: with one opening at 600us, i = 45 gives
        // 900us, whereas 45 / 30 in integers would be 1 and give 600us. The 300 attempts pass
        // through the 60 limits five times.
        const auto limit = one * (i % 60) / 30;  // from 0 to twice one opening
        auto attempt = run([&]() -> asio::awaitable<runtime::Outcome<Outcome<Conn>>> {
            auto connecting = connect(server.ws_base());
            auto limited = runtime::with_timeout(std::move(connecting), limit);
            co_return co_await std::move(limited);
        });
        // A value here means the opening finished within its limit, and then it must have
        // succeeded; a connect error is not an accepted ending. The connection is released at the
        // end of each round.
        if (attempt) {
            ASSERT_TRUE(*attempt) << attempt->error().message;
            ++opened;
        } else {
            ASSERT_EQ(attempt.error().code, runtime::Errc::timed_out);
            ++timed_out;
        }
    }
    EXPECT_EQ(opened + timed_out, kAttempts);
    // Every upgrade the server answered ends: no opening stayed alive past its attempt.
    EXPECT_TRUE(server.wait_sessions(server.upgrades().size()));
    // The connection after them all works.
    auto last = open(server.ws_base());
    ASSERT_TRUE(last);
    (*last)->try_send(Kind::text, "still here");
    ASSERT_TRUE(flush(*last));
}

// ---- against python3-websockets -------------------------------------------------------------------

TEST_F(Ws, IndependentPeerEchoesPingsAndCloses) {
    PyPeer peer;
    auto conn = open("ws://127.0.0.1:" + std::to_string(peer.port()) + "/echo", {.headers = {{"X-Test", "1"}}});
    ASSERT_TRUE(conn) << conn.error().message;
    // 70000 bytes exceed 65535, the most a 16-bit frame length can express.
    const std::string blob(70000, '\x7f');  // a 64-bit length on the wire
    (*conn)->try_send(Kind::binary, blob);
    (*conn)->try_send(Kind::text, "ping");  // the peer pings us and reports the pong
    (*conn)->try_send(Kind::text, "headers");
    (*conn)->try_send(Kind::text, "close:4321");
    // The four requests were queued without waiting for answers, so the replies are read in the
    // order the requests were sent.
    auto echoed = receive(*conn);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->kind, Kind::binary);
    EXPECT_EQ(echoed->data, blob);
    EXPECT_EQ(receive(*conn)->data, "pong:ok");
    auto headers = receive(*conn);
    ASSERT_TRUE(headers);
    EXPECT_NE(headers->data.find(R"("x-test": "1")"), std::string::npos) << headers->data;
    auto closing = receive(*conn);
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->kind, Kind::close);
    EXPECT_EQ(closing->close_code, 4321);
}

// Each failing row changes one thing from a working setup: the trusted CA, the issuer, the name in
// the certificate, or the address dialled.
TEST_F(Ws, TlsChecksTheCaAndTheHostName) {
    TestCa ca;
    TestCa stranger("Unknown CA");
    auto good = ca.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    auto named_other = ca.issue("other", "DNS:other.example");
    auto by_stranger = stranger.issue("localhost2", "DNS:localhost,IP:127.0.0.1");
    auto dns_only = ca.issue("dnsonly", "DNS:localhost");

    struct Case {
        const char* what;
        const TestCa::Issued* cert;
        // Serves both as the address dialled and as the name the certificate must cover, so it has
        // to resolve to this machine.
        const char* host;
        bool trust_ca;
        bool ok;
    } cases[] = {
        {"right CA, host name", &good, "localhost", true, true},
        {"right CA, IP address", &good, "127.0.0.1", true, true},
        {"CA not trusted (system store only)", &good, "localhost", false, false},
        {"certificate of an unknown CA", &by_stranger, "localhost", true, false},
        {"certificate for another name", &named_other, "localhost", true, false},
        {"IP address not in the certificate", &dns_only, "127.0.0.1", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PyPeer peer(c.cert->cert, c.cert->key);
        test_trust_ca(c.trust_ca ? ca.ca_pem() : std::string());
        auto conn = open(std::string("wss://") + c.host + ":" + std::to_string(peer.port()) + "/echo");
        // Reset before the assertion, because a failing ASSERT leaves the test at once and the
        // trusted CA would carry over to later tests.
        test_trust_ca({});
        ASSERT_EQ(conn.has_value(), c.ok) << (conn ? "" : conn.error().message);
        if (!c.ok) {
            // Failures of the TLS handshake share the kind of an unreachable host, so SCOPED_TRACE
            // and the message tell the rows apart.
            EXPECT_EQ(conn.error().kind, ErrorKind::connect) << conn.error().message;
            continue;
        }
        (*conn)->try_send(Kind::text, "secret");
        // An echo over the encrypted connection shows that it carries data both ways, not merely
        // that the handshake ended.
        auto m = receive(*conn);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->data, "secret");
        (*conn)->close();
    }
}

}  // namespace
}  // namespace vortell::platform::ws
