// The live sessions of the process and the admission gate the updater closes before it installs
// an update.
//
// A handle is registered while its session starts and removed by its finalisation; the
// registry's copy holds a sender of the session's inbox, so the inbox stays open while the
// session is registered. Two mutexes: `gate_mu_` then `sessions_mu_`, taken together only by
// `try_close_for_update` in that order; every other operation takes one of them for its own
// duration. `LiveInfo` has its own lock, shared with the session, and is never read under the
// registry's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/phrase.h"
#include "engine/session/caller_feed.h"
#include "engine/session/control.h"
#include "engine/session/internal.h"
#include "engine/common/types.h"
#include "platform/runtime/channel.h"

namespace vortell::engine {

// What the window shows of a live call, updated by its session.
// The last lines are the turns as kept (their masks in each UI language), written out when read.
struct LiveInfo {
    std::optional<i18n::Phrase> last_caller_text;
    std::optional<i18n::Phrase> last_agent_text;
    CallPhase phase = CallPhase::connecting;
};
struct LiveCell {
    std::mutex mu;
    LiveInfo info;  // GUARDED_BY(mu)

    LiveInfo read() {
        std::lock_guard lock(mu);
        return info;
    }
};

// Recycled caller-audio buffers of one session: a transport takes one per frame and the session
// gives it back once the frame is handled, so steady audio allocates nothing. The lock is the
// session's own, never shared across calls.
class FramePool {
public:
    std::vector<std::int16_t> take(std::span<const std::int16_t> samples);
    void give(std::vector<std::int16_t> buffer);

private:
    static constexpr std::size_t kKept = 16;
    std::mutex mu_;
    std::vector<std::vector<std::int16_t>> free_;  // GUARDED_BY(mu_)
};

struct SessionHandle {
    std::string id;       // UUID v4 text; the registry key
    std::string call_id;  // the call row
    std::optional<std::string> token;
    runtime::Sender<InboxItem> tx;
    std::shared_ptr<LiveCell> live;
    models::CallSource source = models::CallSource::sip;
    std::shared_ptr<FramePool> frames;
    // The lock-free way of caller audio into the session (none: every frame takes the inbox).
    std::shared_ptr<CallerFeed> feed;

    // Puts a message in the session's inbox; false when the session has ended.
    bool send(SessionControl message) const { return tx.send(InboxItem{std::move(message)}); }
    // One frame of caller audio (16 kHz mono): into the session's feed, which it takes on its
    // 20 ms tick, or (no feed, or the feed full) through the inbox in a recycled buffer. False
    // when the session has ended. Never blocks; allocates only on the inbox path.
    bool send_audio(std::span<const std::int16_t> samples) const;
};

// The updater's interface to the engine (implemented by the registry).
class CallGate {
public:
    struct Answer {
        bool closed = false;
        std::uint32_t busy = 0;  // phone calls live or starting, when not closed
    };
    virtual ~CallGate() = default;
    virtual Answer try_close() = 0;
    virtual void reopen() = 0;
};

class SessionRegistry final : public CallGate {
public:
    // One admitted start; dropping it ends the start's count in the gate.
    class Admitted {
    public:
        explicit Admitted(SessionRegistry* registry) : registry_(registry) {}
        Admitted(Admitted&& other) noexcept : registry_(std::exchange(other.registry_, nullptr)) {}
        Admitted& operator=(Admitted&&) = delete;
        ~Admitted();

    private:
        SessionRegistry* registry_;
    };

    // None while the gate is closed for an update.
    std::optional<Admitted> admit();
    void insert(SessionHandle handle);
    std::optional<SessionHandle> get(std::string_view session_id) const;
    std::optional<SessionHandle> by_call(std::string_view call_id) const;
    // A token works once: the stored handle's token is cleared, the returned clone has none.
    std::optional<SessionHandle> take_by_token(std::string_view token);
    std::optional<SessionHandle> remove_by_call(std::string_view call_id);
    std::vector<SessionHandle> list() const;
    std::size_t size() const;
    std::uint32_t pending() const;

    // Closed only when no phone call is live or starting (test sessions do not count once
    // registered); busy with their count otherwise.
    Answer try_close_for_update();
    Answer try_close() override { return try_close_for_update(); }
    void reopen() override;

    // Waits up to `limit` for every registered session and start in progress to end; true when
    // none is left. Not from a runtime thread.
    bool wait_empty(std::chrono::steady_clock::duration limit);

private:
    void released();
    void notify_if_empty();

    mutable std::mutex gate_mu_;
    // Written under gate_mu_; read without it only by `wait_empty`.
    std::atomic<std::uint32_t> pending_{0};
    bool closed_ = false;        // GUARDED_BY(gate_mu_)

    mutable std::mutex sessions_mu_;
    std::unordered_map<std::string, SessionHandle> sessions_;  // GUARDED_BY(sessions_mu_)
    std::condition_variable_any empty_cv_;
};

}  // namespace vortell::engine
