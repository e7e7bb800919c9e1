// What the local-models tests share: a test CA trusted by the clients (the test mode's
// variables), the fake model host and Ollama server (tests/peers/model_host.py under Debian's
// Python), a runtime, and a service over a scratch models folder that records its events.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "local_models/service.h"
#include "platform/process/process.h"
#include "platform/runtime/runtime.h"
#include "temp_dir.h"
#include "wait.h"

namespace vortell::local_models::testing {

using TempDir = vortell::test::TempDir;

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
std::string sha256_hex(std::string_view data);
// `n` bytes of a fixed pseudo-random pattern.
std::string pattern(std::size_t n, unsigned seed = 1);
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = vortell::test::kEventually);

// Makes the clients created from now on trust the test CA, and points "model_host" at `base`.
void trust_test_ca();
void use_model_host(const std::string& base);

// model_host.py, over https (`tls`) or plain http.
class Peer {
public:
    explicit Peer(bool tls);
    ~Peer();
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string base() const;
    std::vector<std::string> requests() const;
    std::size_t count(std::string_view prefix) const;  // request lines starting with it ("GET /files/a")
    void clear_requests() const;

private:
    TempDir dir_;
    bool tls_;
    boost::asio::io_context io_;
    std::optional<platform::process::Child> child_;
    std::uint16_t port_ = 0;
};

// A runtime, a scratch models folder and a service whose events are recorded.
class Rig {
public:
    Rig();
    ~Rig();

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto f = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
        return f.get();
    }

    std::vector<LocalProgressEvent> events() const;
    std::vector<LocalProgressEvent> events_of(std::string_view id) const;
    // Waits for the final event ("done", "cancelled" or "error") of `id` after `after` events.
    std::optional<LocalProgressEvent> wait_final(std::string_view id, std::size_t after = 0);

    TempDir data{"local-models"};
    std::string endpoint = "http://127.0.0.1:9/v1";
    runtime::Runtime rt;
    db::DbPtr db;
    std::shared_ptr<Service> service;

private:
    mutable std::mutex mu_;
    std::vector<LocalProgressEvent> events_;
};

}  // namespace vortell::local_models::testing
