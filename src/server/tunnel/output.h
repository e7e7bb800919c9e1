// What one run of the tunnel program says, read line by line, and what its end means: the pure
// rules of the controller, free of processes and time so they can be checked one by one.
//
// The program prints its public address in a line holding "https://<name>.trycloudflare.com",
// reports "Registered tunnel connection" once it is connected to the network, and writes its
// errors as lines holding " ERR ".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/phrase.h"

namespace vortell::server::tunnel {

// The domain under which the quick-tunnel service names its hosts.
inline constexpr std::string_view kQuickTunnelDomain = "trycloudflare.com";

// The first acceptable "https://<label>.trycloudflare.com" in `line`, as "https://" and the host:
// exactly one label before the domain, and not the service's own "api" host.
std::optional<std::string> parse_tunnel_url(std::string_view line);

// The state of one run as its output arrives.
class RunOutput {
public:
    // Takes one line. Returns the address when this line made the run registered: an address is
    // known (the first one printed stays) and the line reports the connection.
    std::optional<std::string> on_line(std::string_view line);

    bool registered() const { return registered_; }
    const std::optional<std::string>& address() const { return address_; }
    // The text after the latest " ERR ", trimmed, at most 300 characters.
    const std::string& last_error() const { return last_error_; }

    // Why the run is given up when it has not registered in time.
    i18n::Phrase deadline_text() const;

private:
    std::optional<std::string> address_;
    bool registered_ = false;
    std::string last_error_;
};

// How the program ended, as far as the controller could learn it.
struct ProgramExit {
    std::optional<int> code;  // none: a signal ended it, or its end could not be read
};

// "cloudflared stopped (code 1): <last error>." and its variants (the program's error as it
// wrote it).
i18n::Phrase exit_error(const ProgramExit& exit, std::string_view last_error);

// The controller's count of failed runs in a row and the waits between them: 2, 4, 8, 16 s, and
// the fifth failure in a row gives up. A run that had connected and lasted more than 60 s starts
// the count afresh. Restarts asked for by the owner are not failures and do not count.
class Backoff {
public:
    static constexpr std::uint32_t kMaxFailures = 5;
    static constexpr std::chrono::seconds kStableRun{60};

    // One more failed run; `registered` tells whether it had connected, `ran_for` how long it
    // ran. Returns the wait before the next run, or none when the controller gives up.
    std::optional<std::chrono::seconds> on_failure(bool registered, std::chrono::steady_clock::duration ran_for);

    std::uint32_t failures() const { return failures_; }

private:
    std::uint32_t failures_ = 0;
};

}  // namespace vortell::server::tunnel
