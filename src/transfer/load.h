// Reading a backup for import: `peek` describes a file from its header alone (the screen asks
// for a password only when it needs one); `load` reads the whole file twice and upgrades a bundle
// of an older schema through a private in-memory database (`migrate`) — the shared database and
// its lock are never touched.
//
//   pass 1  decrypt, decompress, check every entry and the checksum; parse the bundle; note each
//           file entry's name and declared length. Nothing is written, so a wrong password, a
//           damaged file, too many entries or keys in a plain file cost no disk.
//   check   a plain file that carries keys is refused; the files to stage are those a row names
//           (`named_files`), and their declared lengths with the bundle's must fit the free
//           space of the data folder's file system.
//   pass 2  the same bytes again (same checksum, else the file changed: refused), the chosen
//           files copied into a private staging folder.
//
// Whatever the file's version, the stored texts its rows carry are then made this version's
// (`bound_stored_texts`), and every row is checked as this version's writers check their own
// (`repair_rows`, transfer/repair.h): a file may come edited or damaged. Before that, the places
// that held others' words at the file's schema keep them as words (`keep_words`). What the check
// did is kept for the preview to say (`repairs`).
//
// A `Loaded` owns its staging folder: dropping it wipes the secrets in memory and deletes the
// folder. Blocking; runs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "transfer/bundle.h"
#include "transfer/container.h"
#include "transfer/records.h"
#include "transfer/repair.h"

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
    std::vector<Repair> repairs;
};

Result<TransferFileInfo> peek(const std::filesystem::path& path);
TransferFileInfo file_info(const std::filesystem::path& path, std::uint64_t bytes, const Header& h);
struct LoadOptions {
    // The free bytes of the staging folder's file system; a test's stand-in for a full disk.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> test_free_bytes;
};
Result<std::unique_ptr<Loaded>> load(const std::filesystem::path& path, std::optional<std::string_view> password,
                                     const std::filesystem::path& staging, const LoadOptions& options = {});
// The entry names ("files/...") of the files the bundle's rows name: each document's stored
// file, and with the calls each call's recording.
std::set<std::string> named_files(const Bundle& b);
// Brings a bundle of an older schema to the current one through a private database at its schema
// (`load` needs it below schema 24: later migrations change only what `keep_words` and
// `bound_stored_texts` do).
Result<void> migrate(Bundle& b);
// Makes the system's stored texts in the bundle's rows what this version writes
// (db/stored_texts.h): a damaged form readable text, a nested one what it holds, none longer than
// the system keeps. `load` runs it on every file, whatever version wrote it.
void bound_stored_texts(Bundle& b);
// Makes what the rows hold in the places that keep stored phrases only since a schema after
// `written_at` (the file's) the words this version keeps (db/stored_texts.h): a caller's line or a
// tool's answer of an older file that begins with the mark of a stored form never reads as one.
void keep_words(Bundle& b, std::uint32_t written_at);

}  // namespace vortell::transfer
