// Helpers of the tests that run the user agent against real peers on loopback: child processes
// (sipp, kamailio, socat, openssl), free ports, the fixtures' folder, and a fake call session.
#pragma once

#include <atomic>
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
#include "wait.h"

namespace vortell::telephony::sip::testing {

// A child process; killed and reaped when the handle goes. Its output goes to `log_path`.
class Peer {
public:
    Peer(std::vector<std::string> args, const std::string& log_path);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool started() const { return pid_ > 0; }
    // The exit status, or none when it still runs after `limit` (by default: a peer that must end).
    std::optional<int> wait(std::chrono::milliseconds limit = vortell::test::kEventually);
    pid_t pid() const { return pid_; }

    // A port the peer is to bind: a UDP socket, or a TCP socket listening.
    struct Port {
        std::uint16_t number = 0;
        bool tcp = false;
    };
    // Waits until the peer itself holds every one of `ports` (another program on the same port
    // does not count); false when it exited first or `limit` passed.
    bool wait_holding(const std::vector<Port>& ports, std::chrono::milliseconds limit);

private:
    int pid_ = 0;
    std::optional<int> status_;
};

bool have(const std::string& program);
std::uint16_t free_udp_port(const char* ip = "127.0.0.1");
std::uint16_t free_tcp_port();

// A peer started by `start`, once it holds the ports `start` gave it. A port found free may be
// taken by another program before the peer binds it (test programs run side by side), and the
// peer then exits: `start` is called again, choosing new ports, a few times. `start` gives the
// peer and the ports it must hold; the result is none when no try got them within `limit`.
// Holding is read from /proc (the peer's own sockets): a probe would use up a peer that serves
// a single connection (socat without fork).
using PeerStart = std::function<std::pair<std::unique_ptr<Peer>, std::vector<Peer::Port>>()>;
std::unique_ptr<Peer> start_holding(const PeerStart& start, std::chrono::milliseconds limit = vortell::test::kEventually);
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
    void failed(i18n::Phrase error) override;
    void attach(std::shared_ptr<CallControl> control) override;

    // Called (on the SIP side's thread) when the session is attached.
    std::function<void(std::shared_ptr<CallControl>)> on_attach;
    // `failed` records its error and then throws, as a session that cannot take the message.
    std::atomic<bool> failing_throws{false};

    // Until `done` holds; false after `limit` (what must happen: the default).
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = vortell::test::kEventually);
    std::string digits() const;
    bool attached() const;
    bool hung_up() const;
    std::optional<models::EndReasonKind> stopped() const;
    // The error the SIP side ended the session with (`failed`).
    std::optional<std::string> failure() const;
    // Frames of the phone's own audio (the silence that fills its gaps not counted).
    std::size_t audio_frames() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string digits_;
    bool attached_ = false;
    bool hung_up_ = false;
    std::optional<models::EndReasonKind> stopped_;
    std::optional<std::string> failure_;
    std::size_t frames_ = 0;
    std::weak_ptr<CallControl> control_;  // a session that ended holds no transport
};

}  // namespace vortell::telephony::sip::testing
