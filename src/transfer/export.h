// Writing a backup file, and the estimate the export screen shows first.
//
// `export_backup`: the database is read into a bundle in one `Db::with` (one consistent state),
// then the vault and the models list are read without the lock, then the file is written to a
// temporary file of its own beside the target and renamed over it (`regular_file::Replacement`),
// so a failed export leaves an earlier file at the target untouched, and any name the file system
// takes works as the target. Before writing, the target's file system must have room
// for what will be written: the bundle as it compresses (measured by compressing it quickly) and
// the files as they are; on the data folder's disk also the room below which that disk reads
// full (db/room.h), checked again once the file is written, before it takes its name. Documents
// and recordings stream into the file; the bundle is written piece by piece. `cancel` stops the
// export between pieces (code `cancelled`).
//
// Blocking; runs on the blocking pool. Exactly one export or import runs at a time (the
// commands' permit).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "db/db.h"
#include "secrets/vault.h"
#include "transfer/bundle.h"
#include "transfer/crypto.h"
#include "transfer/records.h"

namespace vortell::transfer {

struct Folders {
    std::filesystem::path data;
    std::filesystem::path documents;
    std::filesystem::path recordings;
};

struct ExportRequest {
    ExportOptions options;
    KdfParams costs;
    std::filesystem::path target;  // with its extension already set by the command
    std::string app_version = "1.0.0";
    LocalModels models;
    Progress progress;                          // may be empty
    const std::atomic<bool>* cancel = nullptr;  // may be null
    // Test mode only: called with "export_part" once the part beside the target exists, so a test
    // can stop the process where a kill or a power cut would leave that part.
    std::function<void(std::string_view step)> test_after_step;
};

inline constexpr std::size_t MIN_PASSWORD_CHARS = 8;

Result<ExportResult> export_backup(db::Db& db, const secrets::Secrets& vault, const Folders& folders, ExportRequest req);

Result<TransferEstimate> estimate(db::Db& db, const secrets::Secrets& vault, const Folders& folders,
                                  const LocalModels& models);

// The target with the backup extension: kept when it is exactly "vortell", else the last
// extension replaced or the extension appended.
std::filesystem::path with_extension(std::filesystem::path target);

}  // namespace vortell::transfer
