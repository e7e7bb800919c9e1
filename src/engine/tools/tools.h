// The tools a call offers the language model, and how each is described.
//
// A `ToolSet` holds the descriptions handed to the model (`specs`: built-in tools, then the
// agent's HTTP tools, then the tools of its tool servers) and the tables the engine runs a tool
// call by: it tries the built-in names first, then `http_tools`, then `mcp_tools`. The five
// built-in tools and their argument names are Romanian and reach the model exactly as written:
//
//   inchide_apelul      end the call             (motiv?)
//   transfera_apelul    transfer to a person     (motiv)
//   cauta_in_documente  search the documents     (intrebare)
//   cauta_localitate    recognise a locality     (localitate, judet?)
//   schimba_limba       switch the language      (limba, raspuns?)
//
// Descriptions follow the agent's language ("auto" reads as Romanian). Calling order when a call
// prepares its prompt: fill `BuiltinToolOptions`, `build_toolset`, the tool-server manager adds
// its tools, `apply_preambles`. A set is not changed afterwards; a prompt variant that needs one
// takes a copy.
//
// `LangPrompts` keeps, for one call, the system prompt and tool set of each language, so a switch
// of language swaps both at once.
//
// Building is plain computation on the calling task. `run_place_lookup` blocks (it may build the
// locality index on first use): run it on the blocking pool.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "languages/call_lang.h"
#include "models/agent.h"
#include "models/document.h"
#include "models/mcp_tool_ref.h"
#include "providers/types.h"

namespace vortell::engine::tools {

inline constexpr std::string_view kEndCall = "inchide_apelul";
inline constexpr std::string_view kTransfer = "transfera_apelul";
inline constexpr std::string_view kSearchDocuments = "cauta_in_documente";
inline constexpr std::string_view kPlaceLookup = "cauta_localitate";
inline constexpr std::string_view kSwitchLanguage = "schimba_limba";

// What the engine knows of a call when it chooses the built-in tools.
struct BuiltinToolOptions {
    // The languages the call can switch between (the call's language kit); `schimba_limba` is
    // offered from two on.
    std::vector<models::AgentLanguage> languages;
    bool hang_up = false;       // the agent may end the call
    bool transfer = false;      // transfer on, a transfer number set, and the transport can transfer
    bool documents = false;     // the agent has documents and the document search exists
    bool place_lookup = false;  // the agent looks localities up
};

// A tool of a tool server, as the model knows it under its own name in the set.
using McpToolRef = models::McpToolRef;

struct ToolSet {
    std::vector<providers::ToolSpec> specs;             // in the order offered to the model
    std::map<std::string, models::ToolDef> http_tools;  // by name; a later tool of a name wins
    std::map<std::string, McpToolRef> mcp_tools;        // by model-facing name
    std::map<std::string, models::ToolPreamble> preambles;

    // Whether a tool of this name is among the descriptions offered to the model.
    bool offers(std::string_view name) const;
    bool operator==(const ToolSet&) const = default;
};

// The built-in tools whose condition holds, in the order above, described in `text_lang`
// (0 Romanian, 1 English, 2 Italian, 3 Spanish).
std::vector<providers::ToolSpec> builtin_specs(const BuiltinToolOptions& options, std::uint8_t text_lang);

// The built-in tools and the agent's enabled HTTP tools, in the agent's order, each with its
// parameter schema. Tools of kind "app" or "mcp" and disabled tools are left out.
ToolSet build_toolset(const models::AgentInput& agent, const BuiltinToolOptions& options);

// Records each tool's preamble (its own for an HTTP tool, its server's for a tool-server tool, the
// agent's search and places preambles for the two built-in searches) and appends the matching
// instruction, in the agent's language, to the tool's description.
void apply_preambles(ToolSet& tools, const models::AgentInput& agent);

// The text the model receives from a document search: numbered passages, or a sentence saying
// nothing was found. Passages are cut to 1200 characters.
std::string format_hits_in(std::span<const models::SearchHit> hits, std::uint8_t text_lang);

// The answer to `cauta_localitate`: "REZULTAT: ..." and what to say next, in Romanian. `attempt`
// counts the earlier lookups of the call that were ambiguous or found nothing. Blocks.
std::string run_place_lookup(std::string_view locality, std::optional<std::string_view> county,
                             std::uint32_t attempt);
// Builds the locality index if it is not built yet, so the first lookup of a call is quick.
// Blocks.
void warm_up_places();

// The system prompt and tools of each language of one call.
struct LangPrompts {
    languages::CallLang base;      // the agent's base language
    std::string base_prompt;       // the call's full system prompt in the base language
    ToolSet base_tools;
    // One entry per language profile with a prompt of its own, by two-letter code.
    std::unordered_map<std::string, std::pair<std::string, ToolSet>> by_lang;
    std::uint8_t rule_lang = 0;    // the language the speaking instructions are written in

    // The profile's prompt and tools when it has them; otherwise the base prompt with its speaking
    // instruction swapped to `lang` (unchanged for the base language) and the base tools.
    std::pair<std::string, ToolSet> for_lang(const languages::CallLang& lang) const;
};

// Holds a call's `LangPrompts` once it is built: the first `set` wins, later ones are ignored.
// Kept beside the call's language kit and read by the call's tasks; thread-safe.
class LangPromptsCell {
public:
    bool set(LangPrompts prompts);
    // Null until set; once set the value never changes.
    const LangPrompts* get() const;

private:
    mutable std::mutex mu_;
    std::optional<LangPrompts> value_;  // GUARDED_BY(mu_) until set, immutable afterwards
};

}  // namespace vortell::engine::tools
