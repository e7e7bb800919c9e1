#include "transfer/journal.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/json.h"
#include "core/regular_file.h"
#include "db/settings.h"
#include "transfer/apply.h"
#include "transfer/interrupted.h"
#include "transfer/log_impl.h"
#include "transfer/stream.h"

namespace vortell::transfer {

namespace fs = std::filesystem;

namespace {

// Far above any real journal (100,000 entries of a few dozen bytes each): a larger file was not
// written by an import and is not read into memory.
constexpr std::uintmax_t kMaxJournalBytes = 64u << 20;

// A path below its folder: relative, and no part empty, "." or "..".
bool below(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto end = std::min(name.find('/', start), name.size());
        const auto part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

bool plain_name(std::string_view name) { return below(name) && name.find('/') == std::string_view::npos; }

struct Move {
    fs::path from;
    fs::path to;
    bool owed;  // a staged file: missing both here and there is a lost file, not a finished move
};

// The moves a journal stands for; nullopt when a name would leave its folder.
// `staged`: the staging folder (at recovery, the journal's name inside the data folder's STAGING_DIR).
std::optional<std::vector<Move>> moves_of(const Folders& folders, const fs::path& staged, const Journal& j) {
    if (!plain_name(j.staging) || !plain_name(j.backup) || !j.backup.starts_with("backup-")) return std::nullopt;
    std::vector<Move> out;
    for (const auto& name : j.place) {
        if (!below(name)) return std::nullopt;
        if (name.starts_with("documents/")) out.push_back({staged / name, folders.documents / name.substr(10), true});
        else if (name.starts_with("recordings/")) out.push_back({staged / name, folders.recordings / name.substr(11), true});
        else return std::nullopt;
    }
    for (const auto& name : j.retire) {
        if (!plain_name(name)) return std::nullopt;
        out.push_back({folders.documents / name, folders.data / j.backup / "documents" / name, false});
    }
    return out;
}

json::Value to_json(const Journal& j) {
    json::Value v{{"id", j.id},       {"staging", j.staging}, {"backup", j.backup},
                  {"place", j.place}, {"retire", j.retire},   {"keys", j.keys}};
    if (j.backup_folder) v["backup_folder"] = *j.backup_folder;
    return v;
}

std::optional<Journal> from_json(const json::Value& v) {
    auto text = [&](const char* k) -> const std::string* {
        auto it = v.find(k);
        return it != v.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    auto list = [&](const char* k, std::vector<std::string>& out) {
        auto it = v.find(k);
        if (it == v.end() || !it->is_array()) return false;
        for (const auto& e : *it) {
            if (!e.is_string()) return false;
            out.push_back(e.get<std::string>());
        }
        return true;
    };
    if (!v.is_object()) return std::nullopt;
    Journal j;
    const auto *id = text("id"), *staging = text("staging"), *backup = text("backup");
    if (!id || !staging || !backup || !list("place", j.place) || !list("retire", j.retire)) return std::nullopt;
    // A journal of an earlier version names no keys; one that names them wrongly names none.
    if (v.contains("keys") && !list("keys", j.keys)) j.keys.clear();
    // Nor the copy's folder's identity; one that is no such number names none (its copy stays).
    if (auto it = v.find("backup_folder"); it != v.end() && it->is_number_unsigned()) {
        j.backup_folder = it->get<std::uint64_t>();
    }
    j.id = *id;
    j.staging = *staging;
    j.backup = *backup;
    return j;
}

fs::path journal_path(const Folders& folders) { return folders.data / JOURNAL_FILE; }
fs::path journal_temp(const Folders& folders) { return folders.data / (std::string(JOURNAL_FILE) + ".part"); }

Result<std::optional<std::string>> committed_id(db::Db& db) {
    auto raw = VT_TRY(db.with([](db::Conn& c) { return db::settings::get_raw_text(c, JOURNAL_SETTING); }));
    if (!raw) return std::optional<std::string>{};
    auto v = json::parse(*raw);
    if (!v || !v->is_string()) return std::optional<std::string>{std::string()};  // a mark, but no id
    return std::optional<std::string>{v->get<std::string>()};
}

Result<void> clear_mark(db::Db& db) {
    return db.with([](db::Conn& c) -> Result<void> {
        VT_CHECK(c.execute("DELETE FROM settings WHERE key = ?1", std::string(JOURNAL_SETTING)));
        return {};
    });
}

}  // namespace

std::string new_journal_id() {
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

Result<void> write_journal(const Folders& folders, const Journal& j) {
    if (!moves_of(folders, {}, j)) return fail(AppError::io("import journal: a file name leaves its folder"));
    // Written beside it, flushed and renamed over it (the folder's entry flushed too): never
    // through a file that stood at its name or at a fixed name beside it.
    const auto path = journal_path(folders);
    if (auto written = regular_file::write_whole(path, json::dump(to_json(j))); !written) {
        return fail(regular_file::error_of(path, written.error()));
    }
    return {};
}

Result<void> mark_committed(db::Conn& c, const Journal& j) {
    c.assert_in_transaction();
    VT_CHECK(c.execute("INSERT INTO settings (key, value) VALUES (?1, json_quote(?2)) ON CONFLICT(key) DO UPDATE SET "
                       "value = excluded.value",
                       std::string(JOURNAL_SETTING), j.id));
    return {};
}

Result<bool> committed(db::Db& db, const Journal& j) {
    const auto mark = VT_TRY(committed_id(db));
    return mark && *mark == j.id;
}

Result<void> keys_delivered(const Folders& folders, Journal& j) {
    if (j.keys.empty()) return {};
    j.keys.clear();
    return write_journal(folders, j);
}

namespace {

// The moves a committed journal owes, made; each failed one reported, the rest still made.
Result<std::vector<Moved>> make_moves(const Folders& folders, const fs::path& staged, const Journal& j,
                                      const std::function<void()>& test_after_first) {
    const auto moves = moves_of(folders, staged, j);
    if (!moves) return fail(AppError::io("import journal: a file name leaves its folder"));
    std::vector<Moved> out;
    bool first = true;
    for (std::size_t i = 0; i < moves->size(); ++i) {
        const auto& m = (*moves)[i];
        const std::string& name = m.owed ? j.place[i] : j.retire[i - j.place.size()];
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(m.from, ec))) {
            out.push_back({name, m.owed, move_file(m.from, m.to)});
        } else if (m.owed && !fs::exists(fs::symlink_status(m.to, ec))) {
            out.push_back({name, true, std::make_error_code(std::errc::no_such_file_or_directory)});
        } else {
            continue;  // moved before (an interrupted run), or nothing to retire
        }
        if (first && test_after_first) test_after_first();
        first = false;
    }
    return out;
}

// The journal's file removed when it is still the one of `id`: an import made since may have
// written its own.
void remove_journal_of(const Folders& folders, const std::string& id) {
    const auto path = journal_path(folders);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return;
    if (fs::file_size(path, ec) > kMaxJournalBytes || ec) return;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const auto v = json::parse(text.str());
    const auto j = v ? from_json(*v) : std::nullopt;
    if (j && j->id == id) fs::remove(path, ec);
}

// The database's end of a recovery, as one work of the start that may wait for room (db/db.h
// `when_room`), each step made again harmlessly: what the interrupted import still owes kept as its
// to-dos (when it owes anything), then its journal removed (still `id`'s), then its mark cleared
// (still `id`'s). Refused for room, it is made once there is room; the to-dos are known from the
// journal alone, so it stays until they are kept.
Result<void> settle_recovery(db::Db& db, const Folders& folders, const std::string& id,
                             const std::optional<Interrupted>& left) {
    auto work = [folders, id, left](db::Conn& c) -> Result<void> {
        if (left && (!left->keys.empty() || !left->documents.empty())) VT_CHECK(keep_interrupted(c, *left));
        remove_journal_of(folders, id);
        VT_CHECK(c.execute("DELETE FROM settings WHERE key = ?1 AND value = json_quote(?2)",
                           std::string(JOURNAL_SETTING), id));
        return {};
    };
    const auto made = VT_TRY(db.when_room("încheierea importului întrerupt", std::move(work)));
    if (!made) logger().warn("import: importul întrerupt se încheie în baza de date când discul datelor are loc");
    return {};
}

}  // namespace

Result<std::vector<Moved>> finish_journal(db::Db& db, const Folders& folders, const fs::path& staged, const Journal& j,
                                          const std::function<void()>& test_after_first) {
    auto out = VT_TRY(make_moves(folders, staged, j, test_after_first));
    // The moves are done (or reported): nothing is owed any more. The journal goes before the
    // mark: a journal without its mark is one whose import never committed, which the next start
    // takes back with its safety copy; a mark without its journal only goes.
    std::error_code ec;
    fs::remove(journal_path(folders), ec);
    VT_CHECK(clear_mark(db));
    return out;
}

void drop_journal(const Folders& folders) {
    std::error_code ec;
    fs::remove(journal_path(folders), ec);
    fs::remove(journal_temp(folders), ec);
}

Result<Recovered> recover_import(db::Db& db, const Folders& folders) {
    Recovered out;
    std::error_code ec;
    // What an earlier version left at its fixed name beside the journal (never renamed: written
    // before any commit); this one's parts are swept with the data folder's.
    fs::remove(journal_temp(folders), ec);
    const auto mark = VT_TRY(committed_id(db));
    std::optional<Journal> journal;
    const auto path = journal_path(folders);
    if (fs::exists(fs::symlink_status(path, ec))) {
        const auto size = fs::file_size(path, ec);
        if (!ec && size <= kMaxJournalBytes) {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            if (auto v = json::parse(text.str())) journal = from_json(*v);
        }
        if (!journal) logger().error("import: jurnalul importului întrerupt nu poate fi citit; fișierele lui nu se mută");
    }
    if (journal && mark && *mark == journal->id) {
        // Kept before the journal goes: the keys it still names are known only from it.
        Interrupted left{journal->backup, journal->keys, {}};
        out.keys_owed = journal->keys;
        if (!left.keys.empty()) {
            logger().warn("import: {} chei din fișier nu au ajuns în seif înainte de întrerupere; rămân de introdus",
                          left.keys.size());
        }
        auto moved = make_moves(folders, folders.data / STAGING_DIR / journal->staging, *journal, {});
        if (!moved) {
            logger().error("import: importul întrerupt nu a putut fi încheiat: {}", moved.error().text());
        } else {
            out.finished = true;
            for (const auto& m : *moved) {
                if (m.error) {
                    ++out.failed;
                    logger().error("import: {} nu a putut fi pus la locul lui: {}", m.name, m.error.message());
                    if (m.placed) left.documents.push_back({m.name, m.error.message()});
                } else {
                    ++out.moved;
                }
            }
            logger().warn("import: importul întrerupt după salvarea datelor a fost încheiat ({} fișiere mutate, {} eșuate)",
                          out.moved, out.failed);
        }
        VT_CHECK(settle_recovery(db, folders, journal->id, left));
    } else {
        if (journal) {
            out.dropped = true;
            // Its safety copy goes before the journal that names it: a kill in between leaves the
            // journal, and the next start takes the rest back.
            if (journal->backup_folder && plain_name(journal->backup) && journal->backup.starts_with("backup-")) {
                out.copy_removed = remove_safety_copy(folders.data, journal->backup, *journal->backup_folder);
            }
            logger().warn("import: un import întrerupt înainte de salvarea datelor a fost anulat{}",
                          out.copy_removed ? ", cu copia lui de siguranță" : "");
        }
        drop_journal(folders);
        // A mark no journal stands for: its moves were made (the journal goes first).
        if (mark) VT_CHECK(settle_recovery(db, folders, *mark, std::nullopt));
    }
    // Whatever staging is left belongs to no pending import any more.
    const auto staging = folders.data / STAGING_DIR;
    if (fs::exists(fs::symlink_status(staging, ec))) {
        fs::remove_all(staging, ec);
        if (ec) logger().warn("import: dosarul {} nu a putut fi șters: {}", STAGING_DIR, ec.message());
    }
    return out;
}

}  // namespace vortell::transfer
