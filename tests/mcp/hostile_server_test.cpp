// What a hostile tool server can make the application hold, driven through the real manager and
// client against small misbehaving servers (hostile_stdio_server.py, hostile_http_server.py): a
// flood of notices, of unreadable lines or of answers nobody asked for is stopped and reported at
// the first message past its bound within the application's window (5 s), before the handshake
// as after it, holding little and logging little, and a stopped local server is reaped at once;
// as many spread over more than a window are no flood; an answer that cannot be read (broken,
// oversized, nested too deep) fails its request at once, before its time limit (set long here);
// requests are still answered while a server floods, and a shutdown meanwhile ends without
// waiting for it. An answer to an id nobody waits for, of whatever kind, is only counted; the
// size cap is the message's own size on every transport; a server that exits is noticed when it
// exits, whoever it left holding its pipes.
//
// No bound here is a time the machine could stretch: a flood is told by the messages the session
// took before it stopped it, a failure by its kind and by its coming before the limit that would
// otherwise have ended the request.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "mcp/client.h"
#include "mcp/manager.h"
#include "mcp/peers_support.h"
#include "mcp_support.h"
#include "platform/runtime/runtime.h"

namespace vortell::mcp::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kInvalid = "The tool server sent an answer that isn't valid.";
const std::string kTooLarge = "The tool server sent an answer larger than the 8 MiB allowed.";
const std::string kFlooded = "The tool server sent too many messages and was stopped.";
// Long enough that a failure that waited for it is told from one that came at once.
constexpr auto kLimit = 40s;
// A tool call's own limit here.
constexpr std::uint32_t kCallLimitMs = 60'000;

class HostileServers : public StoreFixture {
protected:
    HostileServers() {
        i18n::set_app_lang(i18n::UiLanguage::en);
        rt.start();
        options.executor = rt.executor();
        options.blocking = &rt.blocking_pool();
        options.confirmed_file = dir.path() / "config" / "confirmed-commands";
        options.stdio_connect_limit = kLimit;
        options.remote_connect_limit = kLimit;
        make_manager();
    }
    ~HostileServers() override {
        run(manager->shutdown());
        manager.reset();
        rt.stop();
        rt.join();
        i18n::set_app_lang(i18n::UiLanguage::ro);
    }

    void make_manager() {
        if (manager) run(manager->shutdown());
        manager = McpManager::create(db, vault, options);
        manager->set_emitter([this](const McpStatusEvent&) { changed.notify_all(); });
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        auto f = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
        if (f.wait_for(120s) != std::future_status::ready) throw std::runtime_error("timed out");
        return f.get();
    }

    std::string store(McpServerConfig c) {
        const std::string id = "h-" + std::to_string(++n);
        c = MCP_OK(store::normalize(std::move(c)));
        MCP_OK(store::persist_secrets(vault, id, nullptr, c));
        MCP_OK(store::insert(*db, id, c));
        if (c.transport == McpTransport::stdio) MCP_OK(manager->confirmed().add(c));
        return id;
    }
    // A stored local server; it writes its process id to `pid_file(id)`, and the process it may
    // leave behind writes its own beside it.
    std::string stdio(const std::string& mode, std::uint32_t timeout_ms = 20000) {
        McpServerConfig c;
        c.name = "Hostile " + mode;
        c.transport = McpTransport::stdio;
        c.command = "/usr/bin/python3";
        c.args = {(kServers / "hostile_stdio_server.py").string(), mode};
        c.env = {{"PID_FILE", (dir.path() / ("pid-" + std::to_string(n + 1))).string(), false},
                 {"CHILD_PID_FILE", (dir.path() / ("child-pid-" + std::to_string(n + 1))).string(), false}};
        c.timeout_ms = timeout_ms;
        return store(std::move(c));
    }
    // The process id the local server `id` wrote (`what` "pid" or "child-pid"); 0 without one.
    pid_t written_pid(const std::string& id, const std::string& what = "pid") {
        std::ifstream f(dir.path() / (what + "-" + id.substr(id.find('-') + 1)));
        pid_t pid = 0;
        return f >> pid && pid > 0 ? pid : 0;
    }
    static bool gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }
    // Whether the local server `id` started was reaped: no process, not even a zombie, is left.
    bool reaped(const std::string& id) { return gone(written_pid(id)); }
    std::string remote(const std::string& url, McpTransport transport = McpTransport::http) {
        McpServerConfig c;
        c.name = "Hostile HTTP";
        c.transport = transport;
        c.url = url;
        return store(std::move(c));
    }

    // The connection, and how long the attempt took.
    struct Timed {
        Result<rpc::Peer> peer;
        std::chrono::steady_clock::duration took;
    };
    Timed connect(const std::string& id) {
        const auto began = std::chrono::steady_clock::now();
        auto peer = run(manager->connected(id, true));
        return Timed{std::move(peer), std::chrono::steady_clock::now() - began};
    }
    // What the session had taken when it judged the server flooding, as its one line says: the
    // server's own messages, the unreadable ones, and their weight [KiB] within the window.
    struct Flood {
        std::size_t own = 0, unreadable = 0, kib = 0;
    };
    static std::optional<Flood> flood_line(const log::TestCapture& logs) {
        static const std::regex re(R"(\((\d+) ale sale, (\d+) ilizibile, (\d+) KiB în mai puțin de 5 s\); este oprit)");
        for (const auto& line : logs.lines()) {
            std::smatch m;
            if (std::regex_search(line, m, re)) {
                return Flood{std::stoul(m[1]), std::stoul(m[2]), std::stoul(m[3])};
            }
        }
        return std::nullopt;
    }

    // Waits (at most 60 s) until `done` holds, looking again at every status event and every 50 ms.
    bool until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::unique_lock lock(mu);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            changed.wait_for(lock, 50ms);
        }
        return true;
    }

    // What the flood may have made the session hold at most: its backlog and one message.
    std::size_t held_bound() const { return options.limits.max_backlog_bytes + options.limits.max_message_bytes; }

    runtime::Runtime rt{runtime::RuntimeOptions{2, 2, {}}};
    ManagerOptions options;
    std::shared_ptr<McpManager> manager;
    std::mutex mu;
    std::condition_variable changed;
    int n = 0;
};

// The id of an answer is read from its beginning alone, whatever comes before or after it.
TEST(TopLevelId, IsReadWithoutParsingTheRest) {
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const struct {
        std::string text;
        std::optional<std::int64_t> id;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"result":{)", 7},
        {R"(  { "id" : -3 , "x": 1})", -3},
        {R"({"result":)" + deep + R"(,"id":12})", 12},                 // deep nesting before it
        {R"({"a":"a \"id\": 5 \\","id":6})", 6},                        // an "id" inside a string
        {R"({"a":{"id":1},"id":2})", 2},                                // a nested "id" is not it
        {R"({"jsonrpc":"2.0","result":{"x":)" + deep.substr(0, 5000), std::nullopt},  // cut before it
        {R"({"id":1.5})", std::nullopt},
        {R"({"id":"7"})", std::nullopt},
        {R"({"id":null})", std::nullopt},
        {R"([{"id":1}])", std::nullopt},
        {"hello", std::nullopt},
        {"", std::nullopt},
        {R"({"id":99999999999999999999})", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rpc::top_level_id(c.text), c.id) << c.text.substr(0, 80);
    }
}

// A flood of notices, of lines that are not JSON or of answers nobody asked for, within the
// application's window: the handshake fails at the first message past the bound (the 5,001st of
// the server's own, or the 501st unreadable one), the status says why, the child is gone, and the
// log holds a handful of lines, not one per line sent.
TEST_F(HostileServers, AFloodIsStoppedAtOnceHoldingAndLoggingLittle) {
    ASSERT_EQ(options.limits.window, 5s);
    const struct {
        std::string mode;
        std::string counted;  // the log line that counts what was dropped: at most once
        bool unreadable;      // what the flood is counted by: unreadable lines, or the server's own
    } cases[] = {{"notice-flood", "sunt ignorate", false},
                 {"noise-flood", "mesaj de la server ignorat", true},
                 {"stray-flood", "sunt ignorate", false},
                 {"stray-text-flood", "sunt ignorate", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        log::TestCapture logs("mcp", 1'000'000);
        const std::string id = stdio(c.mode);
        const auto [peer, took] = connect(id);
        ASSERT_FALSE(peer);
        const auto flood = flood_line(logs);
        ASSERT_TRUE(flood) << "no line judges the server flooding";
        if (c.unreadable) {
            EXPECT_EQ(flood->unreadable, 501u);
        } else {
            EXPECT_EQ(flood->own, 5'001u);
        }
        EXPECT_EQ(peer.error().code, ErrorCode::provider);
        EXPECT_TRUE(peer.error().message.starts_with(
            "The process “/usr/bin/python3” sent too many messages and was stopped."))
            << peer.error().message;
        EXPECT_LE(rpc::Backlog::test_peak(), held_bound());
        const auto st = manager->status(id);
        EXPECT_EQ(st.state, McpConnState::error);
        EXPECT_EQ(st.error.value_or(i18n::Phrase()).str(), peer.error().message);
        EXPECT_EQ(logs.count("este oprit"), 1u);
        EXPECT_LE(logs.count(c.counted), 1u);
        EXPECT_LT(logs.lines().size(), 10u);
        EXPECT_TRUE(reaped(id));
    }
}

// Few messages, but large ones (32 KiB each, past a weight lowered to 256 KiB, which a starved
// machine still reads within the window): the flood is told by what they weigh together, at the
// first message past the weight.
TEST_F(HostileServers, AFloodOfLargeMessagesIsStoppedByItsWeight) {
    options.limits.flood_bytes = 256 * 1024;
    make_manager();
    log::TestCapture logs("mcp");
    const std::string id = stdio("big-flood");
    const auto [peer, took] = connect(id);
    ASSERT_FALSE(peer);
    const auto flood = flood_line(logs);
    ASSERT_TRUE(flood) << "no line judges the server flooding";
    EXPECT_GE(flood->kib, options.limits.flood_bytes / 1024);
    EXPECT_LE(flood->kib, options.limits.flood_bytes / 1024 + 32 + 1);  // one message more at most
    EXPECT_TRUE(peer.error().message.starts_with("The process “/usr/bin/python3” sent too many messages and was stopped."))
        << peer.error().message;
    EXPECT_EQ(logs.count("este oprit"), 1u);
    EXPECT_LE(rpc::Backlog::test_peak(), held_bound());
    EXPECT_TRUE(reaped(id));
}

TEST_F(HostileServers, AnAnswerThatCannotBeReadFailsTheHandshakeAtOnce) {
    const struct {
        std::string mode;
        std::string message;
    } cases[] = {{"garbage", kInvalid}, {"garbage-no-id", kInvalid}, {"oversized", kTooLarge}, {"deep", kInvalid}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto [peer, took] = connect(stdio(c.mode));
        ASSERT_FALSE(peer);
        EXPECT_LT(took, kLimit) << "the failure waited for the handshake's limit";
        EXPECT_EQ(peer.error().code, ErrorCode::provider);
        EXPECT_TRUE(peer.error().message.starts_with(c.message)) << peer.error().message;
    }
    EXPECT_LE(rpc::Backlog::test_peak(), held_bound());
}

TEST_F(HostileServers, APlainTextBannerIsOnlyCountedAndTheServerServes) {
    log::TestCapture logs("mcp");
    const std::string id = stdio("banner");
    auto listed = run(manager->refresh(id, true));
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, "echo");
    EXPECT_EQ(logs.count("mesaj de la server ignorat"), 1u);
}

// A child that floods its standard error is read at its own pace, and its last words are quoted.
TEST_F(HostileServers, TheLastWordsOfAChildThatFloodsItsStandardErrorAreQuoted) {
    const auto [peer, took] = connect(stdio("stderr-exit"));
    ASSERT_FALSE(peer);
    EXPECT_EQ(peer.error().message,
              "The process “/usr/bin/python3” stopped before connecting. Process output: line 149995 | line 149996 | "
              "line 149997 | line 149998 | line 149999 | last words");
}

// Members a server may leave out (its version, an error's message) are read as absent.
TEST_F(HostileServers, AServerThatLeavesOutOptionalMembersIsServed) {
    const std::string id = stdio("bare");
    ASSERT_TRUE(run(manager->refresh(id, true)));
    EXPECT_EQ(manager->status(id).server_name, "hostile");
    const auto [text, ok] = run(manager->call(models::McpToolRef{id, "Test", "echo", 60'000}, json::Value::object()));
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "Eroare de la serverul MCP „Test”: ");
    EXPECT_EQ(manager->status(id).state, McpConnState::connected);
}

TEST_F(HostileServers, AnAnswerToACallThatCannotBeReadFailsTheCallAtOnce) {
    const std::string id = stdio("deep-call");
    ASSERT_TRUE(run(manager->refresh(id, true)));
    const auto began = std::chrono::steady_clock::now();
    const auto [text, ok] = run(manager->call(models::McpToolRef{id, "Test", "echo", kCallLimitMs}, json::Value::object()));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(kCallLimitMs))
        << "the failure waited for the call's limit";
    EXPECT_FALSE(ok);
    EXPECT_NE(text.find(kInvalid), std::string::npos) << text;
    // Only that request failed: the connection stays and is used again.
    EXPECT_EQ(manager->status(id).state, McpConnState::connected);
    auto peer = run(manager->connected(id, false));
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_FALSE((*peer)->closed());
}

// Connected, then flooding with notices or with answers nobody asked for: stopped, reported, and
// its process reaped while the manager still holds the connection that ended.
TEST_F(HostileServers, AConnectedServerThatFloodsIsStoppedAndReported) {
    for (const std::string mode : {"serve-flood", "serve-stray"}) {
        SCOPED_TRACE(mode);
        log::TestCapture logs("mcp");
        const std::string id = stdio(mode);
        auto listed = run(manager->refresh(id, true));
        (void)listed;  // the flood may already be stopped before the list is kept
        ASSERT_TRUE(until([&] { return manager->status(id).state == McpConnState::error; }));
        const auto st = manager->status(id);
        EXPECT_EQ(st.error.value_or(i18n::Phrase()).str(), kFlooded);
        EXPECT_EQ(st.error_code, "provider");
        EXPECT_EQ(logs.count("este oprit"), 1u);
        EXPECT_LE(rpc::Backlog::test_peak(), held_bound());
        EXPECT_TRUE(reaped(id));
        // Not started again by the very next use: it waits as after a failed attempt.
        auto next = run(manager->connected(id, false));
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().message, kFlooded);
    }
}

// As many of a server's own messages as a flood, spread over more than the application's window
// (5 s), are none: the count starts again with the first message after the window, and only more
// than 5,000 within one are a flood. Here 4,000 notices before a call's answer, then, once a
// window has passed since that answer, 4,000 more (8,000 in all: served), then 1,001 at once: the
// 5,001st within the second window stops the server. The test waits out the window's own time.
TEST_F(HostileServers, NoticesSpreadOverMoreThanTheWindowAreNoFlood) {
    ASSERT_EQ(options.limits.window, 5s);
    ASSERT_EQ(options.limits.flood_notices, 5'000u);
    log::TestCapture logs("mcp", 1'000'000);
    const std::string id = stdio("notice-burst");
    ASSERT_TRUE(run(manager->refresh(id, true)));
    auto burst = [&](int notices) {
        return run(manager->call(models::McpToolRef{id, "Test", "echo", kCallLimitMs},
                                 json::Value{{"notices", notices}}));
    };
    const auto [first, first_ok] = burst(4'000);
    ASSERT_TRUE(first_ok) << first;
    // Every notice of the burst was taken before its answer, within a window begun by then.
    const auto answered = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(answered + options.limits.window);
    const auto [second, second_ok] = burst(4'000);
    EXPECT_TRUE(second_ok) << second;
    EXPECT_FALSE(flood_line(logs)) << "judged flooding for notices spread over two windows";
    EXPECT_EQ(manager->status(id).state, McpConnState::connected);
    const auto [third, third_ok] = burst(1'001);
    EXPECT_FALSE(third_ok) << third;
    const auto flood = flood_line(logs);
    ASSERT_TRUE(flood) << "no line judges the server flooding";
    EXPECT_EQ(flood->own, 5'001u);
    ASSERT_TRUE(until([&] { return manager->status(id).state == McpConnState::error; }));
    EXPECT_EQ(manager->status(id).error.value_or(i18n::Phrase()).str(), kFlooded);
    EXPECT_TRUE(reaped(id));
}

// Over Streamable HTTP, answers nobody asked for on a request's event stream: before the handshake
// it fails at once; after it, the connection is stopped and reported.
TEST_F(HostileServers, AnHttpServerThatAnswersWhatNobodyAskedIsStopped) {
    {
        log::TestCapture logs("mcp");
        HttpPeer server(HttpPeer::Python{}, (kServers / "hostile_http_server.py").string(), "stray-event");
        const auto [peer, took] = connect(remote(server.url("/mcp")));
        ASSERT_FALSE(peer);
        EXPECT_EQ(peer.error().message, kFlooded);
        const auto flood = flood_line(logs);
        ASSERT_TRUE(flood) << "no line judges the server flooding";
        EXPECT_EQ(flood->own, 5'001u);
    }
    HttpPeer server(HttpPeer::Python{}, (kServers / "hostile_http_server.py").string(), "serve-stray");
    const std::string id = remote(server.url("/mcp"));
    auto listed = run(manager->refresh(id, true));
    (void)listed;  // the flood may already be stopped before the list is kept
    ASSERT_TRUE(until([&] { return manager->status(id).state == McpConnState::error; }));
    EXPECT_EQ(manager->status(id).error.value_or(i18n::Phrase()).str(), kFlooded);
    EXPECT_LE(rpc::Backlog::test_peak(), held_bound());
}

// The call is answered though the flood never ends (nothing else would answer it before its limit),
// and the shutdown stops the session at once: it is not left to the close's limit (3 s), after
// which a line says its cleanup did not end, and the server is reaped when the shutdown returns.
TEST_F(HostileServers, WhileAServerFloodsCallsAreAnsweredAndAShutdownEndsOnTime) {
    // A server never judged flooding: its notices are only dropped, so it writes until stopped.
    options.limits.flood_notices = std::numeric_limits<std::size_t>::max();
    options.limits.notices_per_window = 10;
    make_manager();
    const std::string id = stdio("serve-flood");
    ASSERT_TRUE(run(manager->refresh(id, true)));
    auto peer = run(manager->connected(id, false));
    ASSERT_TRUE(peer) << peer.error();
    ASSERT_TRUE(until([&] { return (*peer)->dropped_notices() > 2'000; }));
    // Meanwhile requests are still sent and answered: the flood does not hold the session.
    {
        const auto [text, ok] = run(manager->call(models::McpToolRef{id, "Test", "echo", kCallLimitMs}, json::Value::object()));
        EXPECT_TRUE(ok) << text;
    }
    log::TestCapture logs("mcp");
    run(manager->shutdown());
    EXPECT_EQ(logs.count("cleanup did not complete"), 0u) << "the flood held the session past the close's limit";
    EXPECT_TRUE(reaped(id));
    EXPECT_TRUE((*peer)->closed());
    EXPECT_LE(rpc::Backlog::test_peak(), held_bound());
}

TEST_F(HostileServers, AnHttpAnswerThatCannotBeReadFailsTheHandshakeAtOnce) {
    const struct {
        std::string mode;
        McpTransport transport;
        std::string path;
        std::string message;
    } cases[] = {
        {"oversized-json", McpTransport::http, "/mcp", kTooLarge},
        {"garbage-json", McpTransport::http, "/mcp", kInvalid},
        {"oversized-event", McpTransport::http, "/mcp", kTooLarge},
        {"sse-oversized", McpTransport::sse, "/sse", kTooLarge},
        {"sse-garbage", McpTransport::sse, "/sse", kInvalid},
        // A JSON body is the answer of its request: one naming another id is not valid.
        {"json-other-id", McpTransport::http, "/mcp", kInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        HttpPeer server(HttpPeer::Python{}, (kServers / "hostile_http_server.py").string(), c.mode);
        const auto [peer, took] = connect(remote(server.url(c.path), c.transport));
        ASSERT_FALSE(peer);
        EXPECT_LT(took, kLimit) << "the failure waited for the handshake's limit";
        EXPECT_EQ(peer.error().code, ErrorCode::provider);
        EXPECT_EQ(peer.error().message, c.message);
    }
}

// Answers to ids of every other kind than the waiting one (texts, fractions, null, true, objects,
// arrays, integers past 64 bits or nobody asked for) before each answer, on every transport: the
// server is served as any other, nothing counts as unreadable. A flood of them is stopped as a
// flood of integer ids is (AFloodIsStoppedAtOnceHoldingAndLoggingLittle).
TEST_F(HostileServers, AnswersToIdsNobodyWaitsForOfAnyKindAreOnlyCounted) {
    HttpPeer streamable(HttpPeer::Python{}, (kServers / "hostile_http_server.py").string(), "stray-kinds-event");
    HttpPeer legacy(HttpPeer::Python{}, (kServers / "hostile_http_server.py").string(), "sse-stray-kinds");
    const std::pair<std::string, std::string> servers[] = {
        {"stdio", stdio("stray-kinds")},
        {"http", remote(streamable.url("/mcp"))},
        {"sse", remote(legacy.url("/sse"), McpTransport::sse)},
    };
    for (const auto& [what, id] : servers) {
        SCOPED_TRACE(what);
        auto listed = run(manager->refresh(id, true));
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(listed->size(), 1u);
        const auto [text, ok] = run(manager->call(models::McpToolRef{id, "Test", "echo", 60'000}, json::Value::object()));
        EXPECT_TRUE(ok) << text;
        EXPECT_NE(text.find("echo"), std::string::npos) << text;
        auto peer = run(manager->connected(id, false));
        ASSERT_TRUE(peer) << peer.error();
        EXPECT_EQ((*peer)->unreadable_messages(), 0u);
        EXPECT_EQ(manager->status(id).state, McpConnState::connected);
    }
}

// An escaped lone surrogate ("\udcff", what Python's json writes for a file name that is not
// UTF-8) in a server's messages is that text's U+FFFD, on every transport: in the server's name,
// a notice, a tool's description, a property's name and description, a result and an error.
// Nothing is unreadable, and the tool beside it is listed as well.
TEST_F(HostileServers, LoneSurrogatesReadAsReplacementCharactersOnEveryTransport) {
    const std::string script = (kServers / "hostile_http_server.py").string();
    HttpPeer streamable(HttpPeer::Python{}, script, "surrogates-event");
    HttpPeer legacy(HttpPeer::Python{}, script, "sse-surrogates");
    const std::pair<std::string, std::string> servers[] = {
        {"stdio", stdio("surrogates")},
        {"http", remote(streamable.url("/mcp"))},
        {"sse", remote(legacy.url("/sse"), McpTransport::sse)},
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string name = "raport-" + fffd + ".txt";
    for (const auto& [what, id] : servers) {
        SCOPED_TRACE(what);
        auto listed = run(manager->refresh(id, true));
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(listed->size(), 2u);
        const McpToolInfo& tool = (*listed)[0];
        EXPECT_EQ(tool.name, "citeste");
        EXPECT_EQ(tool.description, "Citește " + name);
        ASSERT_EQ(tool.params.size(), 1u);
        EXPECT_EQ(tool.params[0].name, name);
        EXPECT_EQ(tool.params[0].description, fffd + " nume");
        EXPECT_NE(tool.schema_json.find(name), std::string::npos) << tool.schema_json;
        EXPECT_EQ((*listed)[1].name, "echo");
        EXPECT_EQ(manager->status(id).server_name.value_or("").find("Fișiere " + name), 0u)
            << manager->status(id).server_name.value_or("(none)");
        const auto [text, ok] = run(manager->call(models::McpToolRef{id, "Test", "citeste", 60'000}, json::Value::object()));
        EXPECT_TRUE(ok) << text;
        EXPECT_NE(text.find("Conținutul lui " + name), std::string::npos) << text;
        const auto [error, failed_ok] = run(manager->call(models::McpToolRef{id, "Test", "lipsa", 60'000}, json::Value::object()));
        EXPECT_FALSE(failed_ok) << error;
        EXPECT_NE(error.find("nu găsesc " + name), std::string::npos) << error;
        auto peer = run(manager->connected(id, false));
        ASSERT_TRUE(peer) << peer.error();
        EXPECT_EQ((*peer)->unreadable_messages(), 0u);
        EXPECT_EQ(manager->status(id).state, McpConnState::connected);
    }
}

// The size cap is the message's own size, on every transport: an answer of exactly the cap is
// taken whatever frames it (a line ended by "\n" or "\r\n", a JSON body, an event whose data
// comes on one line or on several), and one byte more is refused with the cap's own message. At
// the cap the application runs with (8 MiB) over the older SSE transport, where an answer of
// 8,388,608 bytes once counted one byte too many; the same code at a cap of 1 MiB for every
// framing, which keeps the test quick.
TEST_F(HostileServers, TheSizeCapIsTheMessagesOwnSizeOnEveryTransport) {
    ASSERT_EQ(options.limits.max_message_bytes, 8'388'608u);
    for (const bool every_framing : {false, true}) {
        if (every_framing) {
            options.limits.max_message_bytes = 1024 * 1024;
            make_manager();
        }
        const std::size_t cap = options.limits.max_message_bytes;
        for (const std::size_t size : {cap, cap + 1}) {
            const std::string n = std::to_string(size);
            std::vector<std::unique_ptr<HttpPeer>> peers;
            auto python = [&](const std::string& mode) {
                peers.push_back(std::make_unique<HttpPeer>(HttpPeer::Python{}, (kServers / "hostile_http_server.py").string(), mode));
                return peers.back()->url(mode.starts_with("sse-") ? "/sse" : "/mcp");
            };
            std::vector<std::pair<std::string, std::string>> servers = {
                {"older SSE, one line", remote(python("sse-size-" + n + "-1"), McpTransport::sse)}};
            if (every_framing) {
                servers.insert(servers.end(), {
                    {"older SSE, three lines", remote(python("sse-size-" + n + "-3"), McpTransport::sse)},
                    {"event, one line", remote(python("size-event-" + n + "-1"))},
                    {"event, three lines", remote(python("size-event-" + n + "-3"))},
                    {"JSON body", remote(python("size-json-" + n))},
                    {"stdio, \\n", stdio("size:" + n + ":lf")},
                    {"stdio, \\r\\n", stdio("size:" + n + ":crlf")},
                });
            }
            for (const auto& [what, id] : servers) {
                SCOPED_TRACE(what + ", " + n + " bytes");
                const auto [peer, took] = connect(id);
                if (size == cap) {
                    EXPECT_TRUE(peer) << peer.error();
                } else {
                    ASSERT_FALSE(peer);
                    EXPECT_EQ(peer.error().code, ErrorCode::provider);
                    EXPECT_EQ(peer.error().message, "The tool server sent an answer larger than the " +
                                                        std::to_string(cap >> 20) + " MiB allowed.");
                }
                run(manager->disconnect(id));
            }
        }
    }
}

// A local server that exits is noticed when it exits, well within the time limit (40 s here),
// whatever process it left holding its standard streams: one in its process group goes with it,
// one that left the group is no longer listened to. Before the handshake the attempt fails as a
// server that stopped; during a call, the call fails at once and the connection ends.
TEST_F(HostileServers, AServerThatExitsIsNoticedWhateverItLeftHoldingItsPipes) {
    const std::string stopped = "The process “/usr/bin/python3” stopped before connecting.";
    for (const std::string mode : {"exit-leaving-child", "exit-leaving-orphan"}) {
        SCOPED_TRACE(mode);
        const std::string id = stdio(mode);
        const auto [peer, took] = connect(id);
        ASSERT_FALSE(peer);
        EXPECT_LT(took, kLimit) << "the exit was noticed at the handshake's limit";
        EXPECT_EQ(peer.error().message, stopped);
        EXPECT_TRUE(reaped(id));
        const pid_t left = written_pid(id, "child-pid");
        ASSERT_GT(left, 0);
        if (mode == "exit-leaving-child") {
            EXPECT_TRUE(until([&] { return gone(left); })) << "the server's group outlived it";
        } else {
            EXPECT_FALSE(gone(left));
            ::kill(left, SIGKILL);
        }
    }

    const std::string id = stdio("call-exit-leaving-orphan", kCallLimitMs);
    ASSERT_TRUE(run(manager->refresh(id, true)));
    const auto began = std::chrono::steady_clock::now();
    const auto [text, ok] = run(manager->call(models::McpToolRef{id, "Test", "echo", kCallLimitMs}, json::Value::object()));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(kCallLimitMs))
        << "the exit was noticed at the call's limit";
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "Apelul către serverul MCP „Test” a eșuat: The connection to Test was interrupted.");
    EXPECT_TRUE(until([&] { return manager->status(id).state == McpConnState::idle; }));
    EXPECT_TRUE(reaped(id));
    const pid_t left = written_pid(id, "child-pid");
    ASSERT_GT(left, 0);
    ::kill(left, SIGKILL);
}

}  // namespace
}  // namespace vortell::mcp::test
