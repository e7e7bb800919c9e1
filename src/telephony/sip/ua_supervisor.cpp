// Each running account's supervisor: build a stack, run it, back off, build again.
#include <boost/asio/co_spawn.hpp>

#include "core/util.h"
#include "telephony/sip/ua.h"

namespace vortell::telephony::sip {

namespace asio = boost::asio;

std::shared_ptr<Runtime> spawn(std::shared_ptr<const UaHost> host, AccountSpec spec) {
    auto rt = std::make_shared<Runtime>(std::move(host), std::move(spec), util::now_ms());
    // A cancel has to wake a supervisor that is sleeping between attempts. The callback takes a
    // raw pointer because the runtime itself keeps the subscription; a shared_ptr would make it
    // own itself.
    rt->cancel_wakes = rt->cancel.token().on_cancel([r = rt.get()] { r->wake(); });
    rt->emit_status();
    asio::co_spawn(rt->strand, supervise(rt), [rt](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            ua_log().error("sip[{}]: agentul SIP s-a oprit din cauza unei erori: {}", rt->spec.label, ex.what());
        }
        // An exception skips the end of supervise, so finished is set here; otherwise stop and
        // restart would wait out their full limits.
        rt->finished = true;
    });
    return rt;
}

asio::awaitable<void> supervise(std::shared_ptr<Runtime> rt) {
    std::uint32_t attempts = 0;
    for (;;) {
        if (rt->cancel.cancelled() || rt->held) break;
        rt->set_status([](SipRegStatus& s) {
            // An error stays visible while the next attempt runs, instead of flickering to
            // registering.
            if (s.state != SipRegState::error) s.state = SipRegState::registering;
        });
        auto built = co_await build_stack(*rt->host, rt->spec, ua_target(rt->spec.config), rt->strand, true);
        if (!built) {
            rt->set_error(std::nullopt, built.error());
            if (attempts < UINT32_MAX) ++attempts;
        } else {
            rt->set_local_ip(built->local_ip);
            auto stack = std::make_shared<Stack>();
            stack->endpoint = std::move(built->endpoint);
            stack->contact = std::move(built->contact);
            stack->local_ip = built->local_ip;
            stack->server = built->server;
            auto result = co_await run_stack(rt, stack);
            // An empty result ends the supervisor for good; a text is the reason for connecting
            // again.
            if (!result) break;
            ua_log().info("sip[{}]: reconectare ({})", rt->spec.label, *result);
            if (attempts < UINT32_MAX) ++attempts;
        }
        // The delay doubles from 2 s: attempts 1 to 5 give 2, 4, 8, 16 and 32 s. From the sixth on
        // the shift stays at 5, and 2 << 5 = 64 is cut to 60 s.
        const std::uint32_t shift = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 5);
        const auto delay = std::chrono::seconds(std::min<std::uint32_t>(2u << shift, 60));
        // A wake ends the delay early, and the top of the loop then tests for cancel and hold.
        co_await rt->wait_wake(rt->host->clock->now() + delay);
    }
    rt->finished = true;
    rt->set_status([](SipRegStatus& s) {
        s.state = SipRegState::disabled;
        s.error.reset();
        s.status_code.reset();
        s.expires_s.reset();
    });
}

}  // namespace vortell::telephony::sip
