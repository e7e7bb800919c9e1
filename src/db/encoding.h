// Column encodings shared by every store: enumerations are stored as exactly the string of their
// JSON form, nested records and lists as compact JSON text (members in declaration order).
//
// The readers here are strict: an unknown enumeration text (compared exactly, nothing trimmed) or
// JSON that does not read as the type (trailing characters included; only white space may
// follow) is the column conversion error (code `db`). They tell whether a text is what this
// version writes (the import's checks, db/shapes.h; a migration's SQL functions). The stores do
// not read their rows with them: a row comes from this version, an older one, a backup or a
// database tool, and one damaged value failing its row once failed every list, export and
// deletion that met it. Rows are read through db/cells.h, which reads damage as absent and
// logs it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "db/sqlite.h"

namespace vortell::db {

template <json::HasEnum E>
std::string enum_to_str(E value) {
    return std::string(json::enum_to_str(value));
}

template <json::HasEnum E>
Result<E> enum_from_str(std::string_view text) {
    auto r = json::enum_from_str<E>(text);
    if (!r) return fail(conversion_error(0, r.error().message));
    return *r;
}

// The compact JSON text, bytes that are not UTF-8 written as U+FFFD (json::dump).
template <class T>
Result<std::string> to_json(const T& value) {
    try {
        return json::to_text(value);
    } catch (const std::exception& e) {
        return fail(AppError::json(e.what()));
    }
}

template <class T>
Result<T> from_json(std::string_view text) {
    auto r = json::from_text<T>(text);
    if (!r) return fail(conversion_error(0, r.error().message));
    return std::move(*r);
}

}  // namespace vortell::db
