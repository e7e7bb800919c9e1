#include "transfer/load.h"

#include <set>

#include "db/db.h"
#include "db/migrations.h"
#include "transfer/export.h"
#include "transfer/texts.h"

namespace vortell::transfer {

namespace fs = std::filesystem;

namespace {

class Collect final : public Visitor {
public:
    explicit Collect(fs::path dir) : dir_(std::move(dir)) {}
    std::optional<Bundle> bundle;
    std::vector<StagedFile> files;

    Result<void> data(Source& reader, std::uint64_t) override {
        bundle.emplace(VT_TRY(read_bundle(reader)));
        return {};
    }
    Result<void> file(std::string_view name, std::uint64_t size, Source& reader) override {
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

private:
    fs::path dir_;
};

}  // namespace

Loaded::~Loaded() {
    bundle.wipe_secrets();
    if (!dir.empty()) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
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
    if (!src) return fail(ErrorCode::io, i18n::format(texts::open_failed, src.error()));
    const auto size = src->size();
    auto [h, bytes] = VT_TRY(read_header(*src));
    return file_info(path, size, h);
}

Result<std::unique_ptr<Loaded>> load(const fs::path& path, std::optional<std::string_view> password, const fs::path& staging) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec) return fail(AppError::io(ec.message()));
    fs::permissions(staging, fs::perms::owner_all, ec);
    // The staged files and the import together need room: twice the file is asked for.
    {
        std::error_code sec;
        const auto size = fs::file_size(path, sec);
        const auto free = free_bytes(staging);
        if (!sec && free && *free < 2 * size) {
            fs::remove_all(staging, ec);
            return fail(ErrorCode::io, i18n::format(texts::no_space, fmt::format("{:.1f} MB", 2.0 * size / 1e6),
                                                    fmt::format("{:.1f} MB", *free / 1e6)));
        }
    }
    Collect visitor(staging);
    auto header = read_all(path, password, visitor);
    if (!header) {
        visitor.bundle.reset();
        fs::remove_all(staging, ec);
        return fail(std::move(header).error());
    }
    auto loaded = std::make_unique<Loaded>();
    loaded->dir = staging;
    loaded->header = std::move(*header);
    loaded->file = file_info(path, fs::file_size(path, ec), loaded->header);
    if (ec) loaded->file.bytes = 0;
    if (visitor.bundle) loaded->bundle = std::move(*visitor.bundle);
    loaded->files = std::move(visitor.files);
    if (loaded->bundle.schema != loaded->header.schema) {
        return fail(ErrorCode::corrupt_file, texts::not_backup.str());
    }
    if (loaded->bundle.schema < db::SCHEMA_VERSION) {
        loaded->migrated_from = loaded->bundle.schema;
        VT_CHECK(migrate(loaded->bundle));
    }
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
