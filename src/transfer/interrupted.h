// What an import cut short after its commit could not bring, kept until the user has seen it.
//
// A crash after an import's database commit is made good at the next start (transfer/journal.h),
// all but two things the import still owed: the file's keys (the journal names their accounts,
// never a key, and the file is not at hand any more) and staged files that could not be put in
// place. They become the to-dos the import's own result would have listed ("key" per account,
// "document" per file), kept in the local setting "transfer.interrupted_import" until the user
// dismisses them; the window shows them when it opens.
//
// Stored form (names and error texts only, no key):
//   {"backup":"backup-<time>","keys":["provider:openai",...],"documents":[{"name":"documents/<f>","error":"..."}]}
// The to-dos' texts are made when read, in the UI language of that moment, with the labels of the
// accounts as the database names them now.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/db.h"
#include "transfer/records.h"

namespace vortell::transfer {

inline constexpr std::string_view INTERRUPTED_SETTING = "transfer.interrupted_import";

struct Interrupted {
    struct Document {
        std::string name;   // as the journal names it ("documents/<f>", "recordings/<f>")
        std::string error;  // the file system's words
    };
    std::string backup;  // the safety copy's folder name in the data folder
    std::vector<std::string> keys;
    std::vector<Document> documents;
};

// Keeps `what` (replacing what was kept).
Result<void> keep_interrupted(db::Db& db, const Interrupted& what);
// The same inside a work of the caller's (one statement).
Result<void> keep_interrupted(db::Conn& c, const Interrupted& what);

// The to-dos kept, with the safety copy's path under `data_dir`; none when nothing is kept. A
// stored form that cannot be read is dropped (logged) and reads as none.
Result<std::optional<InterruptedImport>> interrupted_import(db::Db& db, const std::filesystem::path& data_dir);

// The user has seen them.
Result<void> dismiss_interrupted(db::Db& db);

}  // namespace vortell::transfer
