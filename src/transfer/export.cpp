#include "transfer/export.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "core/heap.h"
#include "core/path_text.h"
#include "core/regular_file.h"
#include "core/utf8.h"
#include "core/util.h"
#include "db/room.h"
#include "db/settings.h"
#include "transfer/container.h"
#include "transfer/load.h"
#include "transfer/log_impl.h"
#include "transfer/repair.h"
#include "transfer/texts.h"

namespace vortell::transfer {

namespace fs = std::filesystem;

namespace {

struct CopyItem {
    std::string entry;
    fs::path source;
    std::uint64_t size = 0;
};

void report(const Progress& p, const i18n::Text& t, std::optional<float> share = std::nullopt) {
    if (p) p(t.str(), share);
}

std::optional<std::uint64_t> regular_size(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    const auto n = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    return n;
}

std::string after_last_slash(const std::string& s) {
    const auto at = s.find_last_of("/\\");
    return at == std::string::npos ? s : s.substr(at + 1);
}

}  // namespace

fs::path with_extension(fs::path target) {
    if (target.extension() == ".vortell") return target;
    target.replace_extension(EXTENSION);
    return target;
}

namespace {

Result<ExportResult> write_backup(db::Db& db, const secrets::Secrets& vault, const Folders& folders, ExportRequest req) {
    struct Wipe {
        std::optional<std::string>& p;
        ~Wipe() {
            if (p && !p->empty()) sodium_memzero(p->data(), p->size());
        }
    } wipe_password{req.options.password};

    const auto& o = req.options;
    // The file goes in beside the target and is renamed over it: a pipe, a device or a folder
    // that stands there, or that a link there leads to, is refused before anything is read or
    // written. Saving over a link to a file of the user's updates that file and keeps the link.
    const auto leads_to = regular_file::file_to_write(req.target);
    if (!leads_to) {
        if (auto refused = regular_file::refusal(req.target, leads_to.error())) return fail(*refused);
        return fail(ErrorCode::io, i18n::format(texts::write_failed, std::strerror(leads_to.error().err)));
    }
    if (!regular_file::replaceable(*leads_to)) return fail(regular_file::not_a_file(req.target));
    const bool encrypt = o.with_secrets;
    if (encrypt && (!o.password || utf8::scalar_count(*o.password) < MIN_PASSWORD_CHARS)) {
        return fail(ErrorCode::invalid_input, i18n::format(texts::password_short, MIN_PASSWORD_CHARS));
    }
    const fs::path target = *leads_to;

    // Written beside the target and put in its place once whole; dropped on any failure. Begun
    // before anything is read, so a folder that takes no file (one of /proc, one without write
    // permission) is told at once, however large the data, and before the room is measured.
    auto out = regular_file::Replacement::begin(target, 0600, regular_file::Replacement::Listed::yes);
    if (!out) {
        if (auto refused = regular_file::refusal(target, out.error())) return fail(*refused);
        return fail(ErrorCode::io, i18n::format(texts::write_failed, std::strerror(out.error().err)));
    }

    if (req.test_after_step) req.test_after_step("export_part");

    report(req.progress, texts::phase_reading);
    const bool recordings = o.with_calls && o.with_recordings;

    Bundle b;
    b.schema = db::SCHEMA_VERSION;
    b.app_version = req.app_version;
    b.created_at = std::max<std::int64_t>(0, util::now_ms());
    b.source_os = "linux";
    b.with_calls = o.with_calls;
    b.with_recordings = recordings;
    VT_CHECK(db.with([&](db::Conn& c) -> Result<void> {
        for (auto t : TABLES) b.tables[std::string(t)] = VT_TRY(dump(c, t));
        if (o.with_calls) {
            auto calls = VT_TRY(dump(c, "calls"));
            std::erase_if(calls, [](const Row& r) { return text_of(r, "status") == "live"; });
            std::set<std::string> kept;
            for (const auto& r : calls) kept.insert(text_of(r, "id"));
            b.tables["calls"] = std::move(calls);
            for (auto t : CALL_TABLES) {
                if (t == "calls") continue;
                auto rows = VT_TRY(dump(c, t));
                std::erase_if(rows, [&](const Row& r) {
                    auto it = r.find("call_id");
                    return it == r.end() || !it->is_string() || !kept.contains(it->get<std::string>());
                });
                b.tables[std::string(t)] = std::move(rows);
            }
        }
        // A setting whose key is not text (a database tool's) names no setting: it is left out.
        auto st = VT_TRY(c.prepare("SELECT key, value FROM settings WHERE typeof(key) = 'text' ORDER BY key"));
        while (VT_TRY(st.step())) {
            auto k = VT_TRY(st.row().text(0));
            if (is_local_setting(k)) continue;
            auto v = st.row().opt_text(1);
            if (!v || !*v) continue;
            b.settings[k] = **v;
        }
        return {};
    }));

    // A damaged row goes out as a read of it shows it, never damaged (transfer/repair.h): its
    // stored phrases as this version keeps them, a setting as it is read (a privacy setting
    // that does not read goes out at its safe value, never as the default of another computer).
    bound_stored_texts(b);
    if (const auto fields = db::settings::repair_fields(b.settings); !fields.empty()) {
        logger().warn("export: {} setări care nu se citesc ies cum se citesc", fields.size());
    }
    if (const auto repaired = repair_rows(b); !repaired.empty()) {
        logger().warn("export: {} rânduri deteriorate ies reparate", repaired.size());
    }

    std::vector<CopyItem> copies;
    for (auto& row : b.tables["documents"]) {
        const auto kind = text_of(row, "kind");
        const auto ext = doc_ext(kind);
        if (!ext) continue;
        if (row.contains("source") && row["source"].is_string()) row["source"] = after_last_slash(row["source"].get<std::string>());
        const auto id = text_of(row, "id");
        const std::string stored = id + "." + std::string(*ext);
        // An id that is not a plain name never names a file here.
        if (!valid_id(id)) continue;
        const auto path = folders.documents / stored;
        if (auto n = regular_size(path)) copies.push_back({"files/documents/" + safe_file(stored), path, *n});
    }
    if (o.with_calls) {
        for (auto& row : b.tables["calls"]) {
            std::optional<std::uint64_t> n;
            std::string rec = text_of(row, "recording_path");
            if (recordings && !rec.empty()) n = regular_size(rec);
            if (!n) {
                row["recording_path"] = nullptr;
                continue;
            }
            std::string ext = fs::path(rec).extension().string();
            if (!ext.empty()) ext = ext.substr(1);
            ext = safe_file(ext);
            if (ext.empty()) ext = "wav";
            const std::string name = safe_file(text_of(row, "id") + "." + ext);
            copies.push_back({"files/recordings/" + name, rec, *n});
            row["recording_path"] = "recordings/" + name;
        }
    }

    if (encrypt) {
        report(req.progress, texts::phase_keys);
        auto all = VT_TRY(vault.all());
        b.chatgpt_connected = all.contains("provider:chatgpt");
        std::map<std::string, std::string> kept;
        for (auto& [k, v] : all) {
            const bool blank = std::all_of(v.begin(), v.end(), [](unsigned char ch) { return std::isspace(ch) != 0; });
            if (!is_chatgpt_account(k) && !blank) kept[k] = v;
            if (v.capacity() > 0) sodium_memzero(v.data(), v.capacity());
        }
        for (const auto& [k, v] : kept) b.secret_accounts.push_back(k);
        b.secrets = std::move(kept);
    } else if (auto names = vault.known_accounts()) {
        for (const auto& n : *names) {
            if (n == "provider:chatgpt") b.chatgpt_connected = true;
            if (!is_chatgpt_account(n)) b.secret_accounts.push_back(n);
        }
    }
    b.local_models = req.models.ready;

    Header h;
    h.schema = b.schema;
    h.app_version = b.app_version;
    h.created_at = b.created_at;
    if (encrypt) h.encryption = VT_TRY(Encryption::create(req.costs));

    // The room the file will take must be free before anything is written: the bundle as it will
    // be compressed, the files as they are; on the data disk, with the room below which that disk
    // reads full (db/room.h). Should the disk fill all the same (another program writing, a file
    // grown since it was measured), the write fails or is refused once written, and the part goes.
    std::uint64_t file_bytes = 0;
    for (const auto& cp : copies) file_bytes += cp.size;
    const auto size = estimate_size([&](Sink& s) { return write_bundle(b, s); }, file_bytes, copies.size(), encrypt);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (auto room = db::room_for_file(dir, size.file_bytes, folders.data); !room) {
        logger().warn("export: copia nu are loc: îi trebuie {} KiB, discul are {} KiB liberi", room.error().needed >> 10,
                      room.error().free >> 10);
        return fail(room.error().error());
    }

    report(req.progress, encrypt ? texts::phase_encrypting : texts::phase_writing);
    auto written = [&]() -> Result<void> {
        std::optional<std::string_view> pw;
        if (encrypt) pw = *o.password;
        auto w = VT_TRY(Writer::create(out->fd(), h, pw));
        VT_CHECK(w->stream("data.json", size.data_bytes, [&](Sink& s) { return write_bundle(b, s); }));
        b.wipe_secrets();
        const std::size_t n = copies.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (req.cancel != nullptr && req.cancel->load()) return fail(ErrorCode::cancelled, texts::export_cancelled.str());
            report(req.progress, texts::phase_copying, static_cast<float>(i) / static_cast<float>(std::max<std::size_t>(n, 1)));
            VT_CHECK(w->file(copies[i].entry, copies[i].source, req.cancel));
        }
        if (req.cancel != nullptr && req.cancel->load()) return fail(ErrorCode::cancelled, texts::export_cancelled.str());
        report(req.progress, texts::phase_checking, 1.0f);
        return w->finish();
    }();
    b.wipe_secrets();
    if (!written) return fail(std::move(written).error());
    struct stat part {};
    if (::fstat(out->fd(), &part) != 0) return fail(ErrorCode::io, i18n::format(texts::write_failed, std::strerror(errno)));
    if (auto room = db::room_after_file(dir, static_cast<std::uint64_t>(part.st_size), folders.data); !room) {
        logger().warn("export: copia ({} KiB) a lăsat discul datelor sub pragul de plin; nu se păstrează",
                      part.st_size >> 10);
        return fail(room.error().error());
    }
    if (auto done = out->commit(); !done) {
        if (auto refused = regular_file::refusal(target, done.error())) return fail(*refused);
        return fail(ErrorCode::io, i18n::format(texts::save_failed, std::strerror(done.error().err)));
    }
    ExportResult r;
    // The page's form of a path (core/path_text.h): a name that is not UTF-8 comes back whole when
    // the page asks for the file to be shown in the file manager.
    r.path = path_text::text(req.target.native());
    r.bytes = regular_size(target).value_or(0);
    r.encrypted = encrypt;
    r.secrets = static_cast<std::uint32_t>(encrypt ? b.secret_accounts.size() : 0);
    return r;
}

}  // namespace

Result<ExportResult> export_backup(db::Db& db, const secrets::Secrets& vault, const Folders& folders, ExportRequest req) {
    auto r = write_backup(db, vault, folders, std::move(req));
    // The bundle's rows are gone by now: their memory goes back before the next backup.
    heap::give_back_free_memory();
    return r;
}

Result<TransferEstimate> estimate(db::Db& db, const secrets::Secrets& vault, const Folders& folders,
                                  const LocalModels& models) {
    TransferEstimate e;
    std::vector<std::pair<std::string, std::string>> docs;
    std::vector<std::string> recs;
    VT_CHECK(db.with([&](db::Conn& c) -> Result<void> {
        auto count = [&](std::string_view t) -> Result<std::uint32_t> {
            if (!VT_TRY(table_exists(c, t))) return 0u;
            return static_cast<std::uint32_t>(VT_TRY(c.query_i64(fmt::format("SELECT count(*) FROM \"{}\"", t))));
        };
        e.agents = VT_TRY(count("agents"));
        e.mcp_servers = VT_TRY(count("mcp_servers"));
        e.numbers = VT_TRY(count("numbers"));
        e.sip_accounts = VT_TRY(count("sip_accounts"));
        e.documents = VT_TRY(count("documents"));
        e.calls = static_cast<std::uint32_t>(VT_TRY(c.query_i64("SELECT count(*) FROM calls WHERE status <> 'live'")));
        auto sid = VT_TRY(db::settings::get_raw<std::string>(c, "twilio.account_sid"));
        e.twilio_connected = sid && !sid->empty();
        e.documents_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(
            0, VT_TRY(c.query_i64("SELECT coalesce(sum(length(text) + coalesce(length(embedding), 0)), 0) FROM chunks"))));
        docs = VT_TRY(c.query_all("SELECT id, kind FROM documents", [](const db::Row& r) -> Result<std::pair<std::string, std::string>> {
            return std::pair{r.text(0).value_or(""), r.text(1).value_or("")};
        }));
        auto st = VT_TRY(c.prepare("SELECT recording_path FROM calls WHERE recording_path IS NOT NULL"));
        while (VT_TRY(st.step())) {
            if (auto t = st.row().text(0)) recs.push_back(std::move(*t));
        }
        return {};
    }));
    for (const auto& [id, kind] : docs) {
        const auto ext = doc_ext(kind);
        if (!ext || !valid_id(id)) continue;
        if (auto n = regular_size(folders.documents / (id + "." + std::string(*ext)))) e.documents_bytes += *n;
    }
    for (const auto& p : recs) {
        if (auto n = regular_size(p)) {
            ++e.recordings;
            e.recordings_bytes += *n;
        }
    }
    if (auto names = vault.known_accounts()) {
        std::uint32_t n = 0;
        for (const auto& a : *names) {
            if (a == "provider:chatgpt") e.chatgpt_connected = true;
            if (!is_chatgpt_account(a)) ++n;
        }
        e.secrets = n;
    }
    for (const auto& m : models.ready) e.local_models.push_back(m.name);
    return e;
}

}  // namespace vortell::transfer
