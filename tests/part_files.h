// The parts `regular_file::Replacement`s left in a folder: none once a write has ended, whole or
// failed.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/regular_file.h"

namespace vortell::test {

inline std::vector<std::string> part_files(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (regular_file::is_part_name(name)) names.push_back(name);
    }
    return names;
}

}  // namespace vortell::test
