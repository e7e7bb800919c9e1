/*
 * Holds one table that pairs database columns with a test of their stored text and a function
 * giving the text to use when that test fails. The tests are small templates and functions over
 * the JSON reader and the enumerations, and the replacements are plain functions too, so a row of
 * the table is just two names and two function pointers. `key_columns` completes it by telling
 * which columns identify a row of a given table. Nothing here touches the database or keeps
 * changing state.
 */
#include "db/shapes.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>

#include "core/json.h"
#include "models/agent.h"
#include "models/call.h"
#include "models/call_enums.h"
#include "models/call_measurements.h"
#include "models/document.h"
#include "models/phone_number.h"

namespace vortell::db::shapes {
namespace {

// For columns holding JSON: the text must parse and the value must also read as `T`, so
// well-formed JSON of the wrong shape fails as well.
template <class T>
bool reads_as(std::string_view text) {
    auto v = json::parse(text);
    return v && json::read<T>(*v).has_value();
}

// For columns holding a bare word such as `inbound`, with no JSON quotes around it, which is why
// the text is not parsed first.
template <json::HasEnum E>
bool names_one(std::string_view text) {
    return json::enum_from_str<E>(text).has_value();
}

// Checks the outer shape only; the members are not looked at.
bool object(std::string_view text) {
    auto v = json::parse(text);
    return v && v->is_object();
}

// The elements are not checked, so `[1]` passes just as `[{}]` does.
bool array(std::string_view text) {
    auto v = json::parse(text);
    return v && v->is_array();
}

// The texts of an enumeration of an area above this one, as the schema's CHECK lists them.
#define VT_ONE_OF(NAME, ...)                                                                          \
    bool NAME(std::string_view text) {                                                                \
        constexpr std::string_view names[] = {__VA_ARGS__};                                           \
        return std::find(std::begin(names), std::end(names), text) != std::end(names);                \
    }
// The match is on the whole word, case included: `Done` is not `done`. A word the schema gains
// must be added here too, or rows holding it count as unreadable.
VT_ONE_OF(sip_kind, "twilio", "generic", "telnyx", "zadarma")
VT_ONE_OF(run_status, "pending", "running", "done", "error", "interrupted", "skipped")
VT_ONE_OF(step_status, "running", "succeeded", "failed", "refused", "unknown", "dry")
VT_ONE_OF(skip_reason, "disabled", "no_instructions", "privacy", "silent", "agent_missing")
VT_ONE_OF(run_limit, "rounds", "tools", "time")
#undef VT_ONE_OF

// The `advanced` column of an agent: an object whose own members read; "after_call" and
// "fallbacks" inside it are read leniently by the agent store.
bool agent_advanced(std::string_view text) {
    auto v = json::parse(text);
    return v && v->is_object() && json::read<models::AgentAdvanced>(*v).has_value();
}

// For columns whose replacement is no value at all, such as the `latency` of a call.
std::optional<std::string> null() { return std::nullopt; }
// The constant is a template argument, so each one yields a function of its own whose address fits
// in the table. A string literal can't be such an argument, hence the named constants below.
template <const std::string_view& Text>
std::optional<std::string> text() {
    return std::string(Text);
}
// The JSON of a default-built `T`, so the replacement follows the type's own defaults when they
// change.
template <class T>
std::optional<std::string> written() {
    return json::to_text(T{});
}
// Not `written<AgentPrivacy>`: an unreadable privacy column gets the fixed strict values of
// `unread_privacy`, whatever the type's defaults are.
std::optional<std::string> privacy() { return json::to_text(unread_privacy()); }

constexpr std::string_view kEmptyList = "[]";
constexpr std::string_view kEmptyObject = "{}";
constexpr std::string_view kSip = "sip";
constexpr std::string_view kInbound = "inbound";
constexpr std::string_view kError = "error";
constexpr std::string_view kTool = "tool";
constexpr std::string_view kPaused = "paused";
constexpr std::string_view kBlue = "blue";
constexpr std::string_view kRomanian = "ro-RO";
constexpr std::string_view kStream = "stream";
constexpr std::string_view kTxt = "txt";
constexpr std::string_view kGeneric = "generic";
constexpr std::string_view kInterrupted = "interrupted";
// Claims neither success nor failure for a step whose status can't be read.
constexpr std::string_view kUnknown = "unknown";

using namespace models;

// Each row gives table, column, test and replacement. A `calls.direction` of `sideways` fails
// `names_one<CallDirection>` and is answered with `inbound`, while the same word in `calls.mode`
// is answered with nothing. A replacement text has to pass the test in its own row, as `generic`
// is in the list of `sip_kind`; otherwise the replaced value would be unreadable again.
const Column kColumns[] = {
    {"calls", "source", names_one<CallSource>, text<kSip>},
    {"calls", "direction", names_one<CallDirection>, text<kInbound>},
    // Never live: a live call cannot be deleted, and only a start-up closes one.
    {"calls", "status", names_one<CallStatus>, text<kError>},
    {"calls", "mode", names_one<EngineMode>, null},
    {"calls", "engine", reads_as<EngineSnapshot>, null},
    {"calls", "extracted", reads_as<std::vector<ExtractedField>>, text<kEmptyList>},
    {"calls", "latency", reads_as<CallLatency>, null},
    {"calls", "webhook_status", reads_as<WebhookDelivery>, null},
    {"calls", "end_reason", reads_as<CallEndReason>, null},
    {"calls", "clock", reads_as<CallClock>, null},
    {"calls", "outcome", names_one<CallOutcome>, null},
    {"call_turns", "role", names_one<TurnRole>, text<kTool>},
    {"call_turns", "meta", reads_as<TurnMeta>, text<kEmptyObject>},
    {"agents", "status", names_one<AgentStatus>, text<kPaused>},
    {"agents", "color", names_one<AgentColor>, text<kBlue>},
    {"agents", "language", names_one<AgentLanguage>, text<kRomanian>},
    {"agents", "stt", reads_as<StageConfig>, written<StageConfig>},
    {"agents", "llm", reads_as<StageConfig>, written<StageConfig>},
    {"agents", "tts", reads_as<StageConfig>, written<StageConfig>},
    {"agents", "tools", reads_as<std::vector<ToolDef>>, text<kEmptyList>},
    {"agents", "webhooks", reads_as<AgentWebhooks>, written<AgentWebhooks>},
    {"agents", "advanced", agent_advanced, text<kEmptyObject>},
    {"agents", "privacy", reads_as<AgentPrivacy>, privacy},
    {"agents", "knowledge_doc_ids", reads_as<std::vector<std::string>>, text<kEmptyList>},
    {"agents", "mcp_servers", reads_as<std::vector<AgentMcpServer>>, text<kEmptyList>},
    {"agents", "languages", reads_as<std::vector<LanguageProfile>>, text<kEmptyList>},
    // A carrier that names none: a number added by hand, which no step takes to a carrier.
    {"numbers", "provider", names_one<NumberProvider>, text<kSip>},
    {"numbers", "status", names_one<NumberStatus>, text<kError>},
    {"numbers", "route", names_one<NumberRoute>, text<kStream>},
    {"numbers", "schedule", reads_as<Schedule>, written<Schedule>},
    {"numbers", "forward_rules", reads_as<ForwardRules>, written<ForwardRules>},
    // Never fetched as an address.
    {"documents", "kind", names_one<DocKind>, text<kTxt>},
    {"documents", "status", names_one<DocStatus>, text<kError>},
    {"documents", "tags", reads_as<std::vector<std::string>>, text<kEmptyList>},
    {"knowledge_folders", "tags", reads_as<std::vector<std::string>>, text<kEmptyList>},
    {"mcp_servers", "config", object, text<kEmptyObject>},
    {"mcp_servers", "tools", array, text<kEmptyList>},
    {"sip_accounts", "kind", sip_kind, text<kGeneric>},
    {"sip_accounts", "config", object, text<kEmptyObject>},
    {"after_call_runs", "status", run_status, text<kInterrupted>},
    {"after_call_runs", "skip_reason", skip_reason, null},
    {"after_call_runs", "limit_hit", run_limit, null},
    {"after_call_runs", "agent", reads_as<AgentInput>, null},
    {"after_call_runs", "tools", array, null},
    {"after_call_runs", "warnings", reads_as<std::vector<std::string>>, null},
    {"after_call_steps", "status", step_status, text<kUnknown>},
};

constexpr std::string_view kId[] = {"id"};
constexpr std::string_view kTurnKey[] = {"call_id", "idx"};
constexpr std::string_view kRunKey[] = {"call_id", "run"};
// All three are needed: `idx` counts within a run and `run` within a call, so a shorter key could
// match several rows.
constexpr std::string_view kStepKey[] = {"call_id", "run", "idx"};
constexpr std::string_view kChunkKey[] = {"doc_id", "idx"};
constexpr std::string_view kSettingKey[] = {"key"};

}  // namespace

// A view of `kColumns`, which lives as long as the program; its length follows the array when rows
// are added.
const std::span<const Column> COLUMNS{kColumns};

// The spans point at the static arrays above, so a caller may keep them. Some tables named here,
// such as `chunks` and `settings`, have no row in `kColumns`.
std::span<const std::string_view> key_columns(std::string_view table) {
    if (table == "call_turns") return kTurnKey;
    if (table == "after_call_runs") return kRunKey;
    if (table == "after_call_steps" || table == "after_call_rounds") return kStepKey;
    if (table == "chunks") return kChunkKey;
    if (table == "settings") return kSettingKey;
    if (table == "knowledge_access" || table == "doc_versions" || table == "calls" || table == "agents" ||
        table == "numbers" || table == "documents" || table == "knowledge_folders" || table == "mcp_servers" ||
        table == "sip_accounts") {
        return kId;
    }
    // An unlisted table gets an empty span, which means no known key. A table added to `kColumns`
    // needs its key added above as well.
    return {};
}

// The strict answer when an agent's choice can't be read: no recording and no personal data. The 0
// days match what `retention_days` falls back to in the settings.
models::AgentPrivacy unread_privacy() {
    return models::AgentPrivacy{.record = false, .retention_days = 0, .no_personal_data = true};
}

}  // namespace vortell::db::shapes
