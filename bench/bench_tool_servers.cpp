// What tool calls leave behind in memory: 100 calls to a dead tool server (it accepts on the
// loopback and never answers, so each call's one-second budget runs out while it connects)
// against 100 calls to a working one, whose connections are then closed as a save would. Each
// call goes to a server of its own, as calls spread over the day would each find the waiting time
// after the last failure over and make an attempt; ten run at a time. The figure is the heap in
// use (malloc's count, not the resident size the allocator keeps) once the sessions are gone.
//
// And what a hostile tool server costs this process (its CPU, not the server's): one that answers
// ids nobody asked for, before its handshake or after it (stdio and Streamable HTTP), until it is
// stopped; one that floods its standard error while it serves, over a few seconds.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "db/db.h"
#include "mcp/manager.h"
#include "mcp/rpc.h"
#include "mcp/store.h"
#include "platform/runtime/runtime.h"
#include "mcp/peers_support.h"
#include "peers/dead_server.h"
#include "secrets/memory_backend.h"
#include "smoke.h"
#include "source_tree.h"

namespace {

using namespace vortell;
namespace asio = boost::asio;
using namespace std::chrono_literals;

const int kCalls = bench::sized(100, 10);
constexpr int kAtOnce = 10;

// The answer of a working tool server to one JSON-RPC message (Streamable HTTP, JSON answers)
// with one tool, "echo"; none for a notification (answered 202).
std::optional<std::string> answer(const std::string& body) {
    auto m = json::parse(body);
    if (!m || !m->is_object() || !m->contains("id")) return std::nullopt;
    const std::string method = m->value("method", "");
    json::Value result;
    if (method == "initialize") {
        result = json::Value::parse(
            R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"bench","version":"1"}})");
    } else if (method == "tools/list") {
        result = json::Value::parse(R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}}]})");
    } else {
        result = json::Value::parse(R"({"content":[{"type":"text","text":"ecou"}]})");
    }
    json::Value reply = {{"jsonrpc", "2.0"}, {"id", (*m)["id"]}, {"result", std::move(result)}};
    return reply.dump();
}

// A working tool server on 127.0.0.1: plain HTTP/1.1, one request at a time per connection,
// POSTs answered by `answer`, anything else 405.
class WorkingServer {
public:
    WorkingServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~WorkingServer() {
        io_.stop();
        thread_.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/mcp", port_); }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }
    static asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        std::string in;
        for (;;) {
            auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n",
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            const std::string head = in.substr(0, n);
            in.erase(0, n);
            std::size_t length = 0;
            std::string lower = head;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
            if (in.size() < length) {
                auto [rec, rn] = co_await asio::async_read(socket, asio::dynamic_buffer(in),
                                                           asio::transfer_exactly(length - in.size()),
                                                           asio::as_tuple(asio::use_awaitable));
                if (rec) co_return;
            }
            const std::string body = in.substr(0, length);
            in.erase(0, length);
            std::string out;
            if (!head.starts_with("POST")) {
                out = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
            } else if (auto reply = answer(body)) {
                out = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                  reply->size(), *reply);
            } else {
                out = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";
            }
            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
        }
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

std::size_t heap_in_use() {
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

long rss_kb() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

struct Bench {
    std::filesystem::path dir;
    runtime::Runtime rt{runtime::RuntimeOptions{2, 2, {}}};
    db::DbPtr db;
    secrets::Secrets vault{std::make_shared<secrets::MemoryBackend>()};
    std::shared_ptr<mcp::McpManager> manager;
    test::DeadServer dead;
    WorkingServer working;
    int servers = 0;

    Bench() {
        log::set_level("", log::Level::err);  // a warning per failed attempt is not the figure
        std::string tmpl = (std::filesystem::temp_directory_path() / "vortell-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        db = db::Db::open(dir / "vortell.sqlite").value();
        rt.start();
        mcp::ManagerOptions options;
        options.executor = rt.executor();
        options.blocking = &rt.blocking_pool();
        options.confirmed_file = dir / "confirmed";
        manager = mcp::McpManager::create(db, vault, options);
    }
    ~Bench() {
        auto done = asio::co_spawn(rt.executor(), manager->shutdown(), asio::use_future);
        done.wait_for(10s);
        manager.reset();
        rt.stop();
        rt.join();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        log::set_level("", log::Level::info);
    }

    std::vector<std::string> add_servers(const std::string& url, int n) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            mcp::McpServerConfig c;
            c.name = fmt::format("Server {}", ++servers);
            c.url = url;
            c = mcp::store::normalize(std::move(c)).value();
            const std::string id = fmt::format("s{}", servers);
            (void)mcp::store::persist_secrets(vault, id, nullptr, c);
            (void)mcp::store::insert(*db, id, c);
            ids.push_back(id);
        }
        return ids;
    }

    // One call to each server, `kAtOnce` at a time; the calls that succeeded.
    int call_each(const std::vector<std::string>& ids) {
        int ok = 0;
        for (std::size_t i = 0; i < ids.size(); i += kAtOnce) {
            std::vector<std::future<std::pair<std::string, bool>>> calls;
            for (std::size_t j = i; j < std::min(ids.size(), i + kAtOnce); ++j) {
                models::McpToolRef ref{ids[j], "Bench", "echo", 1000};
                calls.push_back(asio::co_spawn(rt.executor(), manager->call(ref, json::Value::object()), asio::use_future));
            }
            for (auto& c : calls) ok += c.get().second ? 1 : 0;
        }
        return ok;
    }

    void disconnect_all(const std::vector<std::string>& ids) {
        for (const auto& id : ids) asio::co_spawn(rt.executor(), manager->disconnect(id), asio::use_future).get();
    }

    // Waits (at most 10 s) for every session to be gone.
    static void settle() {
        for (int i = 0; i < 1000 && mcp::rpc::Session::test_live() > 0; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms);  // the closes' own tasks finish
    }
};

void run_phase(benchmark::State& state, bool dead) {
    for (auto _ : state) {
        Bench b;
        // The first calls of each kind pay what is made once (the HTTP library, the statements).
        const auto warm_dead = b.add_servers(b.dead.url(), kAtOnce);
        const auto warm_working = b.add_servers(b.working.url(), kAtOnce);
        b.call_each(warm_dead);
        b.call_each(warm_working);
        b.disconnect_all(warm_working);
        Bench::settle();
        const auto ids = dead ? b.add_servers(b.dead.url(), kCalls)
                              : b.add_servers(b.working.url(), kCalls);
        const std::size_t heap_before = heap_in_use();
        const long rss_before = rss_kb();
        const auto started = std::chrono::steady_clock::now();
        const int ok = b.call_each(ids);
        const auto took = std::chrono::steady_clock::now() - started;
        if (!dead) b.disconnect_all(ids);
        Bench::settle();
        state.counters["heap_growth_kb"] = static_cast<double>(static_cast<std::int64_t>(heap_in_use()) -
                                                               static_cast<std::int64_t>(heap_before)) / 1024.0;
        state.counters["rss_growth_kb"] = static_cast<double>(rss_kb() - rss_before);
        state.counters["sessions_left"] = static_cast<double>(mcp::rpc::Session::test_live());
        state.counters["calls_ok"] = ok;
        state.counters["calls_s"] = std::chrono::duration<double>(took).count();
    }
}

void BM_ToolCalls100DeadServer(benchmark::State& state) { run_phase(state, true); }
void BM_ToolCalls100WorkingServer(benchmark::State& state) { run_phase(state, false); }
BENCHMARK(BM_ToolCalls100DeadServer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolCalls100WorkingServer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// This process's CPU time so far [s] (every thread; the servers are other processes).
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

enum class Hostile { stray_before, stray_after, stderr_flood, http_stray_before, http_stray_after };

// Over `kWindow` from the first connection attempt (the server stopped meanwhile, or, for the
// standard-error flood, serving throughout): the figure is this process's CPU in cores, and when
// the server was seen stopped.
void run_hostile(benchmark::State& state, Hostile kind) {
    const auto kWindow = bench::sized<std::chrono::seconds>(5s, 1s);
    const std::filesystem::path servers = VORTELL_MCP_SERVERS;
    for (auto _ : state) {
        Bench b;
        std::optional<mcp::test::HttpPeer> remote;
        mcp::McpServerConfig c;
        c.name = "Hostile";
        const bool http = kind == Hostile::http_stray_before || kind == Hostile::http_stray_after;
        if (http) {
            remote.emplace(mcp::test::HttpPeer::Python{}, (servers / "hostile_http_server.py").string(),
                           kind == Hostile::http_stray_before ? "stray-event" : "serve-stray");
            c.url = remote->url("/mcp");
        } else {
            c.transport = mcp::McpTransport::stdio;
            c.command = "/usr/bin/python3";
            c.args = {(servers / "hostile_stdio_server.py").string(),
                      kind == Hostile::stray_before ? "stray-flood"
                      : kind == Hostile::stray_after ? "serve-stray"
                                                     : "stderr-flood"};
        }
        c = mcp::store::normalize(std::move(c)).value();
        (void)mcp::store::persist_secrets(b.vault, "h", nullptr, c);
        (void)mcp::store::insert(*b.db, "h", c);
        if (!http) (void)b.manager->confirmed().add(c);

        const double cpu_before = cpu_seconds();
        const auto started = std::chrono::steady_clock::now();
        auto listed = asio::co_spawn(b.rt.executor(), b.manager->refresh("h", true), asio::use_future).get();
        bool served = listed.has_value();
        std::optional<double> stopped_s;
        while (std::chrono::steady_clock::now() < started + kWindow) {
            if (!stopped_s && b.manager->status("h").state == mcp::McpConnState::error) {
                stopped_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            }
            std::this_thread::sleep_for(5ms);
        }
        if (kind == Hostile::stderr_flood) {
            models::McpToolRef ref{"h", "Bench", "echo", 5000};
            served = served && asio::co_spawn(b.rt.executor(), b.manager->call(ref, json::Value::object()),
                                              asio::use_future)
                                   .get()
                                   .second;
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double cpu = cpu_seconds() - cpu_before;
        state.counters["cpu_cores"] = cpu / wall;
        state.counters["cpu_s"] = cpu;
        state.counters["stopped_after_s"] = stopped_s.value_or(-1);
        state.counters["served"] = served ? 1 : 0;
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        state.counters["max_rss_mb"] = static_cast<double>(u.ru_maxrss) / 1024.0;  // of the process so far
    }
}

void BM_StrayAnswersBeforeHandshakeStdio(benchmark::State& state) { run_hostile(state, Hostile::stray_before); }
void BM_StrayAnswersAfterHandshakeStdio(benchmark::State& state) { run_hostile(state, Hostile::stray_after); }
void BM_StrayAnswersBeforeHandshakeHttp(benchmark::State& state) { run_hostile(state, Hostile::http_stray_before); }
void BM_StrayAnswersAfterHandshakeHttp(benchmark::State& state) { run_hostile(state, Hostile::http_stray_after); }
void BM_StandardErrorFlood5s(benchmark::State& state) { run_hostile(state, Hostile::stderr_flood); }
BENCHMARK(BM_StrayAnswersBeforeHandshakeStdio)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StrayAnswersAfterHandshakeStdio)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StrayAnswersBeforeHandshakeHttp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StrayAnswersAfterHandshakeHttp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StandardErrorFlood5s)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
