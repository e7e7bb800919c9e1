// Reading a backup for import: `peek` describes a file from its header alone (the screen asks
// for a password only when it needs one); `load` reads the whole file once, parses the bundle
// from the stream, copies every document and recording into a private staging folder, and
// upgrades a bundle of an older schema through a private in-memory database (`migrate`) — the
// shared database and its lock are never touched.
//
// A `Loaded` owns its staging folder: dropping it wipes the secrets in memory and deletes the
// folder. Before staging, the data folder's file system must have twice the file's size free.
// Blocking; runs on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "transfer/bundle.h"
#include "transfer/container.h"
#include "transfer/records.h"

namespace vortell::transfer {

struct StagedFile {
    std::string name;  // "documents/<f>" or "recordings/<f>"
    std::filesystem::path path;
};

class Loaded {
public:
    Loaded() = default;
    Loaded(Loaded&&) noexcept = default;
    Loaded& operator=(Loaded&&) noexcept = default;
    ~Loaded();

    Bundle bundle;
    Header header;
    TransferFileInfo file;
    std::vector<StagedFile> files;
    std::filesystem::path dir;
    std::optional<std::uint32_t> migrated_from;
};

Result<TransferFileInfo> peek(const std::filesystem::path& path);
TransferFileInfo file_info(const std::filesystem::path& path, std::uint64_t bytes, const Header& h);
Result<std::unique_ptr<Loaded>> load(const std::filesystem::path& path, std::optional<std::string_view> password,
                                     const std::filesystem::path& staging);
// Brings a bundle of schema 22 or lower to the current schema.
Result<void> migrate(Bundle& b);

}  // namespace vortell::transfer
