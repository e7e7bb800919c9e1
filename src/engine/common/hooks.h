// The engine's common ground (engine/common/), what every room shares: the vocabulary of a
// call and the events it sends to the window (types.h), the interfaces the engine calls but does
// not implement (hooks.h), the area's loggers (log_impl.h) and the character classes of its text
// rules (text_chars.h).
//
// The interfaces the engine calls but does not implement: a transport's call control, the
// desktop shell (`EngineHost`), the document search and the live monitor's tap of one call.
//
// Threads: every object behind these interfaces is shared between a session and the tasks it
// starts, so implementations must be safe to call concurrently. None of them may block: the
// session calls them from its own strand, some of them every 20 ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/json.h"
#include "models/call_enums.h"
#include "models/settings.h"
#include "engine/common/types.h"

namespace vortell::engine {

// What a transport (SIP call, Twilio media stream, browser voice socket, chat test) offers the
// session. Shared by the transport and the session.
class CallControl {
public:
    virtual ~CallControl() = default;
    // One slice of agent audio (16 kHz mono), in playback order. Never blocks: the transport
    // converts and queues it. Called from the session's 20 ms pacing step.
    virtual void send_audio(std::span<const std::int16_t> samples) = 0;
    // Drops agent audio queued and not yet played (the caller interrupted).
    virtual void clear() = 0;
    // Told once, when the session ends; the transport ends its leg of the call.
    virtual void ended(models::CallStatus status, std::optional<std::string> error) = 0;
    virtual bool can_transfer() = 0;
    // Hands the call to `target`. The session bounds the wait (`kTransferWait`, session.h).
    virtual boost::asio::awaitable<Result<void>> transfer(std::string target) = 0;
};

// "invalid_input": "Transfer is only available on phone calls." in the UI language; what a
// transport that cannot transfer answers.
AppError transfer_unavailable();

// What the desktop shell offers the engine. Shared; callable from any task.
class EngineHost {
public:
    virtual ~EngineHost() = default;
    // One UI event to the window. Never fails towards the engine.
    virtual void emit(std::string_view name, json::Value payload) = 0;
    // An event that may be lost when the window falls behind (level meters, chat audio); the
    // default delivers it like any other.
    virtual void emit_lossy(std::string_view name, json::Value payload) { emit(name, std::move(payload)); }
    // A desktop notification, when the settings allow its kind. Never fails towards the engine and
    // never waits for the desktop: it is called from a call's set-up and its session's strand.
    virtual void notify(NotifyKind kind, std::string title, std::string body) = 0;
    // A copy of the current settings.
    virtual models::Settings settings() = 0;
    // The speech-detector model file, none when it cannot be found.
    virtual std::optional<std::filesystem::path> vad_model() = 0;
};

// Serialises `record` and emits it under its event name; a record that cannot be serialised is
// logged ("eveniment {}: {}") and nothing is emitted.
void log_unserialisable(std::string_view name, std::string_view what);
template <class E>
void emit_to(EngineHost& host, const E& record, bool lossy = false) {
    json::Value value;
    try {
        value = json::to_value(record);
    } catch (const std::exception& e) {
        log_unserialisable(E::kName, e.what());
        return;
    }
    if (lossy) {
        host.emit_lossy(E::kName, std::move(value));
    } else {
        host.emit(E::kName, std::move(value));
    }
}

// One passage the document search found.
struct SearchHit {
    std::string doc_id;
    std::string doc_name;
    std::uint32_t chunk = 0;
    std::optional<std::uint32_t> page;
    std::string path;
    std::string heading;
    std::string text;
};

// The document search of the knowledge base; installed once it is ready.
class KnowledgeSearch {
public:
    virtual ~KnowledgeSearch() = default;
    virtual boost::asio::awaitable<Result<std::vector<SearchHit>>> search(std::string question,
                                                                         std::vector<std::string> doc_ids,
                                                                         std::size_t limit) = 0;
};

// The live monitor's view of one telephone call. The session owns it; only the listening flag is
// shared with the monitor's subscribers (an atomic read).
class MonitorTap {
public:
    virtual ~MonitorTap() = default;
    // Someone listens to this call now.
    virtual bool listening() const = 0;
    // Caller samples (none: silence) for `count` frames, paired with queued agent audio.
    virtual void emit(std::span<const std::int16_t> caller, std::size_t count) = 0;
    // Agent audio the caller has heard; the queue keeps at most 120 s, the rest is dropped.
    virtual void agent_heard(std::span<const std::int16_t> samples) = 0;
    virtual std::size_t agent_queued() const = 0;
    virtual void drop_agent() = 0;
    // The call ended with `status`: listeners are told once.
    virtual void ended(models::CallStatus status) = 0;
};

// Opens the monitor tap of a telephone call (the live monitor hub implements it).
class MonitorHubPort {
public:
    virtual ~MonitorHubPort() = default;
    virtual std::unique_ptr<MonitorTap> tap(const std::string& call_id) = 0;
};

}  // namespace vortell::engine
