// Helpers shared by the call record tests: read a record from text or from an already parsed
// value and report either the written form or the reader's message, so that tables of cases can
// hold plain strings.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vortell::models::testing {

// The expected result of a read that succeeds with the written form `text`.
inline std::string ok(std::string_view text) {
    return "ok:" + std::string(text);
}

// "ok:<written text>" or "err:<message>".
template <class T>
std::string reread_text(std::string_view text) {
    auto r = json::from_text<T>(text);
    if (!r) return "err:" + r.error().message;
    return "ok:" + json::to_text(*r);
}

// The same, reading from a value parsed as command arguments arrive (repeated keys: the last one
// counts).
template <class T>
std::string reread_argument(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return "parse:" + v.error().message;
    auto r = json::read<T>(*v);
    if (!r) return "err:" + r.error().message;
    return "ok:" + json::to_text(*r);
}

// One row of a table: the reader to use (by record), the input and the expected outcome.
struct ReadCase {
    const char* record;
    std::function<std::string(std::string_view)> reread;
    std::string input;
    std::string expected;  // "ok:<text>" or "err:<message>"

    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.record << " " << c.input; }
};

template <class T>
std::function<std::string(std::string_view)> from_text() {
    return [](std::string_view t) { return reread_text<T>(t); };
}
template <class T>
std::function<std::string(std::string_view)> from_argument() {
    return [](std::string_view t) { return reread_argument<T>(t); };
}

}  // namespace vortell::models::testing
