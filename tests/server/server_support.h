// A local server on an ephemeral loopback port with recorded status events, a raw HTTP client
// (so tests can send exactly the headers a foreign page or a proxy would), and fakes of the
// engine's two socket ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <string>
#include <vector>

#include "peers/run_value.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/ws/ws.h"
#include "server/local_server.h"
#include "wait.h"

namespace vortell::server::testing {

inline constexpr std::string_view kAppOrigin = "vortell://app";

// ---- raw HTTP --------------------------------------------------------------------------------

struct RawAnswer {
    unsigned status = 0;  // 0: the connection closed without an answer
    std::string head;     // status line and headers
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

// One blocking loopback connection (each wait bounded generously: see wait.h).
class RawClient {
public:
    explicit RawClient(std::uint16_t port, int receive_buffer = 0);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    // Reads one answer (head, then Content-Length bytes of body).
    RawAnswer answer();
    // Waits until the server closes the connection (reads return end of stream or a reset): true
    // when it did within `limit`. Data still arriving is read and discarded.
    bool wait_closed(std::chrono::milliseconds limit = vortell::test::kEventually);

private:
    int fd_ = -1;
    std::string buffered_;
};

// Sends one request and reads its answer on a fresh connection.
RawAnswer raw_request(std::uint16_t port, std::string_view request);

// A GET with the given Host, Origin (none: no header) and extra header lines.
std::string get_request(std::string_view target, std::string_view host, std::optional<std::string_view> origin,
                        std::string_view extra = {});
// The same with the headers of a WebSocket opening handshake.
std::string upgrade_request(std::string_view target, std::string_view host, std::optional<std::string_view> origin,
                            std::string_view extra = {});

// ---- fakes of the engine's ports ------------------------------------------------------------------

struct FakeVoiceSession {
    std::string call_id;
    bool alive = true;                // false: the session has ended (messages are refused)
    std::vector<std::size_t> frames;  // samples per caller frame
    std::vector<std::int16_t> samples;
    int playback_done = 0;
    int stops = 0;
    std::shared_ptr<VoiceLink> link;
};

class FakeVoiceSessions final : public VoiceSessions {
public:
    // A session waiting for `token`.
    std::shared_ptr<FakeVoiceSession> add(std::string token, std::string call_id, bool alive = true);
    std::unique_ptr<VoiceSession> take_by_token(std::string_view token) override;
    // A copy of the session's record, read under the lock.
    FakeVoiceSession snapshot(const std::shared_ptr<FakeVoiceSession>& s) const;
    std::shared_ptr<VoiceLink> link(const std::shared_ptr<FakeVoiceSession>& s) const;
    bool pending(std::string_view token) const;

    mutable std::mutex mu;

private:
    std::map<std::string, std::shared_ptr<FakeVoiceSession>, std::less<>> waiting_;
};

class FakeMonitorSource final : public MonitorSource {
public:
    explicit FakeMonitorSource(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
    // A call with a tap; frames sent on the returned sender reach the listener of `token`.
    runtime::Sender<MonitorFrame> add(std::string token, std::string call_id);
    std::unique_ptr<MonitorFeed> subscribe(std::string_view token) override;
    // Subscriptions alive now (their feeds not yet dropped).
    int live() const { return live_->load(); }

private:
    struct Waiting {
        std::string call_id;
        runtime::Receiver<MonitorFrame> rx;
    };
    boost::asio::any_io_executor ex_;
    std::mutex mu_;
    std::map<std::string, Waiting, std::less<>> waiting_;
    std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

MonitorFrame audio_frame(std::size_t pairs, std::int16_t caller, std::int16_t agent);
// Samples as 16-bit little-endian bytes.
std::string le_bytes(std::span<const std::int16_t> samples);

// ---- the server ------------------------------------------------------------------------------------

struct ServerFixture {
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
    std::shared_ptr<FakeVoiceSessions> voice = std::make_shared<FakeVoiceSessions>();
    std::shared_ptr<FakeMonitorSource> monitor;
    std::shared_ptr<LocalServer> server;
    std::uint16_t configured = 0;

    explicit ServerFixture(LocalServerOptions options = {}, std::vector<std::string> origins = {std::string(kAppOrigin)});
    ~ServerFixture();

    std::uint16_t port() const { return server->status().port; }
    std::vector<ServerStatus> events() const;
    // Waits (bounded) until `n` status events were emitted.
    bool wait_events(std::size_t n, std::chrono::milliseconds limit = vortell::test::kEventually) const;

    template <class F>
    auto run(F task) {
        return vortell::testing::run_value(rt.executor(), std::move(task));
    }
    // Opens a page socket with the application's Origin.
    platform::ws::Outcome<std::shared_ptr<platform::ws::Connection>> open_socket(
        std::string target, std::string origin = std::string(kAppOrigin));
    platform::ws::Outcome<platform::ws::Message> receive(const std::shared_ptr<platform::ws::Connection>& c,
                                                         std::chrono::milliseconds limit = vortell::test::kEventually);

private:
    mutable std::mutex mu_;
    std::vector<ServerStatus> events_;
};

using vortell::test::eventually;

// The loopback address of `port`, as a Host header carries it.
inline std::string host_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace vortell::server::testing
