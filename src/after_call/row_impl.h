// Column readers the area's row mappers share (private to after_call and its tests).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/json.h"
#include "db/sqlite.h"

namespace vortell::after_call::rows {

// A stored enumeration text; anything else fails the row (code db).
template <class E>
Result<E> enum_at(const db::Row& row, int i) {
    const auto text = VT_TRY(row.text(i));
    auto r = json::enum_from_str<E>(text);
    if (!r) return fail(db::conversion_error(i, r.error().message));
    return *r;
}

inline Result<std::uint32_t> u32_at(const db::Row& row, int i) {
    const auto v = VT_TRY(row.i64(i));
    if (!std::in_range<std::uint32_t>(v)) return fail(db::conversion_error(i, fmt::format("{} out of range", v)));
    return static_cast<std::uint32_t>(v);
}

inline Result<std::optional<std::uint32_t>> opt_u32_at(const db::Row& row, int i) {
    if (row.is_null(i)) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>(VT_TRY(u32_at(row, i)));
}

}  // namespace vortell::after_call::rows
