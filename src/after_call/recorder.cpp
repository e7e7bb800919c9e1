/*
 * Keeps the journal of one after-call run, both in memory and, when recording is on, in the
 * database. Texts pass through `keep`, `kept` or `mask_args`, which hide server secrets, apply the
 * agent's redaction and bound the length. `set_warnings` has to come before `prompt` or `blocked`,
 * since these store the warnings, and `round_started` before the steps and the `round_done` of
 * that round. `run` is also the gate to the tools: it journals a step, makes the call and then
 * completes the step. After a change, `notify` tells the listener.
 */
#include "after_call/recorder.h"

#include <fmt/format.h>

#include "after_call/log_impl.h"
#include "after_call/store.h"
#include "after_call/texts.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/util.h"

namespace vortell::after_call {

namespace {

using i18n::Text;

constexpr Text kSecret{"[secret ascuns]", "[secret hidden]", "[segreto nascosto]", "[secreto oculto]"};
constexpr Text kDryResult{"Probă fără efecte: nu a fost apelat.", "Dry run: not called.",
                          "Prova senza effetti: non è stato chiamato.", "Prueba sin efectos: no se ha llamado."};
// Read by the model in a dry run: it asks the model to carry on as if the tool had worked, so the
// later steps can be tried out too.
constexpr std::string_view kDryForModel =
    "PROBĂ FĂRĂ EFECTE: instrumentul NU a fost apelat (rulare de test). Consideră că ar fi reușit și continuă ca "
    "și cum ar fi reușit.";
constexpr std::string_view kJournalFailed = "Jurnalul rulării nu a putut fi scris: instrumentul nu a fost apelat.";
constexpr std::string_view kArgsBadJson = "Argumentele instrumentului nu sunt JSON valid.";
constexpr std::string_view kArgsNotObject = "Argumentele instrumentului trebuie să fie un obiect JSON.";
constexpr std::string_view kUnavailable = "Serverul MCP nu este disponibil.";

// Rewrites string values at any depth and leaves object keys, numbers and booleans as they are, so
// the JSON keeps its shape.
void redact_walk(json::Value& v, const std::function<std::string(std::string_view)>& redact) {
    if (v.is_string()) {
        v = redact(v.get<std::string>());
    } else if (v.is_array() || v.is_object()) {
        for (auto& child : v) redact_walk(child, redact);
    }
}

}  // namespace

std::string scrub(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    for (const auto& s : secrets) {
        // An empty secret would be found at every position, and the loop would go on inserting
        // markers.
        if (s.empty()) continue;
        std::size_t at = 0;
        const std::string marker = kSecret.str();
        while ((at = out.find(s, at)) != std::string::npos) {
            out.replace(at, s.size(), marker);
            // Jumps over the marker just written. A secret such as "secret" occurs in the marker
            // itself and would otherwise be replaced again without end.
            at += marker.size();
        }
    }
    return out;
}

Recorder::Recorder(RecorderParts parts, const models::AgentInput& agent) : parts_(std::move(parts)) {
    // Takes both the agent's setting and a redaction function; the other methods test only
    // `redact_` before they call `parts_.redact`.
    redact_ = agent.privacy.redact_sensitive && parts_.redact != nullptr;
    if (parts_.tools) {
        std::vector<std::string> ids;
        for (const auto& s : agent.after_call.mcp_servers) ids.push_back(s.server_id);
        secrets_ = parts_.tools->secret_values(ids);
    }
    // Without a database recording is turned off here, so the other methods need to test only
    // `recording` before they use `parts_.db`.
    if (!parts_.db) parts_.recording = false;
}

// The order matters: clipping comes last, because a secret cut in half by the limit would no
// longer match and its first part would stay in the text.
std::string Recorder::keep(std::string_view text, std::size_t max_chars) const {
    std::string out = scrub(text, secrets_);
    if (redact_) out = parts_.redact(out);
    return clip(out, max_chars);
}

i18n::Phrase Recorder::kept(const i18n::Phrase& said, std::size_t max_chars) const {
    return i18n::Phrase::each([&](i18n::UiLanguage lang) {
        // `scrub` writes its marker in the current language, so the language is switched for each
        // version; otherwise an English sentence could carry a Romanian marker.
        const i18n::ScopedLanguage in(lang);
        return keep(said.in(lang), max_chars);
    });
}

void Recorder::set_warnings(const std::vector<i18n::Phrase>& warnings) {
    warnings_.clear();
    for (const auto& w : warnings) warnings_.push_back(kept(w, kKeepChars));
}

std::vector<std::string> Recorder::warnings() const {
    std::vector<std::string> out;
    out.reserve(warnings_.size());
    for (const auto& w : warnings_) out.push_back(w.str());
    return out;
}

namespace {

// The stored form goes to the database so that a later reader can get the text in their own
// language; `str()` gives just one language.
std::vector<std::string> stored_forms(const std::vector<i18n::Phrase>& phrases) {
    std::vector<std::string> out;
    out.reserve(phrases.size());
    for (const auto& p : phrases) out.push_back(p.stored());
    return out;
}

}  // namespace

// Redaction is applied to each string value rather than to the whole text, so it can't damage the
// JSON around it: in {"to":"x","n":5} only "x" is passed to `redact`. Arguments that don't parse
// are redacted as plain text. The clip comes after the dump, so long arguments may be kept as
// cut-off JSON.
std::string Recorder::mask_args(std::string_view args) const {
    std::string out = scrub(args, secrets_);
    if (!redact_) return clip(out, kKeepChars);
    auto parsed = json::parse(out);
    if (!parsed) return clip(parts_.redact(out), kKeepChars);
    redact_walk(*parsed, parts_.redact);
    return clip(json::dump(*parsed), kKeepChars);
}

// A failed journal write is logged and the run goes on. The exception is the first write in `run`,
// which also stops the tool call.
void Recorder::logged(const Result<void>& written) const {
    if (!written) logger().warn("după apel {}: {}", parts_.call_id, written.error().text());
}

void Recorder::notify() const {
    if (parts_.recording && parts_.progress) parts_.progress();
}

// None until the first round has started; steps use it to note the round that asked for them.
std::optional<std::uint32_t> Recorder::last_round() const {
    if (rounds_.empty()) return std::nullopt;
    return rounds_.back().idx;
}

void Recorder::prompt(const models::StageConfig& stage, const std::string& instructions, const ToolSet& tools,
                      const std::string& system, const std::string& user) {
    instructions_ = keep(instructions, kKeepChars);
    tools_.clear();
    for (const auto& spec : tools.specs) {
        AfterCallToolInfo info;
        // `specs` carries the model-facing name, while the journal shows the server's own name for
        // the tool. A spec without a ref is kept under its model-facing name.
        if (auto r = tools.refs.find(spec.name); r != tools.refs.end()) {
            info.server_name = r->second.server_name;
            info.tool = r->second.tool_name;
        } else {
            info.tool = spec.name;
        }
        info.description = keep(spec.description, kKeepDescriptionChars);
        info.parameters = keep(json::dump(spec.parameters), kKeepSchemaChars);
        tools_.push_back(std::move(info));
    }
    std::vector<std::string> offered;
    for (const auto& t : tools_) offered.push_back(t.tool);
    offered_ = std::move(offered);
    system_ = keep(system, kKeepChars);
    user_ = keep(user, kKeepUserChars);
    // The fields above are filled before this test, so a run that isn't recorded still holds its
    // prompt and tools in memory.
    if (!parts_.recording) return;
    store::Prompt p{stage.provider, stage.model, instructions_, tools_, system_, user_, stored_forms(warnings_)};
    logged(parts_.db->with([&](db::Conn& c) { return store::set_prompt(c, parts_.call_id, parts_.run, p, util::now_ms()); }));
    notify();
}

void Recorder::blocked(const std::string& instructions) {
    instructions_ = keep(instructions, kKeepChars);
    offered_ = std::vector<std::string>{};
    tools_.clear();
    if (!parts_.recording) return;
    logged(parts_.db->with([&](db::Conn& c) {
        return store::set_offer(c, parts_.call_id, parts_.run, instructions_, stored_forms(warnings_), util::now_ms());
    }));
    notify();
}

// Writes the row first and adds the step to `steps_` only if that worked, so a caller that gets an
// error knows the step is in neither place. `said` replaces the result in the row alone: the
// database gets every language, the step in memory just one.
Result<void> Recorder::record(const std::optional<std::string>& server_id, AfterCallStep step,
                              const std::optional<i18n::Phrase>& said) {
    if (parts_.recording) {
        AfterCallStep row = step;
        if (said) row.result = said->stored();
        VT_CHECK(parts_.db->with([&](db::Conn& c) { return store::add_step(c, parts_.call_id, parts_.run, server_id, row); }));
    }
    steps_.push_back(std::move(step));
    notify();
    return {};
}

// `ref` is absent when the name the model gave has no known tool behind it; the step then keeps
// that name and has no server. Nothing was run, so the start and finish times are the same.
void Recorder::refused(const std::optional<models::McpToolRef>& ref, const std::string& name, const std::string& args,
                       const i18n::Phrase& reason) {
    AfterCallStep step;
    step.idx = static_cast<std::uint32_t>(steps_.size());
    step.server_name = ref ? ref->server_name : "";
    step.tool = ref ? ref->tool_name : name;
    step.args = mask_args(args);
    step.status = StepStatus::refused;
    // The reason is kept as given (it is the text the model read), but bounded: it can quote
    // whatever the model wrote.
    const i18n::Phrase said = i18n::Phrase::each([&](i18n::UiLanguage lang) {
        const i18n::ScopedLanguage in(lang);
        return clip(reason.in(lang), kKeepChars);
    });
    step.result = said.str();
    step.started_at = util::now_ms();
    step.finished_at = step.started_at;
    step.round = last_round();
    logged(record(ref ? std::optional<std::string>(ref->server_id) : std::nullopt, std::move(step), said));
}

boost::asio::awaitable<std::pair<std::string, bool>> Recorder::run(models::McpToolRef ref, json::Value args) {
    AfterCallStep step;
    step.idx = static_cast<std::uint32_t>(steps_.size());
    step.server_name = ref.server_name;
    step.tool = ref.tool_name;
    const std::string text = json::dump(args);
    step.args = mask_args(text);
    step.started_at = util::now_ms();
    step.round = last_round();
    // A dry run ends here with a finished step, before the tool port is reached, and reports
    // success to the model.
    if (parts_.dry) {
        step.status = StepStatus::dry;
        step.finished_at = util::now_ms();
        step.result = kDryResult.str();
        logged(record(ref.server_id, std::move(step), i18n::Phrase(kDryResult)));
        co_return std::pair{std::string(kDryForModel), true};
    }
    step.status = StepStatus::running;
    const std::uint32_t idx = step.idx;
    // The step is journaled as running before the call, so a tool with real effects is never
    // called without a trace while recording is on. If the write fails, the model gets a failure
    // text and the tool is not called. The step is copied, since it is completed further down.
    if (auto written = record(ref.server_id, step); !written) {
        logged(written);
        co_return std::pair{std::string(kJournalFailed), false};
    }
    ToolAnswer out;
    // Only an object can be sent as arguments. A discarded value is what a failed parse leaves
    // behind, so it gets the text about invalid JSON; an array or a number gets the other one.
    if (!args.is_object()) {
        out.for_model = std::string(args.is_discarded() ? kArgsBadJson : kArgsNotObject);
    } else if (!parts_.tools) {
        out.for_model = std::string(kUnavailable);
    } else {
        // The tool-server port owns the time budget, the reconnection and the texts, and marks
        // the result as external data for the model.
        auto calling = parts_.tools->call(ref, std::move(args));
        out = co_await std::move(calling);
    }
    // The failure texts set above have no `said`, so the model's text is journaled as it stands,
    // the same in every language.
    if (out.said.str().empty() && !out.for_model.empty()) out.said = i18n::Phrase::verbatim(out.for_model);
    // The journal keeps the answer with its framing in every UI language (a run's views read it in
    // the language of each read), each sentence masked in its own language. The tool's words sit
    // inside the form, so whatever they begin with never reads as one of the system's texts.
    const i18n::Phrase said = kept(out.said, kKeepChars);
    step.status = out.ok ? StepStatus::succeeded : StepStatus::failed;
    step.result = said.str();
    step.finished_at = util::now_ms();
    if (parts_.recording) {
        // A failure here is only logged: the tool has already answered, and the model still has to
        // get that answer.
        logged(parts_.db->with([&](db::Conn& c) {
            return store::end_step(c, parts_.call_id, parts_.run, idx, step.status, said.stored(), util::now_ms());
        }));
    }
    // `idx` was the size of `steps_` just before `record` added this step, with no suspension in
    // between, so it still names the step's own slot after the await.
    steps_[idx] = std::move(step);
    notify();
    // The model receives the answer as the port gave it; masking and clipping apply only to the
    // journal's copy.
    co_return std::pair{std::move(out.for_model), out.ok};
}

void Recorder::round_started(std::uint32_t idx) {
    AfterCallRound round;
    round.idx = idx;
    round.started_at = util::now_ms();
    if (parts_.recording) {
        logged(parts_.db->with(
            [&](db::Conn& c) { return store::round_started(c, parts_.call_id, parts_.run, idx, round.started_at); }));
    }
    rounds_.push_back(std::move(round));
    notify();
}

void Recorder::round_done(std::uint32_t idx, const RoundLog& log) {
    AfterCallRound* round = nullptr;
    for (auto& r : rounds_) {
        if (r.idx == idx) {
            round = &r;
            break;
        }
    }
    // A round that was never started is ignored: nothing is written and the listener isn't told.
    if (!round) return;
    round->finished_at = util::now_ms();
    round->text = keep(log.text, kKeepChars);
    round->reasoning = log.reasoning ? std::optional(keep(*log.reasoning, kKeepChars)) : std::nullopt;
    round->error = log.error ? std::optional(keep(log.error->str(), kKeepChars)) : std::nullopt;
    round->reasoning_hidden = log.reasoning_hidden;
    round->input_tokens = log.usage ? std::optional(log.usage->first) : std::nullopt;
    round->output_tokens = log.usage ? std::optional(log.usage->second) : std::nullopt;
    if (parts_.recording) {
        AfterCallRound row = *round;
        // The round in memory has the error in one language, so the row gets the masked phrase in
        // its stored form instead.
        if (log.error) row.error = kept(*log.error, kKeepChars).stored();
        logged(parts_.db->with([&](db::Conn& c) { return store::round_done(c, parts_.call_id, parts_.run, row); }));
    }
    notify();
}

}  // namespace vortell::after_call
