// Cancellation that flows from an owner to the work it started.
//
// The owner keeps a `CancelSource`; the work receives `CancelToken`s (cheap copies). A child
// source is cancelled with its parent (a call cancels its provider requests) and can also be
// cancelled alone (one request). Work observes a token three ways: by polling `cancelled()`
// between steps, by a callback (`on_cancel`), or by awaiting `wait()` raced against its own
// operation. `spawn` (spawn.h) additionally turns a cancelled token into Asio cancellation of
// whatever the task awaits.
//
// Everything here is safe to use from any thread.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

namespace vortell::runtime {

class CancelSource;

// Keeps an `on_cancel` callback registered; dropping it unregisters (waiting for the callback if
// it is running on another thread right now).
class CancelRegistration {
public:
    CancelRegistration() = default;
    void reset() { callback_.reset(); }

private:
    friend class CancelToken;
    using Callback = std::stop_callback<std::function<void()>>;
    std::unique_ptr<Callback> callback_;
};

class CancelToken {
public:
    // A token that is never cancelled.
    CancelToken() = default;

    bool cancelled() const { return token_.stop_requested(); }
    // False for a token that can never be cancelled (a default one): nothing to watch.
    bool cancellable() const { return token_.stop_possible(); }

    // Runs `fn` once when the token is cancelled: at once on this thread if it already is, else
    // on the thread that cancels. `fn` must be quick and must not throw.
    [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

    // Completes when the token is cancelled. Its own coroutine being cancelled first ends it
    // with operation_aborted, like any Asio operation.
    boost::asio::awaitable<void> wait() const;

    // A new source cancelled together with this token.
    CancelSource child() const;

private:
    friend class CancelSource;
    explicit CancelToken(std::stop_token token) : token_(std::move(token)) {}
    std::stop_token token_;
};

class CancelSource {
public:
    // A root source, cancelled only by its own `cancel()`.
    CancelSource();

    CancelToken token() const;
    // Idempotent; cancels every child made from this source or its tokens.
    void cancel() const;
    bool cancelled() const;
    // A source cancelled together with this one, or alone by its own `cancel()`.
    CancelSource child() const { return token().child(); }

private:
    friend class CancelToken;
    struct Node;
    std::shared_ptr<Node> node_;
};

}  // namespace vortell::runtime
