// Shared helpers of the database tests: a private temporary folder and small raw queries.
#pragma once

#include <filesystem>
#include <string>

#include "db/db.h"

namespace vortell::db::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The first column of the first row as text ("" for none or NULL); fails the test on an error.
std::string scalar(Conn& c, const std::string& sql);
std::int64_t count(Conn& c, const std::string& sql);

// Opens a migrated database in a fresh file.
DbPtr open_fresh(const TempDir& dir, const std::string& name = "vortell.sqlite");

}  // namespace vortell::db::test
