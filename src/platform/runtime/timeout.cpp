#include "platform/runtime/timeout.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace vortell::runtime::detail {

namespace asio = boost::asio;

bool Bound::start() {
    running_ = true;
    if (decided_) return false;
    if (deadline_) {
        alarm_ = clock_.alarm_at(*deadline_, strand_, [self = shared_from_this()] { self->end(Ended::timed_out); });
    }
    // The callback runs on the cancelling thread (or here, when the token already is cancelled),
    // and only posts: the bound lives until the registration is reset in `finish`.
    if (stop_.cancellable()) stop_registration_ = stop_.on_cancel([this] { post_end(Ended::stopped); });
    return true;
}

bool Bound::finish(std::exception_ptr error) {
    alarm_.reset();
    stop_registration_.reset();
    if (decided_) return false;
    decided_ = true;
    ended_ = Ended::value;
    error_ = std::move(error);
    return true;
}

void Bound::end(Ended why) {
    if (decided_) return;
    decided_ = true;
    ended_ = why;
    // Never before the child runs: a coroutine cancelled before it started would throw out of
    // co_spawn's own prologue. It then sees the decision in `start` and does not run `op`.
    if (running_) signal_.emit(asio::cancellation_type::terminal);
}

void Bound::post_end(Ended why) {
    asio::post(strand_, [self = shared_from_this(), why] { self->end(why); });
}

asio::any_io_executor strand_for(const asio::any_io_executor& ex) {
    if (ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr) return ex;
    if (ex.target<asio::strand<asio::any_io_executor>>() != nullptr) return ex;
    return asio::make_strand(ex);
}

std::optional<Clock::time_point> deadline_after(std::optional<Clock::duration> limit, Clock& clock) {
    if (!limit) return std::nullopt;
    const Clock::time_point now = clock.now();
    if (*limit > Clock::duration::max() - now.time_since_epoch()) return std::nullopt;
    return now + *limit;
}

}  // namespace vortell::runtime::detail
