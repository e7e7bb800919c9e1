#include "transfer/load.h"

#include <set>

#include "core/heap.h"
#include "db/db.h"
#include "db/migrations.h"
#include "db/room.h"
#include "transfer/export.h"
#include "transfer/log_impl.h"
#include "transfer/texts.h"

namespace vortell::transfer {

namespace fs = std::filesystem;

namespace {

// The first pass: the bundle, and the name and declared length of every file entry. Nothing is
// written.
class Survey final : public Visitor {
public:
    std::optional<Bundle> bundle;
    std::uint64_t data_bytes = 0;
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    std::array<unsigned char, 32> digest{};

    Result<void> data(Source& reader, std::uint64_t size) override {
        data_bytes = size;
        bundle.emplace(VT_TRY(read_bundle(reader)));
        return {};
    }
    Result<void> file(std::string_view name, std::uint64_t size, Source&) override {
        entries.emplace_back(name, size);
        return {};
    }
    void verified(const std::array<unsigned char, 32>& d) override { digest = d; }
};

// The second pass: the chosen file entries copied into the staging folder; the bundle is not
// read again (the checksum still covers it).
class Stage final : public Visitor {
public:
    Stage(fs::path dir, const std::set<std::string>& chosen) : dir_(std::move(dir)), chosen_(chosen) {}
    std::vector<StagedFile> files;
    std::array<unsigned char, 32> digest{};

    Result<void> data(Source&, std::uint64_t) override { return {}; }
    Result<void> file(std::string_view name, std::uint64_t size, Source& reader) override {
        if (!chosen_.contains(std::string(name))) return {};
        std::string rest(name);
        if (rest.size() > 5 && rest.starts_with("files/")) rest = rest.substr(6);
        const fs::path dest = dir_ / rest;
        std::error_code ec;
        fs::create_directories(dest.parent_path(), ec);
        if (ec) return fail(AppError::io(ec.message()));
        VT_CHECK(copy_entry(reader, size, dest));
        files.push_back({rest, dest});
        return {};
    }
    void verified(const std::array<unsigned char, 32>& d) override { digest = d; }

private:
    fs::path dir_;
    const std::set<std::string>& chosen_;
};

}  // namespace

std::set<std::string> named_files(const Bundle& b) {
    std::set<std::string> out;
    for (const auto& row : rows_of(b, "documents")) {
        const auto id = text_of(row, "id");
        const auto ext = doc_ext(text_of(row, "kind"));
        if (ext && valid_id(id)) out.insert("files/documents/" + id + "." + std::string(*ext));
    }
    if (b.with_calls) {
        for (const auto& row : rows_of(b, "calls")) {
            const auto rec = text_of(row, "recording_path");
            if (rec.starts_with("recordings/")) out.insert("files/" + rec);
        }
    }
    return out;
}

Loaded::~Loaded() {
    bundle.wipe_secrets();
    if (!dir.empty()) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The rows go now, and their memory back with them (see core/heap.h).
    { Bundle gone = std::move(bundle); }
    heap::give_back_free_memory();
}

TransferFileInfo file_info(const fs::path& path, std::uint64_t bytes, const Header& h) {
    TransferFileInfo f;
    f.file_name = path.filename().string();
    f.bytes = bytes;
    f.encrypted = h.encryption.has_value();
    f.created_at = h.created_at;
    f.app_version = h.app_version;
    f.format = h.format;
    f.schema = h.schema;
    return f;
}

Result<TransferFileInfo> peek(const fs::path& path) {
    auto src = FileSource::open(path);
    if (!src) return fail(open_error(path, src.error(), texts::open_failed));
    const auto size = src->size();
    auto [h, bytes] = VT_TRY(read_header(*src));
    return file_info(path, size, h);
}

namespace {

Result<std::unique_ptr<Loaded>> load_in(const fs::path& path, std::optional<std::string_view> password, const fs::path& staging,
                                        const LoadOptions& options) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    // 1. The whole file is read and verified once, writing nothing: the bundle, every entry's
    // declared length (proven by the bytes that follow it), the checksum.
    std::unique_ptr<StreamKey> key;
    Survey survey;
    auto header = read_all(path, password, survey, &key);
    if (!header) return fail(std::move(header).error());
    Bundle bundle = survey.bundle ? std::move(*survey.bundle) : Bundle{};
    // 2. What the file may bring. Keys travel only encrypted: a plain file that carries some was
    // not written by an export and is refused whole.
    if (!header->encryption && bundle.secrets && !bundle.secrets->empty()) {
        return fail(ErrorCode::corrupt_file, texts::plain_with_keys.str());
    }
    // Only the files a row names are staged (a recording that no carried call names would
    // otherwise end up in the recordings folder, owned by nothing); they, and the rows, must fit.
    const auto wanted = named_files(bundle);
    std::set<std::string> chosen;
    std::uint64_t need = survey.data_bytes;
    std::size_t unnamed = 0;
    for (const auto& [name, size] : survey.entries) {
        if (!wanted.contains(name)) {
            ++unnamed;
            continue;
        }
        chosen.insert(name);
        need += size;
    }
    if (unnamed > 0) logger().warn("import: {} fișiere din copie nu aparțin niciunui rând și nu se copiază", unnamed);
    fs::create_directories(staging, ec);
    if (ec) return fail(AppError::io(ec.message()));
    fs::permissions(staging, fs::perms::owner_all, ec);
    // The staging folder is in the data folder: what it takes keeps the room below which the data
    // disk reads full (db/room.h).
    std::expected<void, db::NoRoom> room;
    if (options.test_free_bytes) {
        const auto needed = db::room_needed(staging, need, staging);
        if (const auto free = options.test_free_bytes(staging); free && *free < needed) room = std::unexpected(db::NoRoom{needed, *free});
    } else {
        room = db::room_for_file(staging, need, staging);
    }
    if (!room) {
        fs::remove_all(staging, ec);
        logger().warn("import: fișierele copiei nu au loc: le trebuie {} KiB, discul datelor are {} KiB liberi",
                      room.error().needed >> 10, room.error().free >> 10);
        return fail(room.error().error());
    }
    // 3. The second pass stages the chosen files; it must meet the same bytes as the first.
    Stage stage(staging, chosen);
    auto again = read_all(path, password, stage, &key);
    if (!again || stage.digest != survey.digest) {
        stage.files.clear();
        fs::remove_all(staging, ec);
        if (!again) return fail(std::move(again).error());
        return fail(ErrorCode::corrupt_file, texts::modified.str());
    }
    auto loaded = std::make_unique<Loaded>();
    loaded->dir = staging;
    loaded->header = std::move(*header);
    loaded->file = file_info(path, fs::file_size(path, ec), loaded->header);
    if (ec) loaded->file.bytes = 0;
    loaded->bundle = std::move(bundle);
    loaded->files = std::move(stage.files);
    if (loaded->bundle.schema != loaded->header.schema) {
        return fail(ErrorCode::corrupt_file, texts::not_backup.str());
    }
    const std::uint32_t written_at = loaded->bundle.schema;
    if (written_at < db::SCHEMA_VERSION) {
        loaded->migrated_from = written_at;
        // Migrations 25 and 26 changed no table, only the stored texts, which every file's rows
        // get below; migrations 27 and 28 likewise changed no table, only the free texts, which
        // `repair_rows` bounds: a file of schema 24 to 27 needs no replay through an older database.
        static_assert(db::SCHEMA_VERSION == 28, "a file of schema 24 may need the replay of a later migration");
        if (written_at < 24) {
            VT_CHECK(migrate(loaded->bundle));
        } else {
            loaded->bundle.schema = db::SCHEMA_VERSION;
        }
    }
    keep_words(loaded->bundle, written_at);
    bound_stored_texts(loaded->bundle);
    loaded->repairs = repair_rows(loaded->bundle);
    return loaded;
}

}  // namespace

Result<std::unique_ptr<Loaded>> load(const fs::path& path, std::optional<std::string_view> password, const fs::path& staging,
                                     const LoadOptions& options) {
    auto loaded = load_in(path, password, staging, options);
    // What the reading held besides the bundle (the parsed text's tree, the first pass's bundle
    // of a failed load) goes back now.
    heap::give_back_free_memory();
    return loaded;
}

Result<void> migrate(Bundle& b) {
    auto conn = VT_TRY(db::open_at_version(b.schema));
    for (const auto& [name, rows] : b.tables) {
        if (!VT_TRY(table_exists(conn, name))) continue;
        const auto cols = VT_TRY(columns(conn, name));
        for (const auto& row : rows) VT_CHECK(upsert(conn, name, cols, row));
    }
    for (const auto& [k, v] : b.settings) {
        VT_CHECK(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", k, v));
    }
    VT_CHECK(db::migrate_to(conn, db::SCHEMA_VERSION));
    std::vector<std::string> names;
    std::set<std::string> seen;
    auto add = [&](std::string_view n) {
        if (seen.insert(std::string(n)).second) names.emplace_back(n);
    };
    for (const auto& [name, rows] : b.tables) add(name);
    for (auto t : TABLES) add(t);
    if (b.with_calls) {
        for (auto t : CALL_TABLES) add(t);
    }
    for (const auto& n : names) {
        if (!VT_TRY(table_exists(conn, n))) continue;
        b.tables[n] = VT_TRY(dump(conn, n));
    }
    std::map<std::string, std::string> settings;
    auto st = VT_TRY(conn.prepare("SELECT key, value FROM settings"));
    while (VT_TRY(st.step())) settings[VT_TRY(st.row().text(0))] = VT_TRY(st.row().text(1));
    b.settings = std::move(settings);
    b.schema = db::SCHEMA_VERSION;
    return {};
}

}  // namespace vortell::transfer
