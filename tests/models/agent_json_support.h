// Table-driven golden tests of record JSON forms: each case names the record type through its
// check function, the input text, and either the exact written text or the exact error message.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/json.h"

namespace vortell::models::testing {

struct GoldenCase;
using GoldenCheck = void (*)(const GoldenCase&);

struct GoldenCase {
    GoldenCheck check;
    const char* input;
    // ok: the compact text written back; otherwise the reader's error message.
    const char* expected;
    bool ok = true;

    friend void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.input; }
};

// Reads `c.input` as text (strict: a repeated key fails), then writes it back and reads that
// back again to the same record.
template <class T>
void golden(const GoldenCase& c) {
    auto r = json::from_text<T>(c.input);
    if (!c.ok) {
        ASSERT_FALSE(r) << "read unexpectedly: " << c.input;
        EXPECT_EQ(r.error().message, c.expected);
        return;
    }
    ASSERT_TRUE(r) << c.input << " -> " << r.error().message;
    const auto text = json::to_text(*r);
    EXPECT_EQ(text, c.expected);
    auto again = json::from_text<T>(text);
    ASSERT_TRUE(again) << text << " -> " << again.error().message;
    EXPECT_TRUE(*again == *r) << "round trip changed the record: " << text;
    // The in-memory form (sorted keys, widened floats) reads back to the same record too.
    auto from_value = json::read<T>(json::to_value(*r));
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_TRUE(*from_value == *r) << "in-memory form changed the record: " << text;
}

template <class T>
GoldenCase ok(const char* input, const char* expected) {
    return {&golden<T>, input, expected, true};
}
template <class T>
GoldenCase bad(const char* input, const char* message) {
    return {&golden<T>, input, message, false};
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

// Reads from an already parsed value, as command arguments arrive (a repeated key counts once,
// with its last value).
template <class T>
json::Expected<T> read_parsed(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error());
    return json::read<T>(*v);
}

}  // namespace vortell::models::testing
