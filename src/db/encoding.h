// Column encodings shared by every store: enumerations are stored as exactly the string of their
// JSON form, nested records and lists as compact JSON text (members in declaration order).
//
// Reading is strict: an unknown enumeration text (compared exactly, nothing trimmed) or JSON that
// does not read as the type (trailing characters included; only white space may follow) fails
// the row with the column conversion error, which reaches a command as code `db`. Nothing is
// repaired or defaulted here; readers that accept NULL test for it first.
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
