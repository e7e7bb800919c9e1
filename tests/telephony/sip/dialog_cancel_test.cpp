// A request inside a dialog runs on the signalling strand while its caller waits elsewhere, under
// a time limit that may cancel it. These tests hold both strands still at the moments that matter
// (each on its own one-thread context), so the orderings that crashed happen every time.
#include <chrono>
#include <exception>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "peers/held_strands.h"

#include "platform/runtime/clock.h"
#include "platform/runtime/timeout.h"
#include "telephony/sip/dialog.h"
#include "telephony/sip/endpoint.h"

namespace vortell::telephony::sip {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::arrived;
using testing::Exchange;
using testing::kPatience;
using testing::Loop;

// An endpoint whose requests wait until the test releases them (200) or their caller's
// cancellation reaches them on the strand (cancelled), as the real endpoint's wait does.
class HeldEndpoint final : public Endpoint {
public:
    explicit HeldEndpoint(asio::any_io_executor strand) : strand_(strand), gate_(strand) {}

    void expect(Exchange* next) { next_ = next; }
    // From any thread: the waiting request answers 200.
    void release() {
        asio::post(strand_, [this] {
            released_ = true;
            gate_.cancel();
        });
    }

    asio::any_io_executor strand() const override { return strand_; }
    const Options& options() const override { return options_; }
    SipTransport kind() const override { return SipTransport::tcp; }
    SipEndpoint local() const override { return {}; }
    std::string via() const override { return "SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKtest"; }
    void on_request(std::function<void(std::shared_ptr<ServerTx>)>) override {}
    void on_screen(std::function<Screening(const ServerTx&)>) override {}
    void on_closed(std::function<void(std::string)>) override {}
    void on_cancelled(std::function<void(std::string)>) override {}
    void send_raw(const std::string&, const SipEndpoint&) override {}
    void respond_stateless(const ServerTx&, std::uint16_t) override {}
    std::size_t test_server_transactions() const override { return 0; }
    void shutdown() override {}
    bool is_shut_down() const override { return false; }

    asio::awaitable<ClientResult> request(SipMessage, std::optional<SipEndpoint>) override {
        Exchange* x = next_;
        released_ = false;
        gate_.expires_at(asio::steady_timer::time_point::max());
        x->entered.set_value();
        auto wait = gate_.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(wait);
        x->cancelled = !released_;
        x->leaving.set_value();
        if (x->cancelled) co_return std::unexpected(StackError{StackError::Kind::cancelled, "cancelled"});
        SipMessage ok;
        ok.status = 200;
        co_return ok;
    }

private:
    asio::any_io_executor strand_;
    asio::steady_timer gate_;
    Options options_;
    Exchange* next_ = nullptr;
    bool released_ = false;
};

// How a caller's exchange ended.
struct CallerEnd {
    std::promise<void> done;
    bool threw = false;
    std::optional<ClientResult> result;
};

struct DialogFixture : ::testing::Test {
    Loop callers;    // the callers' side (a call's strand)
    Loop signalling; // the endpoint's strand
    asio::any_io_executor caller = asio::make_strand(callers.io);
    std::shared_ptr<HeldEndpoint> endpoint =
        std::make_shared<HeldEndpoint>(asio::make_strand(signalling.io));
    std::shared_ptr<Dialog> dialog =
        std::make_shared<Dialog>(endpoint, std::make_shared<ServerTx>(), Dialog::Options{.contact = "sip:me@127.0.0.1"});

    std::list<CallerEnd> ends;

    // Starts an exchange on the caller's strand, cancellable through `signal`.
    std::future<void> start(Exchange& x, asio::cancellation_signal& signal) {
        endpoint->expect(&x);
        CallerEnd& out = ends.emplace_back();
        asio::co_spawn(caller, send_in_dialog(dialog, "INFO"),
                       asio::bind_cancellation_slot(signal.slot(), [&out](std::exception_ptr e, ClientResult r) {
                           out.threw = e != nullptr;
                           if (!e) out.result = std::move(r);
                           out.done.set_value();
                       }));
        return out.done.get_future();
    }
};

// The caller is cancelled just as the exchange completes: the exchange's answer is already on
// its way to the caller, and the cancellation is handed to the signalling strand behind work
// that holds it. The caller goes on, then starts the next exchange. Asio's own hand-over posted
// a pointer into the first caller's slot, which by then belonged to the next exchange (or was
// freed): that exchange was cancelled by nobody, or the process aborted.
TEST_F(DialogFixture, ACancellationAsTheExchangeEndsReachesNoLaterExchange) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Exchange first;
        Exchange second;
        testing::cancel_first_then_run_second(
            caller, endpoint->strand(), [this](Exchange& x, asio::cancellation_signal& s) { return start(x, s); },
            [this] { endpoint->release(); }, first, second);
        if (HasFatalFailure()) return;
        const CallerEnd& two = ends.back();
        EXPECT_FALSE(two.threw);
        EXPECT_FALSE(second.cancelled);
        ASSERT_TRUE(two.result.has_value());
        ASSERT_TRUE(two.result->has_value()) << two.result->error().text;
        EXPECT_EQ((*two.result)->status, 200);
    }
}

// A time limit still ends an exchange the peer does not answer: the cancellation reaches the
// request on the signalling strand and the caller waits for it to end.
TEST_F(DialogFixture, ATimeLimitStillEndsTheExchange) {
    runtime::ManualClock clock;
    Exchange x;
    endpoint->expect(&x);
    struct Timed {
        std::promise<void> done;
        std::optional<runtime::Outcome<ClientResult>> result;
    } timed;
    auto task = [](std::shared_ptr<Dialog> d, runtime::ManualClock& c, Timed& t) -> asio::awaitable<void> {
        auto limited = runtime::with_timeout(send_in_dialog(d, "BYE"), 5s, c);
        t.result = co_await std::move(limited);
    };
    // Done once the task's frame is gone too: it holds the dialog, and with it the endpoint's
    // timer of the other context.
    asio::co_spawn(caller, task(dialog, clock, timed), [&timed](std::exception_ptr) { timed.done.set_value(); });
    auto entered = x.entered.get_future();
    ASSERT_TRUE(arrived(entered));
    clock.advance(5s);
    auto done = timed.done.get_future();
    ASSERT_TRUE(arrived(done));
    EXPECT_TRUE(x.cancelled);
    ASSERT_TRUE(timed.result.has_value());
    ASSERT_FALSE(timed.result->has_value());
    EXPECT_EQ(timed.result->error().code, runtime::Errc::timed_out);
    // Our BYE marks the dialog ended even when its answer never came.
    EXPECT_EQ(dialog->state(), DialogState::terminated);
}

}  // namespace
}  // namespace vortell::telephony::sip
