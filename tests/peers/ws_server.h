// A scripted WebSocket server on 127.0.0.1 for tests, written from the protocol with plain
// sockets (so it shares no code with the client it tests). Each accepted connection runs on its
// own thread: plain HTTP requests are answered by `http`, an upgrade is checked by `upgrade`
// (which may refuse it with a status and body) and then the connection is handed to the script,
// which drives it with blocking calls: receive the client's frames, send frames, close with a
// code, or drop the TCP connection without a close frame.
//
// Frames the client sends are unmasked and reassembled (continuations); pings are answered with
// pongs and recorded. Everything a connection received is kept in `WsPeer::frames()` and, after
// the script ends, in `WsServer::sessions()`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wait.h"

namespace vortell::testing {

struct WsFrame {
    int opcode = 1;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
    std::string data;
    std::uint16_t close_code = 0;  // close frames: 0 when it carried none
    std::chrono::steady_clock::time_point at{};
    bool text() const { return opcode == 1; }
    bool binary() const { return opcode == 2; }
    bool close() const { return opcode == 8; }
};

struct HttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

struct HttpAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

class WsPeer {
public:
    // `pending`: bytes the client sent right after its upgrade request.
    WsPeer(int fd, HttpRequest upgrade, std::string pending = {});

    const HttpRequest& upgrade() const { return upgrade_; }

    // The next text, binary, pong or close frame from the client (pings are answered and recorded);
    // none after `limit`, or when the client went away.
    std::optional<WsFrame> recv(std::chrono::milliseconds limit = vortell::test::kEventually);
    // Frames until (and including) the first one for which `stop` holds; none when the client
    // went away or `limit` passed first.
    std::optional<WsFrame> recv_until(const std::function<bool(const WsFrame&)>& stop,
                                      std::chrono::milliseconds limit = vortell::test::kEventually);

    bool send_text(const std::string& text);
    bool send_binary(const std::string& data);
    bool send_ping(const std::string& data = {});
    // A close frame with `code` (0: none) and, unless `wait_reply` is false, the client's answer.
    void close(std::uint16_t code, const std::string& reason = {}, bool wait_reply = true);
    // Ends the TCP connection without a close frame.
    void drop();
    // Keeps reading (answering pings) until the client closes or `limit` passes.
    void drain(std::chrono::milliseconds limit = vortell::test::kEventually);

    bool alive() const { return fd_ >= 0 && !gone_; }
    std::vector<WsFrame> frames() const;

private:
    bool send_frame(int opcode, const std::string& payload);
    std::optional<WsFrame> read_frame(std::chrono::steady_clock::time_point deadline);
    bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline);

    int fd_;
    HttpRequest upgrade_;
    std::string buf_;
    bool gone_ = false;
    mutable std::mutex mu_;
    std::vector<WsFrame> frames_;  // GUARDED_BY(mu_)
    std::mutex send_mu_;
};

class WsServer {
public:
    using Script = std::function<void(WsPeer&)>;
    using Upgrade = std::function<std::optional<HttpAnswer>(const HttpRequest&)>;
    using Http = std::function<HttpAnswer(const HttpRequest&)>;

    explicit WsServer(Script script, Upgrade upgrade = {}, Http http = {});
    ~WsServer();

    std::string ws_base() const;    // "ws://127.0.0.1:<port>"
    std::string http_base() const;  // "http://127.0.0.1:<port>"
    std::uint16_t port() const { return port_; }

    // Upgrade requests seen (accepted or refused), in order.
    std::vector<HttpRequest> upgrades() const;
    // Plain HTTP requests seen.
    std::vector<HttpRequest> requests() const;
    // The frames each finished script saw, in the order the scripts ended.
    std::vector<std::vector<WsFrame>> sessions() const;
    // Waits (at most `limit`) until `n` scripts have ended.
    bool wait_sessions(std::size_t n, std::chrono::milliseconds limit = vortell::test::kEventually) const;
    // Connections accepted so far.
    int connections() const { return connections_.load(); }

private:
    void accept_loop();
    void serve(int fd);

    Script script_;
    Upgrade upgrade_;
    Http http_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<HttpRequest> upgrades_;            // GUARDED_BY(mu_)
    std::vector<HttpRequest> requests_;            // GUARDED_BY(mu_)
    std::vector<std::vector<WsFrame>> sessions_;   // GUARDED_BY(mu_)
    std::vector<std::thread> workers_;             // GUARDED_BY(mu_)
    std::vector<int> open_fds_;                    // GUARDED_BY(mu_)
};

}  // namespace vortell::testing
