// A tiny HTTP/1.1 server on 127.0.0.1 for provider tests: it records each request and answers
// with a scripted reply (status, headers, body pieces sent as they are given, optional stall or
// cut-off), one connection at a time per thread.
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

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent one by one (chunked encoding), with `gap` between them.
    std::vector<std::string> pieces;
    std::chrono::milliseconds gap{0};
    // After the pieces: keep the connection open without sending anything until the client
    // closes it (a stall).
    bool stall = false;
    // After the pieces: close the connection without the final chunk (a cut-off body).
    bool cut = false;
    // Keep sending `endless_piece` every `gap` until the client goes away.
    std::optional<std::string> endless_piece;

    static Reply sse(std::vector<std::string> pieces) {
        Reply r;
        r.headers = {{"Content-Type", "text/event-stream"}};
        r.pieces = std::move(pieces);
        return r;
    }
    static Reply json(int status, std::string body) {
        Reply r;
        r.status = status;
        r.headers = {{"Content-Type", "application/json"}};
        r.pieces = {std::move(body)};
        return r;
    }
};

class FakeServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    explicit FakeServer(Handler handler);
    ~FakeServer();

    std::string base_url() const;  // "http://127.0.0.1:<port>"
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Connections on which the client went away while the server still had something to send
    // or was waiting (stall / endless replies).
    int client_closes() const { return client_closes_.load(); }
    // Waits (at most `limit`) until `client_closes() >= n`.
    bool wait_client_closes(int n, std::chrono::milliseconds limit = vortell::test::kEventually) const;

private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<RecordedRequest> requests_;  // GUARDED_BY(mu_)
    std::vector<std::thread> workers_;       // GUARDED_BY(mu_)
    std::vector<int> open_fds_;              // GUARDED_BY(mu_)
    std::atomic<int> client_closes_{0};
};

// Reads a fixture file under tests/fixtures/providers.
std::string fixture(const std::string& name);
// Splits an SSE fixture into pieces of about `size` bytes (to cross event and line boundaries).
std::vector<std::string> split_every(const std::string& text, std::size_t size);

}  // namespace vortell::testing
