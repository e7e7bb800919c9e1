// The locality lists the place tests run on: the small fixture of the tests, and the list the
// program ships (data/localities-ro.tsv).
#pragma once

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "places/lookup.h"
#include "source_tree.h"

namespace vortell::places::test {

inline std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The fixture index, parsed once per test program.
inline const Index& fixture() {
    static const Index idx = [] {
        const auto text = read_file(std::string(VORTELL_TEST_FIXTURES) + "/places/localities.tsv");
        if (!text) throw std::runtime_error("the places fixture is missing");
        return Index::parse(*text);
    }();
    return idx;
}

inline std::string shipped_path() {
    return std::string(VORTELL_DATA_DIR) + "/localities-ro.tsv";
}

// The shipped list's index, or null when the file cannot be read.
inline const Index* shipped() {
    static const std::optional<Index> idx = []() -> std::optional<Index> {
        const auto text = read_file(shipped_path());
        if (!text) return std::nullopt;
        return Index::parse(*text);
    }();
    return idx ? &*idx : nullptr;
}

// An index of rows written with '|' for the TAB.
inline Index parse_rows(std::string text) {
    std::ranges::replace(text, '|', '\t');
    return Index::parse(text);
}

// "name / county" of a lookup's top candidate, "-" without one.
inline std::string top_of(const Index& idx, const std::vector<Candidate>& candidates) {
    if (candidates.empty()) return "-";
    const Place& p = idx.places[candidates.front().place];
    return p.name + " / " + idx.counties[p.county].name;
}

// The place of the fixture (or any index) with this name in the county of this name.
inline std::uint32_t place_named(const Index& idx, std::string_view name, std::string_view county) {
    for (std::uint32_t i = 0; i < idx.places.size(); ++i) {
        if (idx.places[i].name == name && idx.counties[idx.places[i].county].name == county)
            return i;
    }
    ADD_FAILURE() << "no place " << name << " in " << county;
    return 0;
}

}  // namespace vortell::places::test

// The shipped list's index; the test fails when it cannot be read (the list is part of the
// source tree).
#define VORTELL_NEED_SHIPPED_LIST(idx)                                        \
    const ::vortell::places::Index* idx = ::vortell::places::test::shipped(); \
    ASSERT_NE(idx, nullptr) << "no locality list at " << ::vortell::places::test::shipped_path()
