/*
 * Turns calls to the document, trash, version and settings stores into steps that take the
 * connection and release it again. Work that spans many documents or passages is cut into several
 * holds, so its result can mix states from before and after another writer's change. An indexing
 * run ends in one of the commit functions, whose closing write happens only if no save has bumped
 * the document's generation since the run began. The passages become visible in the same hold that
 * records their embedding model.
 */
#include "db/knowledge_steps.h"

#include "core/util.h"
#include "db/documents.h"
#include "db/log.h"
#include "db/settings.h"
#include "db/trash.h"
#include "db/versions.h"

namespace vortell::db::knowledge_steps {
namespace {

bool blank(std::string_view s) {
    return util::trim(s).empty();
}

// The map is stored whole under one settings key. A key that was never written reads as an empty
// map, so callers need no separate case for it.
Result<DocModels> read_models(Conn& c) {
    auto m = VT_TRY(settings::get_raw<DocModels>(c, DOC_MODELS_KEY));
    return m ? std::move(*m) : DocModels{};
}

}  // namespace

Result<KnowledgeTree> tree(Db& db) {
    return db.with([](Conn& c) -> Result<KnowledgeTree> {
        KnowledgeTree t;
        t.folders = VT_TRY(knowledge::list_folders(c));
        t.documents = VT_TRY(documents::list(c));
        t.trash_count = VT_TRY(knowledge::trash_count(c));
        return t;
    });
}

Result<DocModels> doc_models(Db& db) {
    return db.with([](Conn& c) { return read_models(c); });
}

namespace {

// Changes one entry by reading and writing back the whole map, so both halves must sit under one
// hold of the connection. It takes a Conn so that commit_chunks can call it inside a hold it
// already has.
Result<void> write_doc_model(Conn& c, std::string_view doc_id, const std::optional<std::string>& model_key) {
    auto models = VT_TRY(read_models(c));
    if (model_key) {
        models[std::string(doc_id)] = *model_key;
    } else {
        models.erase(std::string(doc_id));
    }
    return settings::set_raw(c, DOC_MODELS_KEY, models);
}

}  // namespace

Result<void> set_doc_model(Db& db, std::string_view doc_id,
                           const std::optional<std::string>& model_key) {
    return db.with([&](Conn& c) { return write_doc_model(c, doc_id, model_key); });
}

namespace {

Result<std::vector<std::string>> all_document_ids(Db& db) {
    return db.with([](Conn& c) -> Result<std::vector<std::string>> {
        std::vector<std::string> ids;
        auto st = VT_TRY(c.prepare("SELECT id FROM documents ORDER BY id"));
        while (VT_TRY(st.step())) ids.push_back(VT_TRY(st.row().text(0)));
        return ids;
    });
}

}  // namespace

Result<std::map<std::string, std::string>> document_texts(Db& db) {
    std::map<std::string, std::string> out;
    // The ids are a snapshot and each document is read in a later hold: one purged in between has
    // no rows left and is left out, one added since is missed.
    for (const auto& id : VT_TRY(all_document_ids(db))) {
        auto text = VT_TRY(db.with([&](Conn& c) -> Result<std::optional<std::string>> {
            auto st = VT_TRY(c.prepare("SELECT text FROM chunks WHERE doc_id = ?1 ORDER BY idx"));
            VT_CHECK(st.bind_all(id));
            std::optional<std::string> joined;
            while (VT_TRY(st.step())) {
                // The optional tells "no passages" from "empty text": passages a and b give a,
                // line feed, b, while a lone empty passage still yields an entry with an empty
                // string.
                if (joined) joined->push_back('\n');
                else joined.emplace();
                *joined += VT_TRY(st.row().text(0));
            }
            return joined;
        }));
        if (text) out.emplace(id, std::move(*text));
    }
    return out;
}

Result<std::uint64_t> storage_bytes(Db& db) {
    std::uint64_t total = 0;
    for (const auto& id : VT_TRY(all_document_ids(db))) {
        const auto sizes = VT_TRY(db.with([&](Conn& c) { return documents::passage_sizes(c, id); }));
        total += sizes.embedding_bytes + sizes.text_bytes;
    }
    return total;
}

// With 600 rows and delete_rows at 256 the passes remove 256, 256 and 88, and the short pass ends
// the loop; with 512 rows a third pass that removes 0 ends it. delete_rows must be at least 1,
// since no pass can remove fewer than 0.
Result<void> drop_chunks(Db& db, std::string_view doc_id, BatchSizes sizes) {
    auto hidden = db.with([&](Conn& c) { return documents::hide_chunks(c, doc_id); });
    if (!hidden && hidden.error().code == ErrorCode::not_found) return {};
    VT_CHECK(hidden);
    for (;;) {
        const auto gone = VT_TRY(db.with([&](Conn& c) { return documents::delete_some_chunks(c, doc_id, sizes.delete_rows); }));
        if (gone < sizes.delete_rows) return {};
        db.wait_for_checkpoint();
    }
}

Result<std::vector<knowledge::KnowledgeNodeRef>> expired_trash(Db& db, std::int64_t now_ms) {
    return db.with([&](Conn& c) { return knowledge::expired_entries(c, now_ms); });
}

Result<bool> keep_version_on_change(Db& db, std::string_view doc_id, std::string_view current,
                                    bool manual, std::int64_t now_ms) {
    return db.with([&](Conn& c) -> Result<bool> {
        if (blank(current)) return false;
        const auto last = VT_TRY(knowledge::last_version_at(c, doc_id));
        // With the newest version at 1,000,000 ms, a save at 1,599,999 is 599,999 ms later and
        // keeps nothing, while one at 1,600,000 keeps the text. A manual save ignores the age.
        if (!manual && last && now_ms - *last < VERSION_EVERY_MS) return false;
        VT_CHECK(knowledge::add_version(c, doc_id, current, now_ms));
        return true;
    });
}

Result<bool> keep_version_on_same(Db& db, std::string_view doc_id, std::string_view text,
                                  bool manual, std::int64_t now_ms) {
    return db.with([&](Conn& c) -> Result<bool> {
        if (!manual || blank(text)) return false;
        const auto last = VT_TRY(knowledge::last_version_content(c, doc_id));
        // Only the newest version is compared, so a text equal to an older one is kept again.
        if (last && *last == text) return false;
        VT_CHECK(knowledge::add_version(c, doc_id, text, now_ms));
        return true;
    });
}

Result<void> copy_doc_settings(Db& db, std::string_view source_id, std::string_view new_id) {
    return db.tx([&](Conn& c) -> Result<void> {
        // The update joins the source row to the new one, so a missing source and a missing new
        // document both change 0 rows and both end as not found.
        const auto n =
            VT_TRY(c.execute("UPDATE documents SET description = s.description, tags = s.tags, "
                             "all_agents = s.all_agents "
                             "FROM (SELECT description, tags, all_agents FROM documents WHERE id = "
                             "?1) AS s WHERE documents.id = ?2",
                             source_id, new_id));
        if (n == 0) return fail(documents::document_not_found());
        // The rule id is built from agent and document, such as a1:d2. A failure here also undoes
        // the settings update above.
        VT_CHECK(c.execute(
            "INSERT OR IGNORE INTO knowledge_access (id, agent_id, folder_id, doc_id, allow) "
            "SELECT agent_id || ':' || ?2, agent_id, NULL, ?2, allow FROM knowledge_access WHERE "
            "doc_id = ?1",
            source_id, new_id));
        return {};
    });
}

// A document that was never bumped counts as generation 0, and asking does not create an entry.
std::uint64_t DocGenerations::current(std::string_view doc_id) const {
    std::lock_guard lk(mu_);
    auto it = gens_.find(doc_id);
    return it == gens_.end() ? 0 : it->second;
}

// The first bump returns 1, which makes a run started at 0 stale. Entries are not removed, so one
// object does not hand out a number twice for the same id.
std::uint64_t DocGenerations::bump(std::string_view doc_id) {
    std::lock_guard lk(mu_);
    auto it = gens_.find(doc_id);
    if (it == gens_.end()) it = gens_.emplace(std::string(doc_id), 0).first;
    return ++it->second;
}

Result<bool> DocGenerations::commit_if_current(std::string_view doc_id, std::uint64_t generation,
                                               const std::function<Result<void>()>& write) {
    // The lock is held through the write, so a bump waits for it and cannot land between check and
    // write. The mutex is not recursive: `write` must not call back into this object.
    std::lock_guard lk(mu_);
    auto it = gens_.find(doc_id);
    const std::uint64_t now = it == gens_.end() ? 0 : it->second;
    if (now != generation) {
        log().info(
            "cunoștințe: indexarea veche a documentului {} a fost înlocuită de o salvare mai nouă",
            doc_id);
        return false;
    }
    VT_CHECK(write());
    return true;
}

namespace {

// Approximate size used to cut batches: 1,000 floats of 4 bytes, 500 bytes of text and a 20-byte
// heading count as 4,520.
std::size_t stored_bytes(const models::Chunk& c) {
    return c.embedding.size() * sizeof(float) + c.text.size() + (c.heading ? c.heading->size() : 0);
}

}  // namespace

Result<bool> commit_chunks(Db& db, DocGenerations& gens, std::string_view doc_id,
                           std::uint64_t generation, const std::vector<models::Chunk>& chunks,
                           const std::optional<std::string>& model_key, BatchSizes sizes) {
    std::size_t bytes = 0;
    for (const auto& c : chunks) bytes += stored_bytes(c);
    auto old = db.with([&](Conn& c) { return documents::get(c, doc_id); });
    // The rows themselves, not chunk_count: a run cut short by a crash leaves rows it never
    // counted.
    const auto stored = db.with([&](Conn& c) { return c.query_i64("SELECT count(*) FROM chunks WHERE doc_id = ?1", doc_id); });
    // Both the new bytes and the old rows must fit: 452,000 new bytes over 256 old rows go in one
    // transaction with the default sizes, over 257 they do not. A failed count also selects the
    // batched route, which does not need the number.
    const bool small = bytes <= sizes.write_bytes && stored && *stored <= static_cast<std::int64_t>(sizes.delete_rows);
    if (small) {
        return gens.commit_if_current(doc_id, generation, [&] {
            return db.with([&](Conn& c) -> Result<void> {
                VT_CHECK(documents::replace_chunks(c, doc_id, chunks));
                return write_doc_model(c, doc_id, model_key);
            });
        });
    }
    if (!old && old.error().code == ErrorCode::not_found) return false;
    VT_CHECK(old);
    // Only an early exit that saves work: the generation lock is released at once, so the answer
    // may be outdated by the next line. The deciding check is the commit_if_current at the end.
    auto stale = [&] { return gens.current(doc_id) != generation; };
    if (stale()) return false;

    VT_CHECK(drop_chunks(db, doc_id, sizes));
    std::size_t begin = 0;
    while (begin < chunks.size()) {
        if (stale()) return false;
        std::size_t end = begin;
        std::size_t batch = 0;
        // The first passage of a batch is taken whatever its size; otherwise one larger than
        // write_bytes would give empty batches forever. With a limit of 2,097,152, sizes
        // 1,500,000, 500,000 and 200,000 make a batch of two and a batch of one.
        while (end < chunks.size() && (end == begin || batch + stored_bytes(chunks[end]) <= sizes.write_bytes)) {
            batch += stored_bytes(chunks[end]);
            ++end;
        }
        const std::span<const models::Chunk> part(chunks.data() + begin, end - begin);
        auto written = db.with([&](Conn& c) { return documents::insert_chunks(c, doc_id, part); });
        if (!written) {
            // A document purged meanwhile took its passages with it: nothing to report.
            auto still = db.with([&](Conn& c) { return documents::get(c, doc_id); });
            if (!still && still.error().code == ErrorCode::not_found) return false;
            return fail(std::move(written).error());
        }
        begin = end;
        db.wait_for_checkpoint();
    }
    // An empty list skips the loop and arrives here too, marking the document with 0 passages.
    return gens.commit_if_current(doc_id, generation, [&] {
        return db.with([&](Conn& c) -> Result<void> {
            VT_CHECK(documents::mark_indexed(c, doc_id, static_cast<std::uint32_t>(chunks.size())));
            return write_doc_model(c, doc_id, model_key);
        });
    });
}

Result<bool> commit_empty(Db& db, DocGenerations& gens, std::string_view doc_id,
                          std::uint64_t generation) {
    return gens.commit_if_current(doc_id, generation, [&] {
        return db.with([&](Conn& c) { return documents::mark_empty(c, doc_id); });
    });
}

// True means that the error status was written, not that indexing worked. A stale run's failure
// leaves the newer run's status alone.
Result<bool> commit_failure(Db& db, DocGenerations& gens, std::string_view doc_id,
                            std::uint64_t generation, std::string_view message) {
    return gens.commit_if_current(doc_id, generation, [&] {
        return db.with([&](Conn& c) {
            return documents::set_status(c, doc_id, models::DocStatus::error, 0.0f,
                                         std::string(message));
        });
    });
}

}  // namespace vortell::db::knowledge_steps
