// A migrated database in a temporary folder with its recordings and log folders, and raw rows
// written the way the call engine leaves them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/db.h"
#include "retention/cleanup.h"
#include "temp_dir.h"

namespace vortell::retention::test {

using TempDir = vortell::test::TempDir;

struct Row {
    std::string id;
    std::int64_t started_at = 0;
    std::optional<std::string> agent_id;
    std::string source = "sip";
    std::string status = "resolved";
    std::optional<std::int64_t> ended_at;  // absent: the start (NULL while live)
    std::optional<std::string> recording_path;
};

struct Store {
    TempDir dir;
    Folders folders{dir.path() / "recordings", dir.path() / "logs"};
    db::DbPtr db;

    Store();
    void call(const Row& row);
    // An agent; `own_days` is its own retention period (absent: the application's).
    void agent(const std::string& id, std::optional<std::uint32_t> own_days);
    // A file of `bytes` bytes in the recordings folder.
    void recording(const std::string& name, std::size_t bytes = 10);
    bool exists(const std::string& id);  // the call row
};

}  // namespace vortell::retention::test
