/*
 * Turns a stored call into the Romanian message a model reads about it. facts collects the call's
 * own data, its transcript lines and short accounts of the earlier calls that its memory turns
 * point to; this is the step that reads the database. user_message then only lays out text in
 * tagged sections. It takes the transcript lines as a separate argument, so a caller can pass just
 * the later part of a long call together with a summary of the beginning.
 */
#include "after_call/context.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/utf8.h"
#include "core/util.h"
#include "db/calls.h"

namespace vortell::after_call::context {

namespace {

// Turns of this tool are treated apart: transcript_lines leaves them out, and facts reads the call
// ids in their result.
constexpr std::string_view kMemoryTool = "memorie_apelant";

// Minutes run on past the hour: 3,725,000 ms gives "62:05". A negative time is shown as "00:00".
std::string stamp(std::int64_t at_ms) {
    if (at_ms < 0) at_ms = 0;
    return fmt::format("{:02}:{:02}", at_ms / 60000, (at_ms / 1000) % 60);
}

bool blank(const std::optional<std::string>& s) {
    return !s || s->find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

std::string_view outcome_word(models::CallOutcome o) {
    switch (o) {
        case models::CallOutcome::achieved: return "reușit";
        case models::CallOutcome::partial: return "parțial";
        case models::CallOutcome::not_achieved: return "nereușit";
        case models::CallOutcome::no_conversation: return "fără conversație";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new outcome has no word.
    return "";
}

std::string_view status_word(models::CallStatus s) {
    switch (s) {
        case models::CallStatus::live: return "live";
        case models::CallStatus::resolved: return "resolved";
        case models::CallStatus::transferred: return "transferred";
        case models::CallStatus::error: return "error";
        case models::CallStatus::hangup: return "hangup";
    }
    return "";
}

}  // namespace

// Swaps angle brackets for look-alike characters, so that quoted text can't open or close one of
// the message's tags. Going byte by byte is sound in UTF-8, where these two ASCII values never
// occur inside a longer character.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '<') out += "‹";
        else if (c == '>') out += "›";
        else out += c;
    }
    return out;
}

// Leaves white space and line breaks as they are. The limit counts characters, not bytes, and the
// "…" comes on top of it.
std::string clip(std::string_view text, std::size_t max_chars) {
    if (utf8::scalar_count(text) <= max_chars) return std::string(text);
    return std::string(utf8::first_scalars(text, max_chars)) + "…";
}

std::vector<std::string> transcript_lines(const std::vector<models::CallTurn>& turns) {
    std::vector<std::string> out;
    for (const auto& t : turns) {
        const std::string at = stamp(t.at_ms);
        switch (t.role) {
            case models::TurnRole::agent:
                out.push_back(fmt::format("[{}] Agent{}: {}", at, t.meta.interrupted ? " (întrerupt de client)" : "",
                                          escape(t.text)));
                break;
            case models::TurnRole::caller:
                out.push_back(fmt::format("[{}] Client: {}", at, escape(t.text)));
                break;
            case models::TurnRole::tool: {
                // This break leaves the switch, not the loop: the turn gives no line, so there can
                // be fewer lines than turns.
                if (t.meta.tool_name && *t.meta.tool_name == kMemoryTool) break;
                const std::string args = t.meta.tool_args ? escape(clip(*t.meta.tool_args, kToolArgsChars)) : "";
                // A tool turn without a stored result shows its text instead; below, one without a
                // success flag is shown as successful.
                const std::string result = escape(clip(t.meta.tool_result ? *t.meta.tool_result : t.text,
                                                       kToolResultChars));
                out.push_back(fmt::format("[{}] Instrument {} ({}) cu {} → {}", at,
                                          t.meta.tool_name.value_or("instrument"),
                                          t.meta.tool_ok.value_or(true) ? "reușit" : "eșuat", args, result));
                break;
            }
        }
    }
    return out;
}

CallFacts facts(db::Conn& conn, const models::Call& call, const std::vector<models::CallTurn>& turns) {
    CallFacts f;
    std::vector<std::string> memory;
    for (const auto& t : turns) {
        if (!t.meta.tool_name || *t.meta.tool_name != kMemoryTool || !t.meta.tool_result) continue;
        auto ids = json::parse(*t.meta.tool_result);
        // An unreadable note, and further down a call that can't be loaded, is skipped without an
        // error, so the memory section gets shorter but the facts still come back.
        if (!ids || !ids->is_array()) continue;
        for (const auto& id : *ids) {
            if (!id.is_string()) continue;
            auto earlier = db::calls::get(conn, id.get<std::string>());
            if (!earlier) continue;
            std::string fields;
            for (const auto& x : earlier->extracted) {
                if (!fields.empty()) fields += "; ";
                fields += fmt::format("{}: {}", x.label, x.value);
            }
            // Summary and fields are escaped here because user_message inserts the memory block as
            // it stands.
            memory.push_back(fmt::format("- apelul {} ({}): {}{}", earlier->id,
                                         util::format_local_datetime(earlier->started_at, 0),
                                         escape(earlier->summary.value_or("fără rezumat")),
                                         fields.empty() ? "" : fmt::format(" [{}]", escape(fields))));
        }
    }
    // With no accounts gathered, f.memory stays unset and user_message omits the whole section.
    if (!memory.empty()) {
        std::string joined;
        for (const auto& m : memory) {
            if (!joined.empty()) joined += "\n";
            joined += m;
        }
        f.memory = std::move(joined);
    }
    // Whole seconds, rounded down: 61,900 ms becomes 61.
    if (call.duration_ms) f.duration_s = *call.duration_ms / 1000;
    f.id = call.id;
    f.agent_name = call.agent_name;
    f.caller = call.from_number;
    f.called = call.to_number;
    f.forwarded_from = call.forwarded_from;
    if (call.end_reason) f.end_reason = call.end_reason->describe();
    f.status = std::string(status_word(call.status));
    if (call.outcome) {
        f.verdict = std::string(outcome_word(*call.outcome));
        // The reason is added unescaped, as user_message escapes the finished verdict; escaping it
        // here too would be redundant.
        if (!blank(call.outcome_reason)) *f.verdict += fmt::format(" ({})", *call.outcome_reason);
    }
    f.lines = transcript_lines(turns);
    return f;
}

std::string user_message(const CallFacts& f, const std::optional<std::string>& summary,
                         const std::vector<std::string>& lines, const std::vector<std::string>& previous) {
    std::string m = "<date_apel>\n";
    m += fmt::format("id: {}\n", f.id);
    m += fmt::format("numărul apelantului: {}\n", f.caller.value_or("necunoscut"));
    m += fmt::format("numărul apelat: {}\n", f.called.value_or("necunoscut"));
    if (f.forwarded_from) m += fmt::format("redirecționat de la: {}\n", *f.forwarded_from);
    if (f.duration_s) m += fmt::format("durata: {} s\n", *f.duration_s);
    if (f.end_reason) m += fmt::format("motivul închiderii: {}\n", escape(*f.end_reason));
    if (f.verdict) m += fmt::format("verdictul apelului: {}\n", escape(*f.verdict));
    m += "</date_apel>\n";
    if (f.memory) m += fmt::format("<memorie>\nApelurile anterioare ale aceluiași număr:\n{}\n</memorie>\n", *f.memory);
    m += "<transcriere>\n";
    // With a summary present, the lines that follow are announced as the continuation, so they
    // should begin where the summarised part ends.
    if (summary) {
        m += fmt::format("[Rezumatul primei părți a apelului, prea lungă pentru a fi inclusă întreagă]\n{}\n"
                         "[Continuarea, întreagă:]\n",
                         escape(*summary));
    }
    if (lines.empty()) m += "(fără replici)\n";
    // Written as they are, because transcript_lines has already escaped the spoken and tool texts;
    // the lines of previous runs below are escaped on the spot.
    for (const auto& l : lines) m += l + "\n";
    m += "</transcriere>";
    if (!previous.empty()) {
        m += "\n<rulari_anterioare>\nInstrumente apelate deja pentru acest apel, la rulări anterioare:\n";
        for (const auto& l : previous) m += escape(l) + "\n";
        m += "</rulari_anterioare>";
    }
    return m;
}

}  // namespace vortell::after_call::context
