// Helpers of the tests that run the user agent against real peers on loopback: child processes
// (sipp, kamailio, socat, openssl), free ports, the fixtures' folder, and a fake call session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telephony/sip/session_port.h"

namespace vortell::telephony::sip::testing {

// A child process; killed and reaped when the handle goes. Its output goes to `log_path`.
class Peer {
public:
    Peer(std::vector<std::string> args, const std::string& log_path);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool started() const { return pid_ > 0; }
    // The exit status, or none when it still runs after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    int pid_ = 0;
    std::optional<int> status_;
};

bool have(const std::string& program);
std::uint16_t free_udp_port(const char* ip = "127.0.0.1");
std::uint16_t free_tcp_port();
// Waits until something listens on the loopback TCP `port`, read from /proc/net/tcp: a probe
// connection would use up a peer that serves a single connection (socat without fork).
bool wait_tcp_listening(std::uint16_t port, std::chrono::milliseconds limit);
// The sipp scenarios (tests/peers/sip).
std::string scenario(const std::string& name);
// A fresh folder under the temporary directory.
std::string temp_folder();
// Runs a shell command; true when it exits with 0.
bool shell(const std::string& command);
std::string read_file(const std::string& path);

// A call session that records what the SIP side tells it.
class FakeSession final : public CallSession, public std::enable_shared_from_this<FakeSession> {
public:
    void caller_audio(std::span<const std::int16_t> samples) override;
    void digit(char digit) override;
    void playback_done() override {}
    void caller_hung_up() override;
    void stop(models::EndReasonKind reason) override;
    void attach(std::shared_ptr<CallControl> control) override;

    // Called (on the SIP side's thread) when the session is attached.
    std::function<void(std::shared_ptr<CallControl>)> on_attach;

    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);
    std::string digits() const;
    bool attached() const;
    bool hung_up() const;
    std::optional<models::EndReasonKind> stopped() const;
    std::size_t audio_frames() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string digits_;
    bool attached_ = false;
    bool hung_up_ = false;
    std::optional<models::EndReasonKind> stopped_;
    std::size_t frames_ = 0;
    std::weak_ptr<CallControl> control_;  // a session that ended holds no transport
};

}  // namespace vortell::telephony::sip::testing
