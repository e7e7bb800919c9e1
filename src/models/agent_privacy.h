// Recording, retention and data-protection switches of an agent, and its access rules to the
// folders and documents of the knowledge base.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace vortell::models {

struct AgentPrivacy {
    bool record = true;  // voice calls are recorded only when this is on and no_personal_data off
    // Days this agent's call data is kept; absent: the application-wide setting applies. 0 is a
    // value (the front end shows it as keeping the data forever), not absence.
    std::optional<std::uint32_t> retention_days;
    bool no_personal_data = false;  // no recording and no stored transcript turns
    bool dnc_detection = true;
    bool redact_sensitive = true;   // mask identity numbers, cards and e-mails in stored turns

    bool operator==(const AgentPrivacy&) const = default;
};
constexpr auto json_record(const AgentPrivacy*) {
    using P = AgentPrivacy;
    return json::record<P>("AgentPrivacy", json::def("record", &P::record),
                           json::def("retention_days", &P::retention_days),
                           json::def("no_personal_data", &P::no_personal_data),
                           json::def("dnc_detection", &P::dnc_detection),
                           json::def("redact_sensitive", &P::redact_sensitive));
}

enum class KnowledgeNodeKind : std::uint8_t { folder, doc };
VORTELL_JSON_ENUM(KnowledgeNodeKind, "folder", "doc")

// Gives (allow) or refuses the agent one folder, with all its content, or one document. The
// store drops blank and repeated node ids when it saves an agent; the reader keeps them.
struct KnowledgeRule {
    KnowledgeNodeKind kind = KnowledgeNodeKind::folder;
    std::string node_id;
    bool allow = true;

    bool operator==(const KnowledgeRule&) const = default;
};
constexpr auto json_record(const KnowledgeRule*) {
    using R = KnowledgeRule;
    return json::record<R>("KnowledgeRule", json::req("kind", &R::kind),
                           json::req("node_id", &R::node_id), json::req("allow", &R::allow));
}

}  // namespace vortell::models
