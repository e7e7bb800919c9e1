/*
 * Gathers the state of numbers, agents, SIP accounts, tunnel and server into one snapshot from
 * which availability is computed, and offers the commands that read, retry and change it.
 * Registration creates a monitor that uses gather for its input and publishes its records as
 * events; telephony later starts it and can wake it. A retry restarts SIP accounts, then the
 * tunnel, then the webhooks, and finally answers with a refreshed record. Number operations and
 * the background repair share numbers_env, which ties them to the same application state. The
 * callbacks keep plain pointers to that state, so it must outlive them.
 */
#include "commands/availability.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/args.h"
#include "bridge/bridge.h"
#include "commands/commands.h"
#include "commands/log_impl.h"
#include "core/log.h"
#include "core/timezone.h"
#include "core/util.h"
#include "db/agents.h"
#include "db/numbers.h"
#include "engine/context.h"
#include "platform/runtime/runtime.h"
#include "server/availability_monitor.h"
#include "server/local_server.h"
#include "server/telephony.h"
#include "telephony/sip/store.h"

namespace vortell::commands::availability {

namespace asio = boost::asio;
namespace av = server::availability;
namespace ts = telephony::sip;
using models::DataEntity;

namespace {

// Empty both without SIP and when the account has no user agent. needs_retry counts an empty
// answer as a reason to restart.
std::optional<ts::SipRegStatus> runtime_status(app::AppState& state, std::string_view account_id) {
    if (!state.sip) return std::nullopt;
    return state.sip->user_agents()->runtime_status(account_id);
}

}  // namespace

// A source that can't be read doesn't stop the snapshot: its part stays empty, read_error says
// why, and the remaining sources are still read.
av::Inputs gather(app::AppState& state) {
    av::Inputs in;
    auto& db = *state.db;
    // Each source under its own lock, one after another.
    auto numbers = db::numbers::list_numbers(db);
    if (numbers) in.numbers = std::move(*numbers);
    else in.read_error = numbers.error().message;

    auto agents = db.with([](db::Conn& c) { return db::agents::list(c); });
    if (agents) {
        // Keyed by agent id. Any status other than paused gives false here.
        for (const auto& a : *agents)
            in.agents.emplace(a.id, av::AgentBrief{a.input.name, a.input.status == models::AgentStatus::paused});
    } else if (!in.read_error) {
        // The first error is the one kept: if both numbers and agents fail, read_error holds the
        // numbers' message.
        in.read_error = agents.error().message;
    }

    auto accounts = db.with([](db::Conn& c) { return ts::store::list(c); });
    if (accounts) {
        for (const auto& a : *accounts) {
            // Joins three views of the account: its stored row, the live state of its user agent
            // and the failure recorded for it. Without SIP the last two are empty.
            in.accounts.emplace(a.id, av::AccountBrief::of(a, runtime_status(state, a.id),
                                                           state.sip ? state.sip->failure(a.id) : std::nullopt));
        }
    } else if (!in.read_error) {
        in.read_error = accounts.error().message;
    }

    // Read once, so that auto-answer and the public URL are judged from the same settings.
    const auto settings = state.settings();
    in.takes_calls = settings.auto_answer;
    in.stream.source = telephony::public_url(settings, db).source;
    // A missing tunnel or server leaves the default value in the snapshot.
    if (state.telephony) in.stream.tunnel = state.telephony->tunnel().status();
    if (state.local_server) in.stream.server = state.local_server->status();

    if (state.engine && state.engine->sessions) {
        // Sessions from other sources are left out: two SIP sessions, one Twilio session and one
        // chat test make 3.
        for (const auto& s : state.engine->sessions->list())
            if (s.source == models::CallSource::twilio || s.source == models::CallSource::sip) ++in.active_calls;
    }
    in.now_ms = util::now_ms();
    in.tz = timezone::effective();
    return in;
}

// Settings are read afresh at each use, but SIP and telephony are taken as they are now. An
// environment built before they exist goes on without them, so build one for each operation.
server::numbers::NumbersEnv numbers_env(app::AppState& state) {
    server::numbers::NumbersEnv env;
    env.db = state.db;
    app::AppState* s = &state;
    env.settings = [s] { return s->settings(); };
    // With an id the event names that one number; without it, the event covers the numbers as a
    // whole.
    env.numbers_changed = [s](std::optional<std::string> id) {
        if (id) s->events.data_changed(DataEntity::numbers, *id);
        else s->events.data_changed(DataEntity::numbers);
    };
    env.sip = state.sip;
    auto root = state.telephony;
    env.carrier = [root](models::NumberProvider provider) {
        return root ? root->carrier(provider) : server::carrier_not_connected();
    };
    env.number_sync = [root] { return root ? root->number_sync() : telephony::nothing_to_sync(); };
    return env;
}

std::vector<std::string> needs_retry(app::AppState& state) {
    std::vector<std::string> out;
    auto accounts = state.db->with([](db::Conn& c) { return ts::store::list(c); });
    // A failed read gives an empty list, so the retry skips the SIP step instead of failing.
    if (!accounts) return out;
    for (const auto& a : *accounts) {
        if (!a.enabled || a.config.server.empty()) continue;
        const auto status = runtime_status(state, a.id);
        // An account in error with 0 active calls is listed, but with 1 it is not, because a
        // restart would disturb that call. An account that is still registering has a status other
        // than error and is left alone.
        if (!status || (status->state == ts::SipRegState::error && status->active_calls == 0)) out.push_back(a.id);
    }
    return out;
}

void spawn_repair(app::AppState& state, const asio::any_io_executor& ex, std::string carrier) {
    app::AppState* s = &state;
    // State and carrier are passed as parameters, not captured: parameters are copied into the
    // coroutine's frame, while captures would die with this lambda when spawn_repair returns,
    // before the work is done.
    auto task = [](app::AppState* s, std::string carrier) -> asio::awaitable<void> {
        const auto env = numbers_env(*s);
        // The carrier is copied, not moved, because the log line after the repair still needs it.
        auto work = server::numbers::repair_numbers(env, carrier);
        const std::uint64_t repaired = co_await std::move(work);
        // With nothing repaired there is no log line and no event, so listeners don't reload for
        // nothing.
        if (repaired == 0) co_return;
        telephony_logger().info("{}: {} număr(e) refăcut(e) după revenirea contului", carrier, repaired);
        s->events.data_changed(DataEntity::numbers);
    };
    runtime::spawn(ex, task(s, std::move(carrier)));
}

}  // namespace vortell::commands::availability

namespace vortell::commands {

using app::arg;
using app::CommandContext;
using app::typed;
namespace av = server::availability;
namespace asio = boost::asio;
namespace ts = telephony::sip;

namespace {

// The retry of "availability_retry": SIP accounts, the tunnel, the webhooks; each step's failure
// is logged, never returned.
asio::awaitable<void> retry_everything(app::AppState& state) {
    // 1. SIP accounts, one after another (a manual retry: the keyring may ask the owner).
    std::vector<std::pair<std::string, AppError>> failures;
    // The list is made once, before the first restart, so an account that breaks during the loop
    // waits for the next retry.
    for (const auto& id : state.sip ? availability::needs_retry(state) : std::vector<std::string>{}) {
        auto& sip = *state.sip;
        const bool recorded = sip.failure(id).has_value();
        // The retrying mark belongs to a recorded failure, so it is set just where one exists.
        if (recorded) sip.set_retrying(id, true);
        ts::SipRegStatus registering;
        registering.state = ts::SipRegState::registering;
        registering.since = util::now_ms();
        // Announced before the restart begins, so listeners show the account as registering while
        // it is awaited.
        state.events.emit(app::event_names::kSipStatus, ts::SipStatusEvent{id, registering});
        auto agents = sip.user_agents();
        auto restart = agents->restart(id);
        auto restarted = co_await std::move(restart);
        // Asked again, not taken from `recorded`: the restart may have cleared the failure or
        // recorded a new one, and a failure that remains must not stay marked as retrying.
        if (sip.failure(id)) sip.set_retrying(id, false);
        if (!restarted) failures.emplace_back(id, std::move(restarted).error());
    }
    for (const auto& [id, error] : failures) log::get("sip").warn("sip[{}]: reîncercarea a eșuat: {}", id, error.text());

    auto root = state.telephony;
    // The tunnel and the webhooks both go through telephony, so without it the retry ends here.
    if (!root) co_return;
    // 2. The tunnel, when the owner wants it and no manual address replaces it.
    const auto settings = state.settings();
    const auto tunnel_state = root->tunnel().status().state;
    // A tunnel in any other state is left alone, so a retry doesn't disturb one that is starting
    // or running.
    if (!settings.public_url &&
        (tunnel_state == server::tunnel::TunnelState::stopped || tunnel_state == server::tunnel::TunnelState::error)) {
        root->start_tunnel_if_wanted();
    }
    // 3. The webhooks, when a Twilio media-stream number could not be pointed here.
    auto numbers = db::numbers::list_numbers(*state.db);
    if (!numbers) co_return;
    // One such number is enough. A SIP number in error, or a Twilio number in error on another
    // route, doesn't start the sync.
    const bool stream_broken = std::any_of(numbers->begin(), numbers->end(), [](const models::PhoneNumber& n) {
        return n.provider == models::NumberProvider::twilio && n.route == models::NumberRoute::stream &&
               n.status == models::NumberStatus::error;
    });
    if (stream_broken) {
        auto sync = root->sync_webhooks(true);
        (void)co_await std::move(sync);
    }
}

av::Availability refresh(app::AppState& state) {
    // With a monitor, the refresh goes through it; otherwise the record is computed directly from
    // a new snapshot.
    if (state.availability) return state.availability->refresh();
    return av::compute(availability::gather(state));
}

}  // namespace

Result<void> register_availability(app::Dispatcher& d) {
    app::AppState& state = d.state();
    // With a monitor already in place the whole block is skipped, including the telephony
    // callbacks, so those are set once.
    if (!state.availability) {
        app::AppState* s = &state;
        av::MonitorEnv env;
        env.gather = [s] { return availability::gather(*s); };
        env.publish = [s](const av::Availability& record) {
            s->events.emit(app::event_names::kAvailabilityStatus, record);
        };
        // Succeeds even when there is no engine host to show the notification.
        env.notify = [s](const std::string& title, const std::string& body) -> Result<void> {
            if (s->engine && s->engine->host) s->engine->host->notify(engine::NotifyKind::availability, title, body);
            return {};
        };
        state.availability = av::Monitor::create(std::move(env));
        // Telephony must be in the state before this registration; otherwise nothing here would
        // start the monitor.
        if (state.telephony) {
            auto monitor = state.availability;
            auto ex = d.runtime().executor();
            // Creating the monitor doesn't start it: its loop begins when telephony calls `start`.
            // Both callbacks share ownership of the monitor and so keep it alive.
            state.telephony->set_availability(
                {.start = [s, monitor, ex] {
                     // Every event that can change the record wakes the loop; the payload is not read.
                     class Waker final : public bridge::EventSink {
                     public:
                         explicit Waker(std::weak_ptr<av::Monitor> m) : monitor_(std::move(m)) {}
                         Result<void> emit(std::string_view event, const std::string&) override {
                             namespace n = app::event_names;
                             // The availability event that the monitor itself publishes is not in
                             // this list, so a published record doesn't wake the loop again.
                             if (event == n::kSipStatus || event == n::kTunnelStatus || event == n::kServerStatus ||
                                 event == n::kDataChanged || event == n::kCallStarted || event == n::kCallEnded) {
                                 if (auto m = monitor_.lock()) m->wake();
                             }
                             return {};
                         }

                     private:
                         // Weak, so that the event subscription doesn't keep the monitor alive;
                         // once it is gone, events are ignored.
                         std::weak_ptr<av::Monitor> monitor_;
                     };
                     (void)s->events.subscribe(std::make_shared<Waker>(monitor));
                     // Started after the subscription, so that no event falls between the loop's
                     // first reading and the first wake-up.
                     monitor->start(ex);
                 },
                 .wake = [monitor] { monitor->wake(); }});
        }
    }
    app::Registrar reg(d);

    reg("availability_status",
        typed([](CommandContext& ctx) -> Result<av::Availability> { return refresh(ctx.state); }));
    // Answers with the record as it stands after the steps. A step that failed shows up there, not
    // as an error of the command.
    reg("availability_retry", typed([](CommandContext& ctx) -> asio::awaitable<Result<av::Availability>> {
            auto retry = retry_everything(ctx.state);
            co_await std::move(retry);
            co_return refresh(ctx.state);
        }));

    reg("number_list", typed([](CommandContext& ctx) -> Result<std::vector<models::PhoneNumber>> {
            return db::numbers::list_numbers(*ctx.state.db);
        }));
    reg("number_update",
        typed(
            [](CommandContext& ctx, std::string id, models::NumberPatch patch) -> asio::awaitable<Result<models::PhoneNumber>> {
                // The environment stays in this coroutine's frame until the awaited work ends;
                // number_remove does the same.
                const auto env = availability::numbers_env(ctx.state);
                auto work = server::numbers::number_update(env, std::move(id), std::move(patch));
                co_return co_await std::move(work);
            },
            arg<std::string>("id"), arg<models::NumberPatch>("patch")));
    reg("number_remove", typed(
                             [](CommandContext& ctx, std::string id) -> asio::awaitable<Result<void>> {
                                 const auto env = availability::numbers_env(ctx.state);
                                 auto work = server::numbers::remove_number(env, std::move(id));
                                 co_return co_await std::move(work);
                             },
                             arg<std::string>("id")));
    return std::move(reg).result();
}

}  // namespace vortell::commands
