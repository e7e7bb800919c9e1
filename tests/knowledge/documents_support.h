// The documents of the extraction tests, made once per test program by make_documents.py with
// real tools, and small helpers to read them.
#pragma once

#include <filesystem>
#include <string>

namespace vortell::knowledge::testing {

// The folder holding them (made on first use; removed when the program ends).
const std::filesystem::path& documents();

std::string read_bytes(const std::filesystem::path& path);

}  // namespace vortell::knowledge::testing
