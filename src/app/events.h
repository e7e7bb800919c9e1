// Events to the front end: a name and one JSON payload, fanned out to every subscribed sink (the
// native window, the browser test transport, a test recorder).
//
// Emitting never fails its caller and never blocks on a listener: each sink posts to its own
// thread; a sink that refuses is logged at Warn ("nu am putut emite {}: {}") and the others still
// receive the event. Safe from any thread. No history is kept: with nobody subscribed an event
// costs its serialisation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "core/json.h"
#include "models/events.h"

namespace vortell::app {

// The twenty event names; the core emits no other.
namespace event_names {
inline constexpr std::string_view kDataChanged = "data:changed";
inline constexpr std::string_view kCallsDeleteProgress = "calls:delete_progress";
inline constexpr std::string_view kUpdateStatus = "update:status";
inline constexpr std::string_view kLocalProgress = "local:progress";
inline constexpr std::string_view kMcpStatus = "mcp:status";
inline constexpr std::string_view kServerStatus = "server:status";
inline constexpr std::string_view kTransferProgress = "transfer:progress";
inline constexpr std::string_view kChatGptStatus = "chatgpt:status";
inline constexpr std::string_view kAvailabilityStatus = "availability:status";
inline constexpr std::string_view kTunnelStatus = "tunnel:status";
inline constexpr std::string_view kCallTurn = "call:turn";
inline constexpr std::string_view kCallAudio = "call:audio";
inline constexpr std::string_view kCallEnded = "call:ended";
inline constexpr std::string_view kCallLevel = "call:level";
inline constexpr std::string_view kCallState = "call:state";
inline constexpr std::string_view kCallPartial = "call:partial";
inline constexpr std::string_view kCallStarted = "call:started";
inline constexpr std::string_view kKnowledgeProgress = "knowledge:progress";
inline constexpr std::string_view kAfterCallProgress = "after_call:progress";
inline constexpr std::string_view kSipStatus = "sip:status";
}  // namespace event_names

class Events {
public:
    using SubscriptionId = std::uint64_t;

    // Adds a sink; it receives every event emitted from now on until unsubscribed.
    SubscriptionId subscribe(std::shared_ptr<bridge::EventSink> sink);
    void unsubscribe(SubscriptionId id);
    std::size_t sink_count() const;

    // Sends `payload_json` (compact JSON text) under `name` to every sink.
    void emit_text(std::string_view name, const std::string& payload_json) const;
    // Serialises and sends any JSON value.
    void emit_json(std::string_view name, const json::Ordered& payload) const;
    // Serialises a typed record and sends it.
    template <class T>
    void emit(std::string_view name, const T& payload) const {
        emit_json(name, json::to_ordered(payload));
    }
    // "data:changed" with the entity and the changed item's id (absent: null; empty: "").
    void data_changed(models::DataEntity entity, std::optional<std::string_view> id = std::nullopt) const;

private:
    struct Entry {
        SubscriptionId id;
        std::shared_ptr<bridge::EventSink> sink;
    };
    using List = std::vector<Entry>;

    mutable std::mutex mu_;
    std::shared_ptr<const List> sinks_ = std::make_shared<const List>();  // GUARDED_BY(mu_)
    SubscriptionId next_id_ = 1;                                          // GUARDED_BY(mu_)
};

}  // namespace vortell::app
