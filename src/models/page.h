// One page of a list result: the items of the page, how many match over all pages, and the page
// number and size actually used (after the filter's paging rules).
#pragma once

#include <cstdint>
#include <vector>

#include "core/json.h"

namespace vortell::models {

template <class T>
struct Page {
    std::vector<T> items;     // in the list's order; an empty page writes []
    std::uint64_t total = 0;  // matches over all pages
    std::uint32_t page = 1;   // 1-based
    std::uint32_t page_size = 25;

    bool operator==(const Page&) const = default;
};
template <class T>
constexpr auto json_record(const Page<T>*) {
    return json::record<Page<T>>(
        "Page", json::req("items", &Page<T>::items), json::req("total", &Page<T>::total),
        json::req("page", &Page<T>::page), json::req("page_size", &Page<T>::page_size));
}

}  // namespace vortell::models
