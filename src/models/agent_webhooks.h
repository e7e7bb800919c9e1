// The two addresses an agent calls around each call (a pre-call lookup of the caller and the
// post-call delivery of the call's data), the vault account of the authorisation header sent to
// both, and which optional parts the post-call data carries.
//
// The header text is a secret: it lives in the vault only, the record names its account. The
// store trims the addresses and refuses ones that are not http(s) when it saves an agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vortell::models {

// Which optional parts the post-call data carries; a part that is off is left out entirely.
struct WebhookFields {
    bool transcript = true;   // "transcript"
    bool summary = true;      // "summary" and "outcome_reason"
    bool extracted = true;    // "extracted"
    bool recording = false;   // "recording_path"
    bool duration = true;     // "duration_ms"
    bool cost = true;         // "cost_usd"

    bool operator==(const WebhookFields&) const = default;
};
// Read on its own the record is strict: the first four keys are required (array form: four to
// six values); only duration and cost fall back to true.
constexpr auto json_record(const WebhookFields*) {
    using F = WebhookFields;
    return json::record<F>("WebhookFields", json::req("transcript", &F::transcript),
                           json::req("summary", &F::summary), json::req("extracted", &F::extracted),
                           json::req("recording", &F::recording), json::def("duration", &F::duration),
                           json::def("cost", &F::cost));
}

struct AgentWebhooks {
    // GET before the conversation; every "{numar}" stands for the caller's number. Absent: none.
    std::optional<std::string> pre_call_url;
    // POST of the call's data (event "call.ended") after each call. Absent: nothing is sent.
    std::optional<std::string> post_call_url;
    // The vault account holding the authorisation header ("agent:{id}:webhook_auth").
    std::optional<std::string> auth_header_ref;
    WebhookFields fields;  // absent key: the default switches; null fails

    bool operator==(const AgentWebhooks&) const = default;
};
constexpr auto json_record(const AgentWebhooks*) {
    using W = AgentWebhooks;
    return json::record<W>("AgentWebhooks", json::def("pre_call_url", &W::pre_call_url),
                           json::def("post_call_url", &W::post_call_url),
                           json::def("auth_header_ref", &W::auth_header_ref),
                           json::def("fields", &W::fields));
}

// "agent:{agent_id}:webhook_auth": the vault account of an agent's webhook header.
std::string webhook_auth_account(std::string_view agent_id);

}  // namespace vortell::models
