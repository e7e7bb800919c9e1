// The tunnel controller: runs the tunnel program so that the local server gets a public https
// address, and keeps it running.
//
//   auto ctl = TunnelCtl::create(rt.executor(), rt.blocking_pool());
//   ctl->start(host);      // "starting"; later "downloading", "running" with the address...
//   ctl->restart();        // a new child at once (the local port changed)
//   ctl->stop(host);       // "stopped"; the child is killed
//
// One supervisor task runs per accepted start. Before every start of the program it makes sure
// the program is there and still the file that was installed (installer.h), writes the
// configuration, starts the program in quick-tunnel mode towards "http://127.0.0.1:{port}" (the
// port the local server serves on; without one the tunnel fails, so it never publishes whatever
// other program holds the configured port),
// reads its address from its output and publishes it once the program reports its connection.
// When the program ends, the address is withdrawn and it is started again after 2, 4, 8, 16 s;
// the fifth failure in a row (a run that connected and lasted over 60 s resets the count) puts
// the tunnel in `error` and it is no longer wanted. A program that has not connected 60 s after
// its start counts as failed.
//
// Tokens: every accepted start gets a new token, larger than every earlier one, and its
// supervisor carries it. Whatever a supervisor reports under a token that is no longer the
// active one (after a stop, or a newer start) is dropped: it can neither change the status nor
// touch the public address. A stop also cancels the old supervisor, with its download.
//
// Host callbacks (`status_changed`, `url_changed`) are made in the order the changes happened,
// never under the controller's state lock, but under a lock that orders them: they may read the
// controller's status, and must not call `start`, `stop` or `restart`.
//
// Threading: every member may be called from any thread; the supervisor runs on a strand of the
// executor given to `create`, and its child process is spawned from a runtime worker (see
// platform/process for why that matters).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/http/http.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/clock.h"
#include "server/tunnel/installer.h"
#include "server/tunnel/status.h"

namespace vortell::server::tunnel {

// What the controller needs of the application.
class TunnelHost {
public:
    virtual ~TunnelHost() = default;
    virtual void status_changed(const TunnelStatus& status) = 0;
    // The public address appeared, or is gone (none). Only ever for the current tunnel.
    virtual void url_changed(const std::optional<std::string>& url) = 0;
    // The port the local server serves on now, read at every start of the program; none while
    // it does not serve (then there is nothing to publish and the tunnel fails).
    virtual std::optional<std::uint16_t> port() = 0;
    virtual platform::http::Client http() = 0;
    // Where the program and its configuration live.
    virtual std::filesystem::path bin_dir() = 0;
};

struct TunnelOptions {
    // The clock of the back-off waits and the connection deadline; none: the system clock.
    runtime::Clock* clock = nullptr;
    InstallerOptions installer;
};

class TunnelCtl : public std::enable_shared_from_this<TunnelCtl> {
public:
    // A controller in `stopped`, not wanted, without a child.
    static std::shared_ptr<TunnelCtl> create(boost::asio::any_io_executor ex, boost::asio::thread_pool& blocking,
                                             TunnelOptions options = {});

    TunnelCtl(const TunnelCtl&) = delete;
    TunnelCtl& operator=(const TunnelCtl&) = delete;

    // Starts the tunnel unless it is wanted already (then: the current status, nothing else).
    TunnelStatus start(std::shared_ptr<TunnelHost> host);
    // Stops it: the stopped status. The host hears the stopped status unless the tunnel was
    // stopped already (so also after a failure), and when it was wanted, then that the address
    // is gone. The child is killed by its supervisor.
    TunnelStatus stop(const std::shared_ptr<TunnelHost>& host);
    // While wanted: the running child is replaced by a new one at once (no back-off, no count).
    void restart();

    TunnelStatus status() const;
    // Whether the tunnel is wanted.
    bool is_active() const;
    // Whether a child process exists now (shutdown waits for this to turn false).
    bool child_running() const { return children_.load() > 0; }

private:
    struct RunResult;
    struct WakeSubscription;

    TunnelCtl(boost::asio::any_io_executor ex, boost::asio::thread_pool& blocking, TunnelOptions options);

    bool active(std::uint64_t token) const;
    void set(std::uint64_t token, TunnelHost& host, const TunnelStatus& status);
    void fail(std::uint64_t token, TunnelHost& host, const std::string& message);
    void publish_url(std::uint64_t token, TunnelHost& host, const std::optional<std::string>& url);
    void wake();

    static boost::asio::awaitable<void> supervise(std::shared_ptr<TunnelCtl> self, std::uint64_t token,
                                                  std::shared_ptr<TunnelHost> host, std::uint64_t seen);
    boost::asio::awaitable<RunResult> run_once(std::uint64_t token, std::shared_ptr<TunnelHost> host,
                                               TunnelProgram program, std::filesystem::path config,
                                               std::uint64_t& seen);
    boost::asio::awaitable<void> pause(runtime::Clock::duration delay, std::uint64_t& seen);

    const boost::asio::any_io_executor ex_;
    runtime::Clock& clock_;
    Installer installer_;

    // Taken before `mu_` by everything that calls the host, so its callbacks come in order.
    std::mutex publish_mu_;
    mutable std::mutex mu_;
    TunnelStatus status_;                               // GUARDED_BY(mu_)
    std::uint64_t token_ = 0;                           // GUARDED_BY(mu_): 0 = not wanted
    std::uint64_t last_token_ = 0;                      // GUARDED_BY(mu_)
    std::optional<runtime::CancelSource> supervisor_;   // GUARDED_BY(mu_): of the active token
    std::uint64_t wakes_ = 0;                           // GUARDED_BY(mu_)
    std::uint64_t next_listener_ = 0;                   // GUARDED_BY(mu_)
    std::map<std::uint64_t, std::function<void(std::uint64_t)>> listeners_;  // GUARDED_BY(mu_)
    // Children alive now: a stale supervisor's child may still be going when a new one starts.
    std::atomic<int> children_{0};
};

}  // namespace vortell::server::tunnel
