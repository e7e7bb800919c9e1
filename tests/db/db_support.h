// Shared helpers of the database tests: a private temporary folder and small raw queries.
#pragma once

#include <filesystem>
#include <string>

#include "db/db.h"
#include "temp_dir.h"

namespace vortell::db::test {

using TempDir = vortell::test::TempDir;

// The first column of the first row as text ("" for none or NULL); fails the test on an error.
std::string scalar(Conn& c, const std::string& sql);
std::int64_t count(Conn& c, const std::string& sql);

// Opens a migrated database in a fresh file.
DbPtr open_fresh(const TempDir& dir, const std::string& name = "vortell.sqlite");

}  // namespace vortell::db::test
