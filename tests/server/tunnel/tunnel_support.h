// What the tunnel tests share: a scratch folder, a test CA with a certificate for 127.0.0.1, the
// fake release feed over https (tests/peers/release_feed.py under Debian's Python), a folder
// with the stand-in tunnel program, and a tunnel host that records what it is told.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/http/http.h"
#include "platform/process/process.h"
#include "server/tunnel/controller.h"
#include "temp_dir.h"
#include "wait.h"

namespace vortell::server::tunnel::testing {

// A fresh folder, removed with its content at the end.
using TempDir = vortell::test::TempDir;

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
// The mode bits of a file (no links followed), or -1.
int mode_of(const std::filesystem::path& path);
std::string sha256_hex(std::string_view data);

// Polls `done` every 10 ms for at most `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = vortell::test::kEventually);

// Generated once per test program: a CA and a server certificate for 127.0.0.1 and localhost.
struct TestCa {
    std::filesystem::path ca;
    std::filesystem::path cert;
    std::filesystem::path key;
};
const TestCa& test_ca();

// Makes the clients created from now on trust the test CA (the test mode's variables).
void trust_test_ca();

// The fake release feed and download host. `dir()` is what it serves (see release_feed.py).
class ReleaseFeed {
public:
    ReleaseFeed();
    ~ReleaseFeed();
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string base() const;  // "https://127.0.0.1:<port>"
    // Request lines seen so far ("GET /assets/program?mode=full").
    std::vector<std::string> requests() const;
    std::size_t count(std::string_view path_prefix) const;
    // Trickled downloads whose client has closed the connection.
    std::size_t gone() const;

    // Serves `program` as the asset "program" and a feed listing it under `asset` with `digest`
    // (none: null), fetched with `mode`.
    void publish(std::string_view program, std::string_view asset, std::optional<std::string> digest,
                 std::string_view mode = "full");

private:
    TempDir dir_;
    boost::asio::io_context io_;
    std::optional<platform::process::Child> server_;
    std::uint16_t port_ = 0;
};

// A folder holding the stand-in program as "cloudflared", following `plan` (one word per start),
// with its digest recorded as the installer records it: used as the tunnel's program folder, the
// stand-in is the verified copy.
class StandIn {
public:
    explicit StandIn(std::string_view plan);
    const std::filesystem::path& dir() const { return dir_.path(); }
    void install() const;  // puts the program and its record into the folder (done by the constructor)
    void remove() const;   // takes the program away again
    int runs() const;
    std::string args(int run) const;
    int pid(int run) const;
    void kill_run(int run) const;  // lets an "okdie" run fail

private:
    TempDir dir_;
};

// True once the process no longer runs (gone, or a zombie), waiting a bounded while.
bool process_gone(int pid);

// Records the controller's callbacks.
class RecordingHost final : public TunnelHost {
public:
    RecordingHost(platform::http::Client client, std::filesystem::path bin_dir,
                  std::optional<std::uint16_t> port = 8787);

    void status_changed(const TunnelStatus& status) override;
    void url_changed(const std::optional<std::string>& url) override;
    std::optional<std::uint16_t> port() override {
        std::lock_guard lock(mu_);
        if (port_throws_) throw std::runtime_error("the host's port broke");
        return port_;
    }
    // From now on `port` throws, as a host with a bug would (or, with false, no longer).
    void break_port(bool broken = true) {
        std::lock_guard lock(mu_);
        port_throws_ = broken;
    }
    void set_port(std::optional<std::uint16_t> port) {
        std::lock_guard lock(mu_);
        port_ = port;
    }
    platform::http::Client http() override { return client_; }
    std::filesystem::path bin_dir() override { return bin_dir_; }

    std::vector<TunnelStatus> statuses() const;
    std::vector<std::optional<std::string>> urls() const;
    TunnelStatus last() const;
    bool wait_for(const std::function<bool(const TunnelStatus&)>& pred,
                  std::chrono::milliseconds limit = vortell::test::kEventually) const;

private:
    platform::http::Client client_;
    std::filesystem::path bin_dir_;
    mutable std::mutex mu_;
    std::optional<std::uint16_t> port_;  // GUARDED_BY(mu_)
    bool port_throws_ = false;           // GUARDED_BY(mu_)
    mutable std::condition_variable cv_;
    std::vector<TunnelStatus> statuses_;
    std::vector<std::optional<std::string>> urls_;
};

}  // namespace vortell::server::tunnel::testing
