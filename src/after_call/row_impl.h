// Column readers the area's row mappers share (private to after_call and its tests). They read
// through `db::Cells`: a damaged value costs only itself (db/cells.h).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "db/cells.h"
#include "db/sqlite.h"

namespace vortell::after_call::rows {

// A stored enumeration text; one that names no value (or NULL) reads as `fallback`.
template <class E>
E enum_at(const db::Cells& cells, int i, E fallback) {
    return cells.enumeration<E>(i).value_or(fallback);
}

// A count or index: one outside the range of 32 bits reads as absent.
inline std::optional<std::uint32_t> opt_u32_at(const db::Cells& cells, int i) {
    const auto v = cells.opt_i64(i);
    if (!v) return std::nullopt;
    if (!std::in_range<std::uint32_t>(*v)) {
        cells.report(i, db::Damage::wrong_type);
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*v);
}

inline std::uint32_t u32_at(const db::Cells& cells, int i) { return opt_u32_at(cells, i).value_or(0); }

}  // namespace vortell::after_call::rows
