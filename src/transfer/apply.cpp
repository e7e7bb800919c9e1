#include "transfer/apply.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/regular_file.h"
#include "db/calls.h"
#include "db/room.h"
#include "db/settings.h"
#include "transfer/journal.h"
#include "transfer/log_impl.h"
#include "transfer/preview.h"
#include "transfer/texts.h"

namespace vortell::transfer {

namespace fs = std::filesystem;

namespace {

std::string stamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d-%H%M%S", &tm);
    return buf;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> bad_id(const Bundle& b) {
    // A document's stored file is "<id>.<ext>" in the documents folder: its id must be a name.
    for (const auto& r : rows_of(b, "documents")) {
        const auto id = text_of(r, "id");
        if (!valid_id(id)) return std::pair{std::string("documents"), id};
    }
    return std::nullopt;
}

std::error_code move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (to.has_parent_path()) {
        fs::create_directories(to.parent_path(), ec);
        if (ec) return ec;
    }
    fs::rename(from, to, ec);
    if (!ec) return {};
    // Another file system: copied into a part of its own beside its place and renamed, so the
    // place never holds half a file and nothing that stood there is written through; the source
    // goes last, so an interrupted move can simply be made again.
    ec.clear();
    auto failed = [](int err) { return std::error_code(err != 0 ? err : EINVAL, std::generic_category()); };
    auto source = regular_file::open_read(from);
    if (!source) return failed(source.error().err);
    auto part = regular_file::Replacement::begin(to, 0600);
    if (!part) return failed(part.error().err);
    // No more than the staged file's size: it is the application's own and does not grow.
    if (auto copied = regular_file::copy_at_most(source->fd(), part->fd(), source->size_bytes()); !copied) {
        return failed(copied.error().err);
    }
    if (auto done = part->commit(); !done) return failed(done.error().err);
    fs::remove(from, ec);
    return ec;
}

Result<SafetyCopy> begin_safety_copy(db::Db& db, const fs::path& data_dir) {
    // The copy holds the database's used pages (VACUUM leaves the free ones out); the disk must
    // keep the room below which it reads full, or the copy would leave every write refused.
    const auto used = db.with([](db::Conn& c) -> Result<std::uint64_t> {
        const auto pages = VT_TRY(c.pragma_i64("page_count")) - VT_TRY(c.pragma_i64("freelist_count"));
        return static_cast<std::uint64_t>(std::max<std::int64_t>(0, pages)) *
               static_cast<std::uint64_t>(VT_TRY(c.pragma_i64("page_size")));
    });
    if (!used) return fail(ErrorCode::db, i18n::format(texts::safety_copy_failed, used.error().message));
    if (auto room = db::room_for_file(data_dir, *used, data_dir); !room) {
        logger().warn("import: copia de siguranță nu are loc: îi trebuie {} KiB, discul datelor are {} KiB liberi",
                      room.error().needed >> 10, room.error().free >> 10);
        return fail(ErrorCode::io, i18n::format(texts::safety_copy_failed, room.error().error().message));
    }
    const auto stamp = stamp_now();
    std::string name = fmt::format("backup-{}", stamp);
    // Made here, never found: a name something holds already (made meanwhile too) is passed by.
    for (int n = 2; ::mkdir((data_dir / name).c_str(), 0700) != 0; ++n) {
        if (errno != EEXIST || n > 1000) {
            return fail(ErrorCode::io, i18n::format(texts::safety_copy_failed, std::strerror(errno)));
        }
        name = fmt::format("backup-{}-{}", stamp, n);
    }
    SafetyCopy copy{data_dir / name, 0};
    struct stat st {};
    if (::lstat(copy.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        const int err = errno != 0 ? errno : ENOTDIR;
        ::rmdir(copy.dir.c_str());
        return fail(ErrorCode::io, i18n::format(texts::safety_copy_failed, std::strerror(err)));
    }
    // The copy holds everything the database holds: only the owner may read it (whatever the umask).
    ::chmod(copy.dir.c_str(), 0700);
    copy.folder_id = static_cast<std::uint64_t>(st.st_ino);
    return copy;
}

Result<void> make_safety_copy(db::Db& db, const SafetyCopy& copy, const fs::path& data_dir) {
    const auto part = copy.dir / kSafetyCopyPart;
    const auto file = copy.dir / kSafetyCopyFile;
    auto copied = db.with([&](db::Conn& c) -> Result<void> {
        auto r = c.execute("VACUUM INTO ?1", part.string());
        if (!r) return fail(std::move(r).error());
        return {};
    });
    if (copied) {
        ::chmod(part.c_str(), 0600);
        // Made while other programs may have written: a copy that left the disk under its mark goes.
        std::error_code ec;
        const auto bytes = fs::file_size(part, ec);
        const std::uint64_t size = ec ? 0 : bytes;
        if (auto room = db::room_after_file(copy.dir, size, data_dir); !room) {
            logger().warn("import: copia de siguranță ({} KiB) a lăsat discul datelor sub pragul de plin", size >> 10);
            copied = fail(room.error().error());
        }
    }
    if (copied) {
        std::error_code ec;
        fs::rename(part, file, ec);
        if (ec) copied = fail(AppError::io(ec.message()));
    }
    if (!copied) return fail(ErrorCode::db, i18n::format(texts::safety_copy_failed, copied.error().message));
    return {};
}

bool remove_safety_copy(const fs::path& data_dir, std::string_view name, std::uint64_t folder_id) {
    if (!name.starts_with("backup-") || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::string entry(name);
    const int data = ::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (data < 0) return false;
    // The folder itself, never a link in its place, and only the one the import made (its inode):
    // a folder made since under that name, or the owner's, is not the import's to empty.
    const int dir = ::openat(data, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (dir < 0 || ::fstat(dir, &st) != 0 || static_cast<std::uint64_t>(st.st_ino) != folder_id) {
        if (dir >= 0) ::close(dir);
        ::close(data);
        return false;
    }
    const std::string part(kSafetyCopyPart);
    for (const std::string& file : {std::string(kSafetyCopyFile), part, part + "-journal"}) {
        // A regular file: a link of that name is not the copy (and goes with nothing it leads to).
        struct stat f {};
        if (::fstatat(dir, file.c_str(), &f, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(f.st_mode)) {
            ::unlinkat(dir, file.c_str(), 0);
        }
    }
    ::close(dir);
    // Only once empty: anything else put in it stays, with its folder.
    const bool gone = ::unlinkat(data, entry.c_str(), AT_REMOVEDIR) == 0;
    ::close(data);
    return gone;
}

std::size_t remove_unfinished_safety_copies(const fs::path& data_dir) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code kind;
        // A folder of its own (a link is the owner's), named as a safety copy's folder is.
        if (!name.starts_with("backup-") || it->is_symlink(kind) || !it->is_directory(kind)) continue;
        const auto part = it->path() / kSafetyCopyPart;
        std::error_code gone;
        if (fs::is_regular_file(fs::symlink_status(part, kind))) {
            fs::remove(part, gone);
            fs::remove(fs::path(part.string() + "-journal"), gone);
        }
        // Only a folder the part alone was in, or one a kill left empty before the import's
        // journal named it: anything else there stays, with it.
        if (fs::is_empty(it->path(), kind) && !kind && fs::remove(it->path(), gone)) ++removed;
    }
    if (removed > 0) logger().info("import: am șters {} copii de siguranță neterminate", removed);
    return removed;
}

Result<void> write_all(db::Conn& c, const Loaded& loaded, const ImportOptions& options, const Folders& folders,
                       const std::set<std::string>& staged) {
    c.assert_in_transaction();
    const Bundle& b = loaded.bundle;
    if (auto bad = bad_id(b)) {
        return fail(ErrorCode::corrupt_file, i18n::format(texts::invalid_id, bad->second, bad->first));
    }
    std::vector<std::string_view> tables(std::begin(TABLES), std::end(TABLES));
    if (b.with_calls) tables.insert(tables.end(), std::begin(CALL_TABLES), std::end(CALL_TABLES));
    auto id_json = [&](std::string_view t) { return json_ids(ids(rows_of(b, t))); };
    // References are checked as the import leaves them against what they were before it: a
    // reference this database already held to no row (left by a database tool, which the start
    // names but never removes) is not the file's to answer for.
    const auto broken_before = VT_TRY(c.query_i64("SELECT count(*) FROM pragma_foreign_key_check"));

    // A call of the file that is in progress here under the same id keeps its row and its turns:
    // its session is still writing them.
    std::set<std::string> live_here;
    if (b.with_calls) {
        const auto live = VT_TRY(c.query_all(
            "SELECT id FROM calls WHERE status = 'live' AND id IN (SELECT value FROM json_each(?1))",
            [](const db::Row& r) { return r.text(0); }, id_json("calls")));
        live_here.insert(live.begin(), live.end());
        if (!live_here.empty()) {
            logger().warn("import: {} apeluri din fișier au identificatorul unui apel în desfășurare aici; rămâne cel de aici",
                          live_here.size());
        }
    }
    const auto of_live_call = [&](std::string_view table, const Row& row) {
        if (live_here.empty()) return false;
        if (table == "calls") return live_here.contains(text_of(row, "id"));
        return std::find(std::begin(CALL_TABLES), std::end(CALL_TABLES), table) != std::end(CALL_TABLES) &&
               live_here.contains(text_of(row, "call_id"));
    };

    const auto doc_ids = id_json("documents");
    VT_CHECK(c.execute("DELETE FROM chunks WHERE doc_id IN (SELECT value FROM json_each(?1))", doc_ids));
    VT_CHECK(c.execute("DELETE FROM knowledge_access WHERE agent_id IN (SELECT value FROM json_each(?1))", id_json("agents")));
    VT_CHECK(c.execute("DELETE FROM doc_versions WHERE doc_id IN (SELECT value FROM json_each(?1))", doc_ids));
    if (b.with_calls) {
        std::vector<std::string> call_ids;
        for (auto& id : ids(rows_of(b, "calls"))) {
            if (!live_here.contains(id)) call_ids.push_back(std::move(id));
        }
        for (auto t : {"call_turns", "after_call_steps", "after_call_rounds", "after_call_runs"}) {
            VT_CHECK(c.execute(fmt::format("DELETE FROM {} WHERE call_id IN (SELECT value FROM json_each(?1))", t),
                               json_ids(call_ids)));
        }
    }
    std::vector<std::pair<std::string, std::string>> carriers;
    for (const char* kind : {"twilio", "telnyx", "zadarma"}) {
        for (const auto& r : rows_of(b, "sip_accounts")) {
            if (text_of(r, "kind") == kind) {
                carriers.emplace_back(kind, text_of(r, "id"));
                break;
            }
        }
    }
    for (auto table : tables) {
        const auto cols = VT_TRY(columns(c, table));
        std::vector<std::string> ended;  // the file's calls in progress, ended once written
        for (const auto& original : rows_of(b, table)) {
            if (of_live_call(table, original)) continue;
            Row row = original;
            if (table == "calls") {
                const auto rec = text_of(row, "recording_path");
                if (!rec.empty() && rec.starts_with("recordings/") && staged.contains(rec)) {
                    row["recording_path"] = (folders.recordings / rec.substr(11)).string();
                } else {
                    row["recording_path"] = nullptr;
                }
            } else if (table == "numbers") {
                // A number without a carrier id names no number: it is skipped, never matched with
                // another number that has none (which the delete below would remove).
                const auto sid = text_of(row, "sid");
                if (sid.empty()) continue;
                VT_CHECK(c.execute("DELETE FROM numbers WHERE sid = ?1 AND id <> ?2", sid, text_of(row, "id")));
            } else if (table == "mcp_servers") {
                const auto prefix = text_of(row, "prefix");
                const auto id = text_of(row, "id");
                std::string candidate = prefix;
                for (int n = 2; VT_TRY(c.query_i64("SELECT count(*) FROM mcp_servers WHERE prefix = ?1 AND id <> ?2",
                                                   candidate, id)) > 0;
                     ++n) {
                    candidate = prefix + std::to_string(n);
                }
                row["prefix"] = candidate;
                auto cfg = json_field(row);
                if (cfg.is_object() && cfg.contains("cwd") && cfg["cwd"].is_string()) {
                    std::error_code ec;
                    if (!fs::is_directory(cfg["cwd"].get<std::string>(), ec)) {
                        cfg["cwd"] = nullptr;
                        row["config"] = json::dump(cfg);
                    }
                }
            } else if (table == "after_call_runs") {
                const auto st = text_of(row, "status");
                if (st == "pending" || st == "running") {
                    row["status"] = "interrupted";
                    row["error"] = i18n::Phrase(texts::run_interrupted).stored();
                }
            } else if (table == "after_call_steps") {
                if (text_of(row, "status") == "running") row["status"] = "unknown";
            }
            VT_CHECK(upsert(c, table, cols, row));
            if (table == "calls" && text_of(row, "status") == "live") ended.push_back(text_of(row, "id"));
        }
        // As a call of an earlier run is ended at start: no run of this computer carries it on.
        for (const auto& id : ended) VT_CHECK(db::calls::close_stale(c, id));
        if (table == "sip_accounts") {
            for (const auto& [kind, id] : carriers) {
                VT_CHECK(c.execute(fmt::format("UPDATE numbers SET sip_account_id = ?1 WHERE sip_account_id IN (SELECT id FROM "
                                               "sip_accounts WHERE kind = '{}' AND id <> ?1)",
                                               kind),
                                   id));
                VT_CHECK(c.execute(fmt::format("DELETE FROM sip_accounts WHERE kind = '{}' AND id <> ?1", kind), id));
            }
        }
    }
    if (options.mode == ImportMode::replace) {
        std::vector<std::string_view> order;
        if (b.with_calls) order.push_back("calls");
        for (auto t : {"knowledge_access", "doc_versions", "numbers", "sip_accounts", "mcp_servers", "documents",
                       "knowledge_folders", "agents"}) {
            order.push_back(t);
        }
        for (auto t : order) {
            // A call in progress is in no file (exports leave live calls out): it keeps its row,
            // so that its turns and its end are still recorded.
            const std::string_view keep = t == "calls" ? " AND status <> 'live'" : "";
            VT_CHECK(c.execute(
                fmt::format("DELETE FROM \"{}\" WHERE id NOT IN (SELECT value FROM json_each(?1)){}", t, keep), id_json(t)));
        }
        std::vector<std::string> locals(std::begin(LOCAL_SETTINGS), std::end(LOCAL_SETTINGS));
        VT_CHECK(c.execute("DELETE FROM settings WHERE key NOT IN (SELECT value FROM json_each(?1))", json_ids(locals)));
    }
    for (const auto& [key, text] : b.settings) {
        if (is_local_setting(key)) continue;
        std::string value = text;
        if (options.mode == ImportMode::merge && key == "knowledge.doc_models") {
            const auto here = VT_TRY(db::settings::get_raw_text(c, key));
            auto mine = here ? json::parse(*here) : json::Expected<json::Value>(std::unexpected(json::Error{}));
            auto theirs = json::parse(text);
            if (mine && theirs && mine->is_object() && theirs->is_object()) {
                for (auto& [k, v] : theirs->items()) (*mine)[k] = v;
                value = json::dump(*mine);
            }
        }
        VT_CHECK(c.execute("INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                           key, value));
    }
    VT_CHECK(c.execute("INSERT INTO settings (key, value) VALUES ('auto_answer', ?1) ON CONFLICT(key) DO UPDATE SET value = "
                       "excluded.value",
                       std::string(options.take_calls ? "true" : "false")));
    const auto broken = VT_TRY(c.query_i64("SELECT count(*) FROM pragma_foreign_key_check")) - broken_before;
    if (broken > 0) return fail(ErrorCode::db, i18n::format(texts::invalid_links, broken));
    return {};
}

Result<Applied> apply(db::Db& db, const secrets::Secrets& vault, const Folders& folders, const LocalModels& models,
                      const Loaded& loaded, const ImportOptions& options, const StepHook& test_after_step) {
    const Bundle& b = loaded.bundle;
    // Refused before anything is written, the safety copy included.
    if (auto bad = bad_id(b)) {
        return fail(ErrorCode::corrupt_file, i18n::format(texts::invalid_id, bad->second, bad->first));
    }
    // The copy's room is looked at and its folder made before anything else is written.
    const auto copy = VT_TRY(begin_safety_copy(db, folders.data));
    // Until the import commits, its safety copy is the import's to take back: whatever ends it
    // before that (a failure, the transaction refused for room), the copy goes, and then the
    // journal that names it, so that an import that did not happen leaves the disk as it found
    // it. A kill meanwhile leaves the journal, whose recovery does the same.
    struct Uncommitted {
        const Folders& folders;
        const SafetyCopy& copy;
        bool journal_written = false;
        bool kept = false;  // the import committed (or may have): the copy stays
        ~Uncommitted() {
            if (kept) return;
            (void)remove_safety_copy(folders.data, copy.dir.filename().string(), copy.folder_id);
            if (journal_written) drop_journal(folders);
        }
    } uncommitted{folders, copy};
    Applied out;
    std::vector<std::pair<std::string, std::string>> docs_here;
    VT_CHECK(db.with([&](db::Conn& c) -> Result<void> {
        out.mcp_ids = ids(VT_TRY(dump(c, "mcp_servers")));
        for (const auto& r : VT_TRY(dump(c, "documents"))) docs_here.emplace_back(text_of(r, "id"), text_of(r, "kind"));
        return {};
    }));

    // The journal names the safety copy's folder and every file move the import owes, before the
    // copy is made and before the commit that owes the moves: a crash from here on is completed or
    // undone, the copy with it, at the next start (transfer/journal.h).
    Journal journal;
    journal.id = new_journal_id();
    journal.staging = loaded.dir.filename().string();
    journal.backup = copy.dir.filename().string();
    journal.backup_folder = copy.folder_id;
    for (const auto& f : loaded.files) {
        if (f.name.starts_with("documents/") || f.name.starts_with("recordings/")) journal.place.push_back(f.name);
    }
    // The vault accounts the file brings, by name: owed from the commit until the vault takes them.
    if (b.secrets) {
        for (const auto& [k, v] : *b.secrets) {
            if (!is_chatgpt_account(k)) journal.keys.push_back(k);
        }
    }
    if (options.mode == ImportMode::replace) {
        std::set<std::string> file_docs;
        for (const auto& id : ids(rows_of(b, "documents"))) file_docs.insert(id);
        for (const auto& [id, kind] : docs_here) {
            const auto ext = doc_ext(kind);
            if (file_docs.contains(id) || !ext || !valid_id(id)) continue;
            const std::string name = id + "." + std::string(*ext);
            std::error_code ec;
            if (fs::is_regular_file(folders.documents / name, ec)) journal.retire.push_back(name);
        }
    }
    VT_CHECK(write_journal(folders, journal));
    uncommitted.journal_written = true;
    if (test_after_step) test_after_step("journal");

    VT_CHECK(make_safety_copy(db, copy, folders.data));
    if (test_after_step) test_after_step("safety_copy");

    // The database first, in one transaction; the vault only once that has committed. So no
    // moment exists at which the file's keys have replaced this computer's while the import has
    // not happened (a crash, a failed transaction): a crash after the commit leaves this
    // computer's keys as they were, and what the file's keys would have been is the backup's
    // to give again.
    std::set<std::string> staged;
    for (const auto& f : loaded.files) staged.insert(f.name);
    auto written = db.tx([&](db::Conn& c) -> Result<void> {
        VT_CHECK(write_all(c, loaded, options, folders, staged));
        return mark_committed(c, journal);
    });
    if (!written) {
        // Taken back only when the database holds no mark of it, as the next start would judge:
        // a mark (or a database that can't say) leaves the copy and the journal to that start.
        if (auto held = committed(db, journal); !held || *held) uncommitted.kept = true;
        return fail(std::move(written).error());
    }
    // The import happened: its safety copy stays, as the copy of what it replaced.
    uncommitted.kept = true;
    if (test_after_step) test_after_step("committed");

    // The vault: only the accounts the file brings, in one write (all or none of them).
    std::vector<TransferTodo> unsaved_keys;
    secrets::SecretMap incoming;
    if (b.secrets) {
        for (const auto& [k, v] : *b.secrets) {
            if (!is_chatgpt_account(k)) incoming[k] = v;
        }
    }
    if (!incoming.empty()) {
        if (auto r = vault.set_many(incoming); !r) {
            logger().error("import: cheile din fișier nu au putut fi scrise în seif: {}", r.error().text());
            for (const auto& [k, v] : incoming) {
                unsaved_keys.push_back({TransferTodoKind::key, i18n::format(texts::todo_key, account_label(k, b)), std::nullopt});
            }
        } else if (auto w = keys_delivered(folders, journal); !w) {
            // The keys are in; a crash before the journal's end would list them to enter again.
            logger().warn("import: jurnalul nu a putut fi rescris după scrierea cheilor: {}", w.error().text());
        }
        for (auto& [k, v] : incoming) sodium_memzero(v.data(), v.size());
    }
    if (test_after_step) test_after_step("keys");

    std::vector<TransferTodo> todo;
    auto moved = finish_journal(db, folders, loaded.dir, journal, [&] {
        if (test_after_step) test_after_step("first_file");
    });
    if (!moved) {
        // The rows are in; only clearing the journal's mark failed. The next start finishes it.
        logger().error("import: jurnalul importului nu a putut fi încheiat: {}", moved.error().text());
    } else {
        for (const auto& m : *moved) {
            if (!m.error || !m.placed) continue;  // a file left in the documents folder costs nothing
            logger().warn("import: {}: {}", m.name, m.error.message());
            todo.push_back({TransferTodoKind::document, i18n::format(texts::todo_document, m.name, m.error.message()), std::nullopt});
        }
    }
    if (test_after_step) test_after_step("files");

    std::set<std::string> ready;
    for (const auto& m : models.ready) ready.insert(m.id);
    for (const auto& m : b.local_models) {
        if (ready.contains(m.id)) continue;
        if (!m.imported && models.in_catalogue && models.in_catalogue(m.id)) {
            todo.push_back({TransferTodoKind::model, i18n::format(texts::todo_download, m.name), m.id});
        } else {
            todo.push_back({TransferTodoKind::model, i18n::format(texts::todo_reimport, m.name), std::nullopt});
        }
    }
    const auto has = local_has(vault);
    todo.insert(todo.end(), unsaved_keys.begin(), unsaved_keys.end());
    if (!b.secrets) {
        for (const auto& a : b.secret_accounts) {
            if (is_chatgpt_account(a) || has.contains(a)) continue;
            todo.push_back({TransferTodoKind::key, i18n::format(texts::todo_key, account_label(a, b)), std::nullopt});
        }
    }
    if ((b.chatgpt_connected || !agents_using(b.tables, "chatgpt").empty()) && !has.contains("provider:chatgpt")) {
        todo.push_back({TransferTodoKind::chatgpt, texts::todo_chatgpt.str(), std::nullopt});
    }
    if (!rows_of(b, "sip_accounts").empty() || !rows_of(b, "numbers").empty()) {
        todo.push_back({TransferTodoKind::telephony, options.take_calls ? texts::todo_take.str() : texts::todo_copy_only.str(),
                        std::nullopt});
    }
    for (auto& c : checks(b)) todo.push_back({TransferTodoKind::check, std::move(c), std::nullopt});

    out.result.backup_dir = copy.dir.string();
    out.result.counts = counts(b, loaded.files);
    out.result.took_calls = options.take_calls;
    out.result.todo = std::move(todo);
    return out;
}

}  // namespace vortell::transfer
