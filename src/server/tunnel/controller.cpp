#include "server/tunnel/controller.h"

#include <chrono>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "platform/process/process.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "server/tunnel/log_impl.h"
#include "server/tunnel/output.h"
#include "server/tunnel/texts.h"

namespace vortell::server::tunnel {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = platform::process;

namespace {

// How long a started program has to connect, and to die once killed.
constexpr std::chrono::seconds kConnectTimeout{60};
constexpr std::chrono::seconds kExitWait{5};
// Output lines longer than this reach the parser in pieces.
constexpr std::size_t kMaxLine = 16 * 1024;

// Everything a run waits for arrives on one channel, so the run reacts to whichever comes first.
struct RunEvent {
    enum Kind { line, stream_end, exited, deadline, woken } kind = line;
    std::string text;          // line
    ProgramExit exit;          // exited
    std::uint64_t wakes = 0;   // woken: the wake counter it answers
};

using EventSender = runtime::Sender<RunEvent>;

// The helper tasks of one run or pause (pipe readers, the exit watcher, timers). They run on the
// caller's strand; dropping this cancels whichever are still going.
class Helpers {
public:
    explicit Helpers(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    ~Helpers() {
        for (auto& s : signals_) s->emit(asio::cancellation_type::terminal);
    }

    void spawn(asio::awaitable<void> task) {
        auto signal = std::make_shared<asio::cancellation_signal>();
        signals_.push_back(signal);
        // The completion handler keeps the signal alive for as long as the task may use it.
        auto done = [signal](std::exception_ptr) {};
        asio::co_spawn(ex_, std::move(task), asio::bind_cancellation_slot(signal->slot(), std::move(done)));
    }

private:
    asio::any_io_executor ex_;
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
};

asio::awaitable<void> read_into(asio::posix::stream_descriptor pipe, EventSender tx) {
    auto on_line = [tx](std::string text) {
        RunEvent ev;
        ev.text = std::move(text);
        return tx.send(std::move(ev));
    };
    co_await process::read_lines(std::move(pipe), kMaxLine, std::move(on_line));
    RunEvent end;
    end.kind = RunEvent::stream_end;
    tx.send(std::move(end));
}

asio::awaitable<void> watch_exit(asio::awaitable<std::expected<process::ExitStatus, std::error_code>> waiting,
                                 EventSender tx) {
    auto status = co_await std::move(waiting);
    RunEvent ev;
    ev.kind = RunEvent::exited;
    if (status) ev.exit.code = status->code;
    tx.send(std::move(ev));
}

asio::awaitable<void> deadline_at(runtime::Clock& clock, runtime::Clock::time_point at, EventSender tx) {
    co_await clock.sleep_until(at);
    RunEvent ev;
    ev.kind = RunEvent::deadline;
    tx.send(std::move(ev));
}

// A stop cancels the supervisor wherever it waits: that is its expected end.
void log_supervisor_end(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
        if (ex.code() != asio::error::operation_aborted) logger().error("tunel: supraveghetorul s-a oprit: {}", ex.what());
    } catch (const std::exception& ex) {
        logger().error("tunel: supraveghetorul s-a oprit: {}", ex.what());
    } catch (...) {
        logger().error("tunel: supraveghetorul s-a oprit");
    }
}

TunnelCtl::Stored starting_status(std::optional<TunnelProgram> program = std::nullopt,
                                  std::optional<i18n::Phrase> error = std::nullopt) {
    TunnelCtl::Stored s;
    s.status.state = TunnelState::starting;
    s.status.program = std::move(program);
    s.error = std::move(error);
    return s;
}

}  // namespace

struct TunnelCtl::RunResult {
    enum Kind { not_wanted, restart, failed, not_serving } kind = failed;
    i18n::Phrase text;        // failed: why
    bool registered = false;  // failed: the run had connected before it ended
};

// Delivers the controller's wakes to one run or pause as events, from its creation to its end.
// A wake given since `seen` (while nobody listened) is delivered at once.
struct TunnelCtl::WakeSubscription {
    WakeSubscription(TunnelCtl& ctl, EventSender tx, std::uint64_t seen) : ctl(ctl) {
        auto deliver = [tx](std::uint64_t wakes) {
            RunEvent ev;
            ev.kind = RunEvent::woken;
            ev.wakes = wakes;
            tx.send(std::move(ev));
        };
        std::uint64_t missed = 0;
        {
            std::lock_guard lock(ctl.mu_);
            id = ctl.next_listener_++;
            ctl.listeners_.emplace(id, deliver);
            if (ctl.wakes_ != seen) missed = ctl.wakes_;
        }
        if (missed != 0) deliver(missed);
    }
    ~WakeSubscription() {
        std::lock_guard lock(ctl.mu_);
        ctl.listeners_.erase(id);
    }
    WakeSubscription(const WakeSubscription&) = delete;
    WakeSubscription& operator=(const WakeSubscription&) = delete;

    TunnelCtl& ctl;
    std::uint64_t id = 0;
};

TunnelStatus TunnelCtl::Stored::render() const {
    TunnelStatus s = status;
    if (error) s.error = error->str();
    return s;
}

std::shared_ptr<TunnelCtl> TunnelCtl::create(asio::any_io_executor ex, asio::thread_pool& blocking,
                                             TunnelOptions options) {
    return std::shared_ptr<TunnelCtl>(new TunnelCtl(std::move(ex), blocking, std::move(options)));
}

TunnelCtl::TunnelCtl(asio::any_io_executor ex, asio::thread_pool& blocking, TunnelOptions options)
    : ex_(std::move(ex)),
      clock_(options.clock ? *options.clock : runtime::system_clock()),
      installer_(blocking, std::move(options.installer)) {}

TunnelStatus TunnelCtl::start(std::shared_ptr<TunnelHost> host) {
    TunnelStatus status;
    std::uint64_t token = 0;
    std::uint64_t seen = 0;
    runtime::CancelSource cancel;
    {
        std::lock_guard publish(publish_mu_);
        {
            std::lock_guard lock(mu_);
            if (token_ != 0) return status_.render();
            // Strictly increasing, even for two starts within one millisecond.
            token = std::max<std::uint64_t>(
                {static_cast<std::uint64_t>(std::max<std::int64_t>(util::now_ms(), 0)), last_token_ + 1, 2});
            last_token_ = token;
            token_ = token;
            status_ = starting_status();
            status = status_.render();
            supervisor_ = cancel;
            seen = wakes_;
        }
        host->status_changed(status);
    }
    // Posted: the supervisor never runs inside the caller, whatever locks the caller holds.
    auto launch = [self = shared_from_this(), token, host = std::move(host), seen, cancel]() mutable {
        // Every way the supervisor ends but one that threw has made its tunnel unwanted (stopped,
        // failed, or replaced by a newer start). One that threw (a bug) must not leave the tunnel
        // wanted with nobody running it: `start` would then answer "starting" for ever.
        auto ended = [weak = std::weak_ptr<TunnelCtl>(self), token, host](std::exception_ptr e) {
            log_supervisor_end(e);
            if (auto ctl = weak.lock(); ctl && ctl->active(token)) {
                logger().error("tunel: supraveghetorul s-a încheiat fără să oprească tunelul");
                ctl->fail(token, *host, i18n::Phrase(texts::kInternalEnd));
            }
        };
        runtime::spawn(self->ex_, supervise(self, token, host, seen), cancel.token(), std::move(ended));
    };
    asio::post(ex_, std::move(launch));
    return status;
}

TunnelStatus TunnelCtl::stop(const std::shared_ptr<TunnelHost>& host) {
    std::lock_guard publish(publish_mu_);
    std::uint64_t was = 0;
    bool changed = false;
    std::optional<runtime::CancelSource> supervisor;
    {
        std::lock_guard lock(mu_);
        was = std::exchange(token_, 0);
        changed = status_ != Stored{};
        status_ = Stored{};
        supervisor = std::exchange(supervisor_, std::nullopt);
    }
    wake();
    // The supervisor ends where it is: its download is abandoned, its child killed and reaped.
    if (supervisor) supervisor->cancel();
    // Also a failed tunnel that is stopped is heard of: every window that showed its error now
    // shows what `status` says. A tunnel stopped already tells nobody anything.
    if (changed) host->status_changed(TunnelStatus::stopped());
    // A failure has withdrawn the address already.
    if (was != 0) host->url_changed(std::nullopt);
    return TunnelStatus::stopped();
}

void TunnelCtl::restart() {
    {
        std::lock_guard lock(mu_);
        if (token_ == 0) return;
    }
    wake();
}

TunnelStatus TunnelCtl::status() const {
    std::lock_guard lock(mu_);
    return status_.render();
}

bool TunnelCtl::is_active() const {
    std::lock_guard lock(mu_);
    return token_ != 0;
}

bool TunnelCtl::active(std::uint64_t token) const {
    std::lock_guard lock(mu_);
    return token != 0 && token == token_;
}

void TunnelCtl::wake() {
    std::vector<std::function<void(std::uint64_t)>> listeners;
    std::uint64_t wakes = 0;
    {
        std::lock_guard lock(mu_);
        wakes = ++wakes_;
        for (const auto& [id, fn] : listeners_) listeners.push_back(fn);
    }
    for (const auto& fn : listeners) fn(wakes);
}

void TunnelCtl::set(std::uint64_t token, TunnelHost& host, const Stored& status) {
    std::lock_guard publish(publish_mu_);
    {
        std::lock_guard lock(mu_);
        if (token != token_ || token == 0 || status == status_) return;
        status_ = status;
    }
    host.status_changed(status.render());
}

void TunnelCtl::fail(std::uint64_t token, TunnelHost& host, const i18n::Phrase& reason) {
    std::lock_guard publish(publish_mu_);
    Stored status;
    status.status.state = TunnelState::error;
    status.error = reason;
    {
        std::lock_guard lock(mu_);
        // A stale supervisor's failure says nothing about the tunnel that runs now.
        if (token != token_ || token == 0) return;
        token_ = 0;
        supervisor_.reset();
        status_ = status;
    }
    host.status_changed(status.render());
    host.url_changed(std::nullopt);
}

void TunnelCtl::publish_url(std::uint64_t token, TunnelHost& host, const std::optional<std::string>& url) {
    std::lock_guard publish(publish_mu_);
    if (!active(token)) return;
    host.url_changed(url);
}

asio::awaitable<void> TunnelCtl::supervise(std::shared_ptr<TunnelCtl> self, std::uint64_t token,
                                           std::shared_ptr<TunnelHost> host, std::uint64_t seen) {
    auto http = host->http();
    const fs::path dir = host->bin_dir();
    Backoff backoff;
    for (;;) {
        if (!self->active(token)) co_return;

        // Before every start: the program is there and still the file that was installed.
        auto progress = [self = self.get(), token, host](float fraction) {
            Stored s;
            s.status.state = TunnelState::downloading;
            s.status.download_progress = fraction;
            self->set(token, *host, s);
        };
        auto program = co_await self->installer_.ensure_binary(http, dir, std::move(progress));
        if (!program) {
            if (program.error().code == ErrorCode::cancelled) co_return;
            logger().warn("tunel: {}", program.error().reason.in(i18n::UiLanguage::ro));
            self->fail(token, *host, program.error().reason);
            co_return;
        }
        auto config = write_quick_config(dir);
        if (!config) {
            logger().warn("tunel: {}", config.error().message);
            self->fail(token, *host, i18n::Phrase(texts::kConfigFailed, config.error().said()));
            co_return;
        }
        if (!self->active(token)) co_return;

        self->set(token, *host, starting_status(*program));
        const auto began = self->clock_.now();
        auto run = self->run_once(token, host, *program, *config, seen);
        const RunResult result = co_await std::move(run);
        if (result.kind == RunResult::not_wanted) co_return;
        if (result.kind == RunResult::restart) continue;
        if (result.kind == RunResult::not_serving) {
            logger().warn("tunel: serverul local nu servește; tunelul nu pornește");
            self->fail(token, *host, i18n::Phrase(texts::kNotServing));
            co_return;
        }

        self->publish_url(token, *host, std::nullopt);
        const auto delay = backoff.on_failure(result.registered, self->clock_.now() - began);
        if (!delay) {
            const i18n::Phrase text(texts::kGaveUp, backoff.failures(), result.text);
            logger().warn("tunel: {}", text.in(i18n::UiLanguage::ro));
            self->fail(token, *host, text);
            co_return;
        }
        logger().warn("tunel: {}; repornesc în {}s", result.text.in(i18n::UiLanguage::ro), delay->count());
        self->set(token, *host,
                  starting_status(*program, i18n::Phrase(texts::kRestarting, result.text, delay->count())));
        co_await self->pause(*delay, seen);
    }
}

asio::awaitable<TunnelCtl::RunResult> TunnelCtl::run_once(std::uint64_t token, std::shared_ptr<TunnelHost> host,
                                                         TunnelProgram program, fs::path config,
                                                         std::uint64_t& seen) {
    auto ex = co_await asio::this_coro::executor;
    // Only the port our own server holds: the configured one may belong to another program.
    const std::optional<std::uint16_t> port = host->port();
    if (!port) co_return RunResult{RunResult::not_serving, {}, false};
    process::SpawnOptions spawn;
    spawn.program = program.path;
    spawn.args = {"tunnel", "--no-autoupdate", "--config", config.string(), "--url",
                  fmt::format("http://127.0.0.1:{}", *port)};
    auto spawned = process::Child::spawn(ex, spawn);
    if (!spawned)
        co_return RunResult{RunResult::failed, i18n::Phrase(texts::kCouldntStart, spawned.error().message()), false};
    // Counted until the child has been reaped (it is declared after, so it goes first).
    ++children_;
    struct ChildCount {
        std::atomic<int>& n;
        ~ChildCount() { --n; }
    } counted{children_};
    std::optional<process::Child> child(std::move(*spawned));

    auto [tx, rx] = runtime::channel<RunEvent>(ex);
    Helpers helpers(ex);
    helpers.spawn(read_into(child->take_stdout(), tx));
    helpers.spawn(read_into(child->take_stderr(), tx));
    helpers.spawn(watch_exit(child->wait(), tx));
    helpers.spawn(deadline_at(clock_, clock_.now() + kConnectTimeout, tx));
    WakeSubscription wakes(*this, tx, seen);

    RunOutput output;
    int open_streams = 2;
    std::optional<ProgramExit> exited;
    std::optional<RunResult> result;
    while (!result) {
        auto ev = co_await rx.receive();
        if (!ev) {
            // Cancelled: the tunnel was stopped.
            result = RunResult{RunResult::not_wanted, {}, false};
            break;
        }
        switch (ev->kind) {
            case RunEvent::line:
                if (auto address = output.on_line(ev->text)) {
                    logger().info("tunel: rulează la {}", *address);
                    Stored running;
                    running.status.state = TunnelState::running;
                    running.status.url = *address;
                    running.status.program = program;
                    set(token, *host, running);
                    publish_url(token, *host, *address);
                }
                break;
            case RunEvent::stream_end:
                --open_streams;
                break;
            case RunEvent::exited:
                exited = ev->exit;
                break;
            case RunEvent::deadline:
                if (!output.registered()) result = RunResult{RunResult::failed, output.deadline_text(), false};
                break;
            case RunEvent::woken:
                seen = ev->wakes;
                result = RunResult{active(token) ? RunResult::restart : RunResult::not_wanted, {}, false};
                break;
        }
        // Both pipes closed and the program gone: the run is over.
        if (!result && open_streams == 0 && exited)
            result = RunResult{RunResult::failed, exit_error(*exited, output.last_error()), output.registered()};
    }

    // Whatever ended the run, its child is gone before the next one starts.
    if (!exited) {
        child->kill();
        // Not when stopping: the destructor below kills and reaps at once.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() == asio::cancellation_type::none) {
            helpers.spawn(deadline_at(clock_, clock_.now() + kExitWait, tx));
            for (;;) {
                auto ev = co_await rx.receive();
                if (!ev || ev->kind == RunEvent::exited || ev->kind == RunEvent::deadline) break;
            }
        }
    }
    child.reset();
    co_return *result;
}

asio::awaitable<void> TunnelCtl::pause(runtime::Clock::duration delay, std::uint64_t& seen) {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = runtime::channel<RunEvent>(ex);
    Helpers helpers(ex);
    helpers.spawn(deadline_at(clock_, clock_.now() + delay, tx));
    WakeSubscription wakes(*this, tx, seen);
    auto ev = co_await rx.receive();
    if (ev && ev->kind == RunEvent::woken) seen = ev->wakes;
}

}  // namespace vortell::server::tunnel
