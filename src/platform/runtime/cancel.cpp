/*
 * Carries cancellation over std::stop_source: copies of a source share one node, and callbacks
 * registered on its tokens pass a stop on to child sources and waiting coroutines. Links run from
 * parent to child only. A token that outlives every copy of its child source no longer follows the
 * parent.
 */
#include "platform/runtime/cancel.h"

#include <mutex>

#include <boost/system/system_error.hpp>
#include <boost/asio/error.hpp>

#include "platform/runtime/notifier.h"

namespace vortell::runtime {

namespace asio = boost::asio;

struct CancelSource::Node {
    std::stop_source source;
    // The link to the parent: requests stop on `source` when the parent is cancelled. Dropped
    // with the node, so a finished child leaves nothing behind in its parent.
    CancelRegistration parent_link;
};

CancelSource::CancelSource() : node_(std::make_shared<Node>()) {}

CancelToken CancelSource::token() const { return CancelToken(node_->source.get_token()); }

void CancelSource::cancel() const { node_->source.request_stop(); }

bool CancelSource::cancelled() const { return node_->source.stop_requested(); }

CancelRegistration CancelToken::on_cancel(std::function<void()> fn) const {
    CancelRegistration registration;
    // A token that cannot be cancelled yields an empty registration, and `fn` is dropped without
    // running.
    if (token_.stop_possible()) {
        registration.callback_ = std::make_unique<CancelRegistration::Callback>(token_, std::move(fn));
    }
    return registration;
}

CancelSource CancelToken::child() const {
    CancelSource child;
    // Captures the stop state, not the node: the node owns this callback, so capturing it would
    // form a cycle.
    std::stop_source target = child.node_->source;
    child.node_->parent_link = on_cancel([target]() mutable { target.request_stop(); });
    return child;
}

asio::awaitable<void> CancelToken::wait() const {
    struct Waiter {
        explicit Waiter(asio::any_io_executor ex) : notifier(std::move(ex)) {}
        std::mutex mu;
        bool fired = false;  // GUARDED_BY(mu)
        detail::Notifier notifier;
    };
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    auto fire = [waiter] {
        std::lock_guard lock(waiter->mu);
        waiter->fired = true;
        waiter->notifier.wake_locked();
    };
    // Register without holding `mu`: on an already cancelled token `fire` runs inside this call
    // and locks it. `fired` then records the stop for `ready`.
    CancelRegistration registration = on_cancel(fire);
    auto ready = [&waiter] { return waiter->fired; };
    const detail::Wake wake = co_await waiter->notifier.park(waiter->mu, ready);
    if (wake == detail::Wake::cancelled) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

}  // namespace vortell::runtime
