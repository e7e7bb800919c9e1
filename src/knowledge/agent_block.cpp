/*
 * Works out which documents an agent may use, renders them as a prompt block and attaches both to
 * the agent. `prepare_agent` drives it: `agent_knowledge` loads the access tree once, resolves the
 * rules to ids and builds one path-sorted list that feeds both the pinned texts and the catalogue.
 * Text from the owner passes through `inert` after any cutting, just before it joins the block. A
 * database error leaves the agent without documents, while a pinned file that can't be read is
 * merely skipped.
 */
#include "knowledge/agent_block.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>

#include "core/i18n.h"
#include "core/utf8.h"
#include "core/util.h"
#include "db/access.h"
#include "knowledge/extract.h"
#include "knowledge/log_impl.h"
#include "knowledge/service.h"

namespace vortell::knowledge {

namespace {

// In each of these constants the four texts stand in the order `lang_index` counts: Romanian,
// English, Italian, Spanish. Swapped entries would compile and show the wrong language.
constexpr i18n::Text kPinnedTitle{"## Documente de referință (mereu valabile)", "## Reference documents (always valid)",
                                  "## Documenti di riferimento (sempre validi)",
                                  "## Documentos de referencia (siempre válidos)"};
constexpr i18n::Text kPinnedHint{"Folosește direct informațiile de mai jos; nu e nevoie să le cauți.",
                                 "Use the information below directly; you do not need to search for it.",
                                 "Usa direttamente le informazioni qui sotto; non serve cercarle.",
                                 "Usa directamente la información de abajo; no hace falta buscarla."};
constexpr i18n::Text kCatalogueTitle{"## Documentele firmei", "## Company documents", "## Documenti dell'azienda",
                                     "## Documentos de la empresa"};
constexpr i18n::Text kCatalogueHint{
    "Caută în ele cu instrumentul `cauta_in_documente`. Ce conțin și când să le folosești:",
    "Search them with the `cauta_in_documente` tool. What they contain and when to use them:",
    "Cerca al loro interno con lo strumento `cauta_in_documente`. Cosa contengono e quando usarli:",
    "Busca en ellos con la herramienta `cauta_in_documente`. Qué contienen y cuándo usarlos:"};
constexpr i18n::Text kTruncated{"[…trunchiat]", "[…truncated]", "[…troncato]", "[…truncado]"};

std::uint8_t lang_index(models::AgentLanguage l) {
    switch (l) {
        case models::AgentLanguage::en_us: return 1;
        case models::AgentLanguage::it_it: return 2;
        case models::AgentLanguage::es_es: return 3;
        default: return 0;  // Romanian, and "auto"
    }
}

// Full Unicode lower case, for ordering by path.
std::string lower(std::string_view s) {
    std::string out;
    // The root locale keeps the order independent of the host: under Turkish rules "I" would
    // become a dotless i and sort elsewhere.
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(s).str();
}

}  // namespace

std::string inert(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        const char c = text[i];
        // The test looks at the source text, not at `out`, so a run of three gets two spaces. Two
        // inert strings joined directly could still form a pair at the seam, which is why callers
        // put fixed text between them.
        if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) out += ' ';
    }
    return out;
}

Result<AgentKnowledge> agent_knowledge(db::Db& db, const std::filesystem::path& documents,
                                       const std::vector<models::KnowledgeRule>& rules, models::AgentLanguage language) {
    auto tree = VT_TRY(db.with([](db::Conn& c) { return db::knowledge::AccessTree::load(c); }));
    AgentKnowledge out;
    out.doc_ids = tree.effective(rules);
    if (out.doc_ids.empty()) return out;
    const std::uint8_t lang = lang_index(language);

    // The agent's documents in the tree's order (newest first), then stably by lower-cased path.
    struct Entry {
        // Borrowed from `tree`, so the list must not outlive it.
        const models::Document* doc;
        std::string path;
        std::string key;
    };
    std::vector<Entry> docs;
    for (const auto& d : tree.documents()) {
        // The binary search relies on `doc_ids` being in ascending order.
        if (!std::binary_search(out.doc_ids.begin(), out.doc_ids.end(), d.id)) continue;
        std::string path = tree.doc_path(d);
        std::string key = lower(path);
        docs.push_back(Entry{&d, std::move(path), std::move(key)});
    }
    // Stability matters for paths that differ only in case: their keys are equal, and they keep
    // the newest-first order.
    std::stable_sort(docs.begin(), docs.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

    // Pinned Markdown documents, whole up to their budget.
    std::string pinned;
    std::size_t budget = kPinnedTotalChars;
    for (const auto& e : docs) {
        if (!e.doc->pinned || e.doc->kind != models::DocKind::md) continue;
        if (budget == 0) break;
        const auto bytes = read_file(copy_path(documents, *e.doc));
        if (!bytes) continue;
        const std::string decoded = decode_text(*bytes);
        const std::string_view text = util::trim(decoded);
        if (text.empty()) continue;
        // The budget counts Unicode scalars, not bytes. Texts of 9000, 4500 and 2000 scalars leave
        // 6000, then 1500, then 0: the first is cut to 6000, the second is whole, the third is cut
        // to 1500, and the loop stops at the next pinned document. Since `m` never exceeds
        // `budget`, neither subtraction can wrap. Headings and the truncation mark are not
        // counted.
        const std::size_t m = std::min(budget, kPinnedDocChars);
        const std::string_view kept = utf8::first_scalars(text, m);
        std::string piece(kept);
        if (kept.size() < text.size()) {
            piece += '\n';
            piece += kTruncated.in(lang);
            budget -= m;
        } else {
            budget -= utf8::scalar_count(text);
        }
        pinned += "\n### " + inert(e.path) + "\n" + inert(piece) + "\n";
    }

    // The catalogue: described folders (each once, top-most first) and described documents.
    const auto& folders = tree.folders();
    std::vector<std::string> entries;
    std::set<std::string, std::less<>> listed;
    for (const auto& e : docs) {
        std::vector<const db::knowledge::KnowledgeFolder*> chain;
        std::optional<std::string> at = e.doc->folder_id;
        std::set<std::string, std::less<>> seen;
        // `seen` ends the climb if the parent links form a loop.
        while (at && seen.insert(*at).second) {
            const auto it = folders.find(*at);
            if (it == folders.end()) break;
            chain.push_back(&it->second);
            at = it->second.parent_id;
        }
        // The chain was gathered from the document upwards, so walking it backwards puts a
        // parent's line before its subfolder's. `listed` spans all documents, so a shared folder
        // appears once, ahead of the first document that reaches it.
        for (auto f = chain.rbegin(); f != chain.rend(); ++f) {
            const std::string_view description = util::trim((*f)->description);
            if (description.empty() || listed.contains((*f)->id)) continue;
            listed.insert((*f)->id);
            entries.push_back("- " + inert(db::knowledge::folder_path(folders, (*f)->id)) + "/: " +
                              inert(description));
        }
        const std::string_view description = util::trim(e.doc->description);
        if (!description.empty()) entries.push_back("- " + inert(e.path) + ": " + inert(description));
    }
    // The cut drops the entries latest in path order; the documents themselves stay searchable
    // through `doc_ids`.
    if (entries.size() > kCatalogueEntries) entries.resize(kCatalogueEntries);

    if (!pinned.empty()) {
        out.block += "\n\n" + std::string(kPinnedTitle.in(lang)) + "\n" + std::string(kPinnedHint.in(lang)) + "\n" +
                     pinned;
    }
    if (!entries.empty()) {
        out.block += "\n\n" + std::string(kCatalogueTitle.in(lang)) + "\n" + std::string(kCatalogueHint.in(lang)) + "\n";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0) out.block += '\n';
            out.block += entries[i];
        }
        out.block += '\n';
    }
    return out;
}

void prepare_agent(db::Db& db, const std::filesystem::path& documents, models::AgentInput& agent) {
    auto found = agent_knowledge(db, documents, agent.knowledge_access, agent.language);
    if (!found) {
        logger().warn("cunoștințe: documentele agentului nu au putut fi citite: {}", found.error().message);
        // Ids already on the agent must not survive a failed read, or the search would work from
        // access that was not confirmed.
        agent.knowledge_doc_ids.clear();
        return;
    }
    // Set before the test for an empty block, because documents that are neither pinned nor
    // described can still be searched.
    agent.knowledge_doc_ids = std::move(found->doc_ids);
    if (found->block.empty()) return;
    std::string_view prompt = agent.prompt;
    while (!prompt.empty()) {
        // Steps back a whole scalar at a time, since white space such as U+00A0 takes several
        // bytes in UTF-8.
        const std::string_view tail = utf8::last_scalars(prompt, 1);
        if (!utf8::is_white_space(utf8::decode(tail, 0).value)) break;
        prompt.remove_suffix(tail.size());
    }
    // `prompt` is a view into `agent.prompt`, so its text is copied into a new string before the
    // assignment replaces the original.
    agent.prompt = std::string(prompt) + found->block;
}

}  // namespace vortell::knowledge
