// The local server as a program on loopback: its routes and answers, the status through start,
// port move, stop and a failing listener, who may reach the application's sockets, and the limits
// on requests and connections.
#include <gtest/gtest.h>

#include <thread>

#include "core/i18n.h"
#include "server/server_support.h"

namespace vortell::server {
namespace {

using namespace std::chrono_literals;
using testing::get_request;
using testing::RawClient;
using testing::raw_request;
using testing::ServerFixture;
using testing::upgrade_request;
namespace asio = boost::asio;

using testing::host_of;

// Holds the interface language at English for as long as the object lives. Tests declare it before
// the fixture, so it is destroyed after it and the server still reads English while it shuts down.
// Tests that leave it out read the process-wide language, which is Romanian here.
struct EnglishUi {
    i18n::ScopedLanguage lang{i18n::UiLanguage::en};
};

TEST(LocalServerRoutes, HealthNotFoundWrongMethodAndLateRoutes) {
    ServerFixture f;
    // Port 0 lets the operating system pick a free port, so tests do not collide with each other
    // or with a running program. The number really bound is read back through port().
    f.server->start(0);
    ASSERT_TRUE(f.server->status().running);
    const std::uint16_t port = f.port();
    ASSERT_NE(port, 0);

    auto health = raw_request(port, get_request("/health", host_of(port), std::nullopt));
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.header("content-type"), "application/json");
    EXPECT_EQ(health.body, R"({"app":"Vortell","ok":true,"version":"1.0.0"})");

    // A known path with the wrong method gives 405, while a path with no route gives 404 below.
    // Content-Length 0 makes the POST complete, so the answer is about the method and not about a
    // missing body.
    auto post = raw_request(port, "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post.status, 405u);
    EXPECT_EQ(post.body, "");
    auto unknown = raw_request(port, get_request("/nothing/here", host_of(port), std::nullopt));
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, "");
    // The health probe answers whatever the Host: the tunnel's carriers reach the port by name.
    EXPECT_EQ(raw_request(port, get_request("/health", "calls.example.org", std::nullopt)).status, 200u);

    // A carrier's webhook mounted while serving is answered at once, and cannot be mounted twice.
    Route hook{"POST", "/twilio/status", Access::any,
               [](HttpRequest r) -> asio::awaitable<HttpReply> { co_return HttpReply::text(200, "got " + r.body); }};
    // Routes can be added while the server is already listening. The same object is then offered
    // again: method and path match a mounted route, so the second call must return conflict and
    // leave the first handler in place, as the POST below shows.
    ASSERT_TRUE(f.server->add_route(hook));
    EXPECT_EQ(f.server->add_route(hook).error().code, ErrorCode::conflict);
    // Content-Length 5 is the exact length of "hello". The handler puts the body into its answer,
    // so "got hello" proves that the whole body reached it.
    auto posted = raw_request(port, "POST /twilio/status HTTP/1.1\r\nHost: a.example\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(posted.status, 200u);
    EXPECT_EQ(posted.body, "got hello");

    // Keep-alive: two requests on one connection.
    RawClient c(port);
    // The first answer is read before the second request is sent, so this checks reuse of the
    // connection and not pipelining. Had the server closed after the first answer, the second send
    // or its answer would fail.
    ASSERT_TRUE(c.send(get_request("/health", host_of(port), std::nullopt)));
    EXPECT_EQ(c.answer().status, 200u);
    ASSERT_TRUE(c.send(get_request("/nothing", host_of(port), std::nullopt)));
    EXPECT_EQ(c.answer().status, 404u);
}

TEST(LocalServerStatus, StillStartingThenRunningThenStoppedWithItsPort) {
    EnglishUi en;
    ServerFixture f;
    // The configured port is what the status shows before any start. It is never bound here,
    // because start is given 0 further down, so the test does not depend on 8787 being free.
    f.configured = 8787;
    const ServerStatus before = f.server->status();
    EXPECT_FALSE(before.running);
    EXPECT_EQ(before.port, 8787);
    EXPECT_EQ(before.local_url, "http://127.0.0.1:8787");
    EXPECT_EQ(before.error, "The local server is still starting.");
    // Comparing the whole text pins the field names and their order, which a field by field check
    // would miss.
    EXPECT_EQ(json::to_text(before),
              R"({"running":false,"port":8787,"local_url":"http://127.0.0.1:8787","error":"The local server is still starting."})");

    f.server->start(0);
    // The status event is waited for before events().at(0) is read, since it may arrive after
    // start has returned.
    ASSERT_TRUE(f.wait_events(1));
    const ServerStatus running = f.server->status();
    EXPECT_TRUE(running.running);
    EXPECT_EQ(running.local_url, "http://127.0.0.1:" + std::to_string(running.port));
    EXPECT_EQ(running.error, std::nullopt);
    // The event must carry the same status that a caller gets by asking. Comparing both as JSON
    // covers every serialized field at once.
    EXPECT_EQ(json::to_text(f.events().at(0)), json::to_text(running));

    f.server->stop();
    const ServerStatus stopped = f.server->status();
    EXPECT_FALSE(stopped.running);
    // After a stop the status keeps the port that was really served, not the configured 8787 that
    // it showed before the start.
    EXPECT_EQ(stopped.port, running.port);
    EXPECT_EQ(stopped.local_url, running.local_url);
    EXPECT_EQ(f.events().size(), 1u) << "stop emits nothing";
    EXPECT_FALSE(RawClient(running.port).connected()) << "the port is released when stop returns";
}

TEST(LocalServerStatus, PortHeldByAnotherProgramIsReportedOnce) {
    EnglishUi en;
    ServerFixture holder;
    // A second server in the same process plays the other program. It stays alive to the end of
    // the test, so its port remains taken while f tries to bind it.
    holder.server->start(0);
    const std::uint16_t taken = holder.port();

    ServerFixture f;
    // A bind that fails is not thrown at the caller: start returns, one event is sent and the
    // reason is found in the status.
    f.server->start(taken);
    ASSERT_TRUE(f.wait_events(1));
    const ServerStatus s = f.server->status();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.port, taken);
    EXPECT_EQ(s.error, "Port " + std::to_string(taken) +
                           " is in use by another app. Choose another port in Settings → Webhooks & API.");
    // wait_events(1) is satisfied by the first event, so a duplicate could still be on its way.
    // The short wait gives it time to show up before the events are counted.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.events().size(), 1u);
    EXPECT_EQ(json::to_text(f.events().at(0)), json::to_text(s));
}

// The reason is kept as what happened: after a switch of the interface language the same status
// reads in the new language (a stored sentence would stay in the old one).
TEST(LocalServerStatus, TheReasonFollowsTheLanguageItIsReadIn) {
    ServerFixture holder;
    holder.server->start(0);
    const std::uint16_t taken = holder.port();
    ServerFixture f;
    {
        i18n::ScopedLanguage ro{i18n::UiLanguage::ro};
        // The failure happens while Romanian is active. The two blocks below read the same status
        // in English and Spanish without another start, so a sentence stored at this moment would
        // fail there.
        f.server->start(taken);
        ASSERT_TRUE(f.wait_events(1));
        EXPECT_EQ(f.server->status().error, "Portul " + std::to_string(taken) +
                                                " este ocupat de altă aplicație. Alege alt port în Setări → Webhooks și API.");
    }
    {
        i18n::ScopedLanguage en{i18n::UiLanguage::en};
        EXPECT_EQ(f.server->status().error, "Port " + std::to_string(taken) +
                                                " is in use by another app. Choose another port in Settings → Webhooks & API.");
    }
    {
        i18n::ScopedLanguage es{i18n::UiLanguage::es};
        EXPECT_EQ(f.server->status().error, "El puerto " + std::to_string(taken) +
                                                " está ocupado por otra app. Elige otro puerto en Ajustes → Webhooks y API.");
    }

    // A listener that fails later: the operating system's text is kept, the sentence around it
    // follows the language.
    ServerFixture g;
    g.server->start(0);
    ASSERT_TRUE(g.wait_events(1));
    // Makes the listener fail after it has served normally, which is a different path from a port
    // that cannot be bound. The first event was the start, the second reports the failure.
    g.server->test_break_listener();
    ASSERT_TRUE(g.wait_events(2));
    std::string ro_text, en_text;
    {
        i18n::ScopedLanguage ro{i18n::UiLanguage::ro};
        ro_text = g.server->status().error.value_or("");
    }
    {
        i18n::ScopedLanguage en{i18n::UiLanguage::en};
        en_text = g.server->status().error.value_or("");
    }
    // Both prefixes are asserted before substr is used: on a string shorter than the prefix, as
    // after value_or fell back, substr would throw instead of giving a readable failure.
    ASSERT_TRUE(ro_text.starts_with("Serverul local s-a oprit: ")) << ro_text;
    ASSERT_TRUE(en_text.starts_with("The local server stopped: ")) << en_text;
    // With the translated prefix cut off, the rest must be identical in both languages, because it
    // is the system's own text and not part of the translation.
    EXPECT_EQ(ro_text.substr(std::string_view("Serverul local s-a oprit: ").size()),
              en_text.substr(std::string_view("The local server stopped: ").size()));
}

TEST(LocalServerStatus, PortChangeReleasesTheOldPortAndReportsTheNew) {
    LocalServerOptions o;
    // The pause belongs to a port change. It is set to a known value here so that the elapsed time
    // can be compared with it below.
    o.port_change_pause = 200ms;
    ServerFixture f(o);
    f.server->start(0);
    const std::uint16_t old_port = f.port();
    // A free port for the move: bind one, note it, let it go.
    std::uint16_t new_port = 0;
    {
        // The probe's fixture ends with this block and gives its port back. The server under test
        // still holds old_port meanwhile, so the probe cannot be handed the same number.
        ServerFixture probe;
        probe.server->start(0);
        new_port = probe.port();
    }
    ASSERT_NE(new_port, old_port);

    const auto began = std::chrono::steady_clock::now();
    // The change is a coroutine, so it is driven to its end by run. When run returns the move is
    // over, which makes the elapsed time below cover the whole pause.
    f.run([&]() -> asio::awaitable<bool> {
        co_await f.server->on_settings_changed(new_port);
        co_return true;
    });
    // Only the lower bound is checked. An upper bound would make the test depend on how busy the
    // machine is.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    // The first event comes from the start and the second from the move, so back() is the status
    // on the new port.
    ASSERT_TRUE(f.wait_events(2));
    EXPECT_TRUE(f.events().back().running);
    EXPECT_EQ(f.events().back().port, new_port);
    // Both halves of the move are checked: the old port no longer accepts connections, and the new
    // one really answers instead of only being reported.
    EXPECT_FALSE(RawClient(old_port).connected());
    EXPECT_EQ(raw_request(new_port, get_request("/health", host_of(new_port), std::nullopt)).status, 200u);
}

TEST(LocalServerStatus, ServingErrorAfterStartIsReportedAsNotRunning) {
    ServerFixture f;
    f.server->start(0);
    ASSERT_TRUE(f.wait_events(1));
    // Noted while the server still runs, to compare with the status after the failure and to try
    // the same port again.
    const std::uint16_t port = f.port();
    f.server->test_break_listener();
    ASSERT_TRUE(f.wait_events(2));
    const ServerStatus s = f.server->status();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.port, port);
    ASSERT_TRUE(s.error);
    // Reported from a runtime thread, in the process-wide UI language (Romanian here).
    EXPECT_TRUE(s.error->starts_with("Serverul local s-a oprit: ")) << *s.error;
    // No HTTP answer carries status 0, so this expects no answer at all: the server must not keep
    // serving while it reports that it is not running.
    EXPECT_EQ(raw_request(port, get_request("/health", host_of(port), std::nullopt)).status, 0u);
    EXPECT_EQ(json::to_text(f.events().back()), json::to_text(s));
}

// Exercises the access helpers as plain functions, without a server, so each rule can be tried
// with values that are awkward to produce over a real connection.
TEST(LocalServerAccess, PureChecks) {
    struct HostCase {
        std::string host;
        std::uint16_t port;
        bool ok;
    };
    for (const HostCase& c : std::vector<HostCase>{{"127.0.0.1:8787", 8787, true},
                                                   {"localhost:8787", 8787, true},
                                                   {"LOCALHOST:8787", 8787, true},
                                                   {"[::1]:8787", 8787, true},
                                                   {"127.0.0.1", 80, true},
                                                   {"127.0.0.1", 8787, false},
                                                   {"127.0.0.1:8788", 8787, false},
                                                   {"evil.example:8787", 8787, false},
                                                   {"127.0.0.1.evil.example:8787", 8787, false},
                                                   {"", 8787, false}}) {
        EXPECT_EQ(loopback_host(c.host, c.port), c.ok) << c.host << " on " << c.port;
    }
    // An origin must equal an entry of the list exactly, port included: 4100 is allowed and 4101
    // is not. The text "null", which browsers send for pages without a usable origin, and a
    // missing header are both refused.
    const std::vector<std::string> allowed{"vortell://app", "http://127.0.0.1:4100"};
    EXPECT_TRUE(page_origin_allowed("vortell://app", allowed));
    EXPECT_TRUE(page_origin_allowed("http://127.0.0.1:4100", allowed));
    EXPECT_FALSE(page_origin_allowed("http://127.0.0.1:4101", allowed));
    EXPECT_FALSE(page_origin_allowed("https://evil.example", allowed));
    EXPECT_FALSE(page_origin_allowed("null", allowed));
    EXPECT_FALSE(page_origin_allowed(std::nullopt, allowed));
    EXPECT_EQ(origin_of("http://127.0.0.1:4100/?token=ab"), "http://127.0.0.1:4100");
    EXPECT_EQ(origin_of("vortell://app/index.html"), "vortell://app");
    EXPECT_EQ(origin_of("no scheme"), "");
}

// Who may open the application's sockets: only its own page, on this computer, not through a
// proxy. Every refusal leaves the one-time token usable.
TEST(LocalServerAccess, ForeignHostOriginOrProxyIsRefusedWithoutSpendingTheToken) {
    ServerFixture f;
    f.server->start(0);
    const std::uint16_t port = f.port();
    const std::string host = host_of(port);
    // One token serves all twelve refused requests and then the accepted one. If a single refusal
    // spent it, the checks after the loop would fail.
    f.voice->add("tok-1", "CALL0001");
    struct Case {
        const char* what;
        std::string host;
        std::optional<std::string> origin;
        std::string extra;
    };
    // Each row departs in one respect from the request accepted at the end: its Host, its Origin
    // or one added proxy header. The rebinding row has the right port under a foreign name, which
    // is what a browser sends when that name resolves to loopback.
    const std::vector<Case> refused{
        {"foreign host", "calls.example.org", std::string(testing::kAppOrigin), ""},
        {"rebinding name", "attacker.example:" + std::to_string(port), std::string(testing::kAppOrigin), ""},
        {"foreign origin", host, std::string("https://evil.example"), ""},
        {"no origin", host, std::nullopt, ""},
        {"forwarded by the tunnel", host, std::string(testing::kAppOrigin), "CF-Connecting-IP: 203.0.113.9\r\n"},
        {"x-forwarded-for", host, std::string(testing::kAppOrigin), "X-Forwarded-For: 203.0.113.9\r\n"},
    };
    for (const Case& c : refused) {
        // The token is registered only with the voice side, so the monitor path would answer 401
        // if it looked the token up. Getting 403 there shows that the access check comes first.
        for (const char* path : {"/local/voice?token=tok-1", "/local/monitor?token=tok-1"}) {
            auto a = raw_request(port, upgrade_request(path, c.host, c.origin, c.extra));
            EXPECT_EQ(a.status, 403u) << c.what << " " << path;
        }
    }
    EXPECT_TRUE(f.voice->pending("tok-1"));
    // The application's own page gets through with the same token.
    auto ok = raw_request(port, upgrade_request("/local/voice?token=tok-1", host, std::string(testing::kAppOrigin)));
    // 101 means that the switch to WebSocket was accepted, and this is the step that spends the
    // token.
    EXPECT_EQ(ok.status, 101u);
    EXPECT_FALSE(f.voice->pending("tok-1"));
}

TEST(LocalServerAccess, TestTransportPageIsAllowedOnlyWhenConfigured) {
    // The second argument is the list of page origins the server accepts: the application's own
    // and a test page on port 4100.
    ServerFixture f({}, {std::string(testing::kAppOrigin), "http://127.0.0.1:4100"});
    f.server->start(0);
    f.voice->add("tok-a", "CALL000A");
    auto page = f.open_socket("/local/voice?token=tok-a", "http://127.0.0.1:4100");
    ASSERT_TRUE(page) << page.error().message;
    f.voice->add("tok-b", "CALL000B");
    // The token is fresh and valid and the origin differs from the allowed one only in its port,
    // so the 403 can come only from the origin check.
    auto other = f.open_socket("/local/voice?token=tok-b", "http://127.0.0.1:4101");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().status, 403);
}

TEST(LocalServerLimits, RequestsBeyondTheirBoundsAreRefused) {
    LocalServerOptions o;
    // Small bounds let short requests cross them. Body and header have separate limits and
    // separate answers, 413 and 431.
    o.limits.max_body_bytes = 1024;
    o.limits.max_header_bytes = 2048;
    ServerFixture f(o);
    Route echo{"POST", "/echo", Access::any,
               [](HttpRequest r) -> asio::awaitable<HttpReply> { co_return HttpReply::text(200, r.body); }};
    ASSERT_TRUE(f.server->add_route(echo));
    f.server->start(0);
    const std::uint16_t port = f.port();

    // Exactly 1024 bytes must pass, so the bound is inclusive. The next request declares and sends
    // 1025, one byte more, and is refused.
    const std::string fits(1024, 'a');
    auto ok = raw_request(port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + fits);
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body.size(), 1024u);
    auto big = raw_request(port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n" + fits + "a");
    EXPECT_EQ(big.status, 413u);
    // A chunked body announces no total length, so the bound has to be applied while reading. The
    // chunk size is hexadecimal: 800 is 2048 bytes, twice the allowed body.
    auto chunked = raw_request(port, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     "800\r\n" + std::string(2048, 'b') + "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 413u);
    // The filler alone is 4096 bytes against a header bound of 2048. The path is valid and there
    // is no body, so 431 can come only from the header's size.
    auto head = raw_request(port, "GET /health HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(4096, 'c') + "\r\n\r\n");
    EXPECT_EQ(head.status, 431u);
    auto garbage = raw_request(port, "NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(garbage.status, 400u);
}

TEST(LocalServerLimits, SilentClientsAreCutAfterTheRequestTime) {
    LocalServerOptions o;
    o.limits.request_timeout = 300ms;
    o.limits.max_connections = 3;
    ServerFixture f(o);
    f.server->start(0);
    const std::uint16_t port = f.port();

    // A client that never finishes its request is cut after the request time.
    RawClient slow(port);
    // The text stops after the Host line, without the empty line that ends a header, so the server
    // goes on waiting until the 300 ms run out.
    ASSERT_TRUE(slow.send("GET /health HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(slow.wait_closed());
}

// At the limit, the oldest connection that has not sent its whole request header makes room;
// only when every open connection is busy is the new one closed.
TEST(LocalServerLimits, AtTheBoundTheOldestIdleConnectionMakesRoom) {
    // The request time is long here: on a loaded machine the held connections stay silent for
    // a while before their request, and must not be cut for that.
    LocalServerOptions o;
    o.limits.request_timeout = 30s;
    o.limits.max_connections = 3;
    ServerFixture f(o);
    f.server->start(0);
    const std::uint16_t port = f.port();

    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawClient>(port));
        // Each connection is counted by the server before the next one is opened. This fixes their
        // age order, with held[0] the oldest, and makes sure the bound of three is really reached
        // before the newcomer arrives.
        ASSERT_TRUE(testing::eventually([&] { return f.server->open_connections() == held.size(); }));
    }
    // Half a header counts as idle too.
    ASSERT_TRUE(held[1]->send("GET /health HTTP/1.1\r\nHost: x\r\n"));
    // This is the fourth connection with a bound of three. held[0] and held[1] are both idle, and
    // held[0] is closed because it is older.
    auto fresh = raw_request(port, get_request("/health", host_of(port), std::nullopt));
    EXPECT_EQ(fresh.status, 200u);
    EXPECT_TRUE(held[0]->wait_closed());
    // The youngest idle connection was left alone and can still send its first request, so making
    // room did not clear out all the idle ones.
    ASSERT_TRUE(held[2]->send(get_request("/health", host_of(port), std::nullopt)));
    EXPECT_EQ(held[2]->answer().status, 200u);
    // The held connections have to be gone on the server's side as well. One still counted would
    // take a place from the three sockets opened next.
    held.clear();
    ASSERT_TRUE(testing::eventually([&] { return f.server->open_connections() == 0; }));

    // Busy connections (open sockets) are never closed for a newcomer.
    f.voice->add("tok-1", "CALL0001");
    f.voice->add("tok-2", "CALL0002");
    f.voice->add("tok-3", "CALL0003");
    // Keeps a reference to each open socket. Without it the connections could end early and the
    // server would no longer be full.
    std::vector<std::shared_ptr<platform::ws::Connection>> sockets;
    for (const char* token : {"tok-1", "tok-2", "tok-3"}) {
        auto s = f.open_socket(std::string("/local/voice?token=") + token);
        ASSERT_TRUE(s) << s.error().message;
        sockets.push_back(*s);
    }
    // This client connects and sends nothing. With three busy connections there is none to close
    // in its favour, so it is the newcomer that is cut, and all three sockets stay open.
    RawClient extra(port);
    EXPECT_TRUE(extra.wait_closed());
    EXPECT_EQ(f.server->open_sockets(), 3u);
    for (auto& s : sockets) s->close(1000);
}

// Two Host or two Origin headers: the checks would judge the request by one of them.
TEST(LocalServerAccess, RepeatedHostOrOriginIsABadRequest) {
    ServerFixture f;
    f.server->start(0);
    const std::uint16_t port = f.port();
    f.voice->add("tok-1", "CALL0001");
    const std::string host = host_of(port);
    const std::string app(testing::kAppOrigin);
    struct Case {
        const char* what;
        // The last argument of each helper adds a raw header line to a request that already has
        // one. /health accepts any Host, yet the repetition is refused there too. The socket cases
        // repeat the very same value, so even two equal headers count as an error.
        std::string request;
    } cases[] = {
        {"two hosts", get_request("/health", host, std::nullopt, "Host: evil.example\r\n")},
        {"two origins", get_request("/health", host, app, "Origin: https://evil.example\r\n")},
        {"two hosts on the voice socket",
         upgrade_request("/local/voice?token=tok-1", host, app, "Host: " + host + "\r\n")},
        {"two origins on the voice socket", upgrade_request("/local/voice?token=tok-1", host, app, "Origin: " + app + "\r\n")},
    };
    for (const auto& c : cases) EXPECT_EQ(raw_request(port, c.request).status, 400u) << c.what;
    // The refusals on the voice path came before the token was looked at. The request after this
    // has each header once and gets 200, which ties the 400 answers to the repetition.
    EXPECT_TRUE(f.voice->pending("tok-1"));
    EXPECT_EQ(raw_request(port, get_request("/health", host, app)).status, 200u);
}

// The last socket slots are the application's own: strangers reaching a public socket route
// cannot take the voice test's or the monitor's.
TEST(LocalServerLimits, TheLastSocketSlotsAreKeptForTheApplicationsPage) {
    LocalServerOptions o;
    // Of three slots two are reserved, which leaves 3 - 2 = 1 for routes open to anyone.
    o.limits.max_sockets = 3;
    o.limits.reserved_local_sockets = 2;
    ServerFixture f(o);
    ASSERT_TRUE(f.server->add_route({"GET", "/open", Access::any, [](HttpRequest) -> asio::awaitable<HttpReply> {
                                         co_return HttpReply::upgrade(
                                             [](std::shared_ptr<platform::ws::Connection> c) -> asio::awaitable<void> {
                                                 // The loop keeps the socket open, and its slot
                                                 // taken, until the peer closes or receiving fails.
                                                 // If the handler returned at once, the counts below
                                                 // would not hold.
                                                 for (;;) {
                                                     auto m = co_await c->receive();
                                                     if (!m || m->kind == platform::ws::Kind::close) co_return;
                                                 }
                                             });
                                     }}));
    f.server->start(0);
    auto stranger = f.open_socket("/open", "");
    ASSERT_TRUE(stranger) << stranger.error().message;
    // Only one of three slots is in use, but the remaining two are reserved, so a second public
    // socket is refused.
    auto second = f.open_socket("/open", "");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().status, 503);
    f.voice->add("tok-1", "CALL0001");
    f.voice->add("tok-2", "CALL0002");
    f.voice->add("tok-3", "CALL0003");
    auto a = f.open_socket("/local/voice?token=tok-1");
    auto b = f.open_socket("/local/voice?token=tok-2");
    ASSERT_TRUE(a && b);
    // Now 1 public and 2 local sockets fill all three slots. The reservation does not raise the
    // total, so the application's own page is refused as well.
    auto c = f.open_socket("/local/voice?token=tok-3");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().status, 503);
    (*stranger)->close(1000);
    (*a)->close(1000);
    (*b)->close(1000);
}

TEST(LocalServerLimits, SocketsBeyondTheBoundGet503BeforeTheTokenIsLookedAt) {
    LocalServerOptions o;
    o.limits.max_sockets = 1;
    ServerFixture f(o);
    f.server->start(0);
    f.voice->add("tok-1", "CALL0001");
    f.voice->add("tok-2", "CALL0002");
    auto first = f.open_socket("/local/voice?token=tok-1");
    ASSERT_TRUE(first) << first.error().message;
    // The token is valid, so 503 comes from the full slot. That it is still pending afterwards
    // shows that the bound is checked before the token.
    auto second = f.open_socket("/local/voice?token=tok-2");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().status, 503);
    EXPECT_TRUE(f.voice->pending("tok-2"));
    // Once the first socket is gone its slot is free again.
    (*first)->close(1000);
    // Drops the test's own reference after the close. The server notices the end in its own time,
    // so its count is waited for before the slot is tried again.
    first->reset();
    ASSERT_TRUE(testing::eventually([&] { return f.server->open_sockets() == 0; }));
    // The token refused with 503 earlier now opens a socket, so the page can simply retry with it.
    auto again = f.open_socket("/local/voice?token=tok-2");
    EXPECT_TRUE(again) << (again ? "" : again.error().message);
}

}  // namespace
}  // namespace vortell::server
