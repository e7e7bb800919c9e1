// A request's send runs on the session's strand while its caller waits elsewhere, and the caller
// may be cancelled (a deadline, a stop). This test holds both strands still at the moments that
// matter (each on its own one-thread context), so the ordering that crashed happens every time.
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
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "peers/held_strands.h"

#include "mcp/rpc.h"

namespace vortell::mcp::rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::arrived;
using testing::Exchange;
using testing::kPatience;
using testing::Loop;

// A transport that answers every request; once `hold` is set, a request's send waits until the
// test releases it or the caller's cancellation reaches it on the strand.
class HeldTransport final : public Transport {
public:
    bool hold = false;
    void expect(Exchange* next) { next_ = next; }
    void release(const asio::any_io_executor& strand) {
        asio::post(strand, [this] {
            released_ = true;
            if (gate_) gate_->cancel();
        });
    }

    void start(runtime::Sender<Incoming> incoming) override { in_.emplace(std::move(incoming)); }
    asio::awaitable<std::optional<Failure>> send(std::string, std::optional<std::int64_t> id,
                                                 std::chrono::steady_clock::time_point) override {
        if (hold && id) {
            Exchange* x = next_;
            released_ = false;
            asio::steady_timer gate(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            gate_ = &gate;
            x->entered.set_value();
            auto wait = gate.async_wait(asio::as_tuple(asio::use_awaitable));
            co_await std::move(wait);
            gate_ = nullptr;
            x->cancelled = !released_;
            x->leaving.set_value();
            if (x->cancelled) co_return Failure{Failure::Kind::transport, "cancelled", 0, false, false, {}};
        }
        if (id) {
            in_->send(Incoming{.text = R"({"jsonrpc":"2.0","id":)" + std::to_string(*id) +
                                       R"(,"result":{"protocolVersion":")" + std::string(kPreferredVersion) +
                                       R"(","capabilities":{}}})"});
        }
        co_return std::nullopt;
    }
    asio::awaitable<void> close() override {
        in_.reset();
        co_return;
    }

private:
    std::optional<runtime::Sender<Incoming>> in_;
    Exchange* next_ = nullptr;
    asio::steady_timer* gate_ = nullptr;
    bool released_ = false;
};

struct CallerEnd {
    std::promise<void> done;
    bool threw = false;
    std::optional<Reply> reply;
};

// The caller is cancelled just as its send completes: the send's end is already on its way to the
// caller, and the cancellation is handed to the session's strand behind work that holds it. The
// caller goes on; then the next request is sent. Asio's own hand-over posted a pointer into the
// first caller's slot, which by then belonged to the next request's send (or was freed): that
// send was cut by nobody, or the process aborted.
TEST(SessionCancel, ACancellationAsTheSendEndsReachesNoLaterRequest) {
    Loop callers;
    Loop server;
    auto caller = asio::make_strand(callers.io);
    auto owned = std::make_unique<HeldTransport>();
    HeldTransport* transport = owned.get();
    auto session = Session::create(server.io.get_executor(), std::move(owned), Handler{});
    const auto forever = std::chrono::steady_clock::time_point::max();
    auto handshake = asio::co_spawn(caller, session->initialize(std::chrono::steady_clock::now() + kPatience),
                                    asio::use_future);
    ASSERT_EQ(handshake.wait_for(kPatience), std::future_status::ready);
    ASSERT_FALSE(handshake.get().has_value());
    transport->hold = true;

    std::list<CallerEnd> ends;
    auto start = [&](Exchange& x, asio::cancellation_signal& signal) {
        transport->expect(&x);
        CallerEnd& out = ends.emplace_back();
        asio::co_spawn(caller, session->request("tools/call", json::Value::object(), forever),
                       asio::bind_cancellation_slot(signal.slot(), [&out](std::exception_ptr e, Reply r) {
                           out.threw = e != nullptr;
                           if (!e) out.reply = std::move(r);
                           out.done.set_value();
                       }));
        return out.done.get_future();
    };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Exchange first;
        Exchange second;
        testing::cancel_first_then_run_second(
            caller, session->strand(), start, [&] { transport->release(session->strand()); }, first, second);
        if (::testing::Test::HasFatalFailure()) return;
        const CallerEnd& two = ends.back();
        EXPECT_FALSE(two.threw);
        EXPECT_FALSE(second.cancelled);
        ASSERT_TRUE(two.reply.has_value());
        EXPECT_TRUE(two.reply->has_value()) << two.reply->error().message;
    }
    auto closing = asio::co_spawn(caller, session->close(), asio::use_future);
    ASSERT_EQ(closing.wait_for(kPatience), std::future_status::ready);
}

}  // namespace
}  // namespace vortell::mcp::rpc
