// What a call's agent gets of the knowledge base, once per call when the call starts
// (`prepare_agent`): the ids of the documents its access rules give it (the only ones its
// document search may see), and a block appended to its prompt with two sections:
//
//   ## Reference documents (always valid)          the agent's pinned Markdown documents, whole
//   Use the information below directly; ...        (at most 6000 characters each, 12000 in all)
//
//   ### Prices / Winter list
//   ...text...
//
//   ## Company documents                           one line per described folder or document
//   Search them with the `cauta_in_documente` ...  the agent may search (at most 30 lines)
//   - Prices/: what the price lists hold
//   - Prices / Winter list: ...
//
// The block joins the agent's prompt before the prompt is rendered with the call's variables, so
// everything in it that comes from the owner's files goes through `inert` first: document text,
// descriptions, and also folder and document names and paths. A file named "{{salut}}.md" can
// never act as a template tag.
//
// Texts of the block are in the agent's language ("auto": Romanian).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/db.h"
#include "models/agent.h"

namespace vortell::knowledge {

inline constexpr std::size_t kPinnedDocChars = 6000;
inline constexpr std::size_t kPinnedTotalChars = 12000;
inline constexpr std::size_t kCatalogueEntries = 30;

// Breaks every run of two or more "{" (and of "}") by a space between each pair, so no "{{" or
// "}}" is left: "{{x}}" -> "{ {x} }", "{{{x}}}" -> "{ { {x} } }".
std::string inert(std::string_view text);

struct AgentKnowledge {
    std::vector<std::string> doc_ids;  // ascending
    std::string block;                 // possibly empty
};

// The agent's documents and its block, from one read of the tree. Errors: the database's.
Result<AgentKnowledge> agent_knowledge(db::Db& db, const std::filesystem::path& documents,
                                       const std::vector<models::KnowledgeRule>& rules, models::AgentLanguage language);

// Sets the agent's `knowledge_doc_ids` and appends its block to `prompt` (trailing white space
// of the prompt dropped first; an empty block leaves the prompt as it is). When the tree cannot be
// read: logs it, and the agent gets no documents and no block. Never fails.
void prepare_agent(db::Db& db, const std::filesystem::path& documents, models::AgentInput& agent);

}  // namespace vortell::knowledge
