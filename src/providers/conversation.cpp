/*
 * Turns loosely shaped input (chat messages, text, speeds, parsed JSON) into plain values for
 * building requests and reading answers. The JSON readers build on each other: `string_at` asks
 * `at_pointer`, which steps through objects with `member`, and a step that fails gives one shared
 * null instead of an error. The references they return point into the caller's value or to that
 * null, so the value must outlive them.
 */
#include "providers/conversation.h"

#include <cmath>

#include "core/util.h"

namespace vortell::providers {

std::string call_started_note(const std::vector<ChatMessage>& messages) {
    auto any = [&](std::string_view marker) {
        for (const auto& m : messages)
            if (m.role == ChatRole::system && m.content.find(marker) != std::string::npos) return true;
        return false;
    };
    // The sentences are matched exactly, line break included. English is tried first, and a system
    // message worded otherwise ends at the Romanian note.
    if (any("Speak in English.\n")) return "(the call has started)";
    if (any("Parla in italiano.\n")) return "(la chiamata è iniziata)";
    if (any("Habla en español de España y trata a quien llama de usted.\n")) return "(la llamada ha comenzado)";
    return "(apelul a început)";
}

std::string_view trim(std::string_view text) { return util::trim(text); }
bool is_blank(std::string_view text) { return util::trim(text).empty(); }

std::string collapse_blanks(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    // All six are ASCII, so no byte of a multi-byte UTF-8 character matches and characters stay
    // whole.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !blank(text[i])) ++i;
        if (i == start) break;
        if (!out.empty()) out += ' ';
        out.append(text.substr(start, i - start));
    }
    return out;
}

std::string strip_slashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

bool speed_differs(float speed) { return std::isfinite(speed) && std::fabs(static_cast<double>(speed) - 1.0) > 0.001; }

// Also drops the digits a float shows once widened: 1.2f arrives as 1.2000000477, rounds to 120
// after the multiplication and returns 1.2.
double two_decimals(double value) { return std::round(value * 100.0) / 100.0; }

json::Value arguments_object(std::string_view arguments) {
    auto v = json::parse_or_discarded(arguments);
    if (!v.is_discarded() && v.is_object()) return v;
    return json::Value::object();
}

std::optional<std::uint32_t> u32_of(const json::Value& v) {
    // 4294967297 becomes 1 here. A number stored as a fraction, such as 5.0, matches neither
    // branch and gives none.
    if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v.get<std::int64_t>());
    return std::nullopt;
}

namespace {
const json::Value& null_value() {
    static const json::Value n;
    return n;
}
}  // namespace

const json::Value& member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return null_value();
    auto it = v.find(key);
    return it == v.end() ? null_value() : *it;
}

const json::Value* find_member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

const json::Value& at_pointer(const json::Value& v, const char* pointer) {
    const json::Value* cur = &v;
    std::string_view p(pointer);
    while (!p.empty()) {
        // Each pass starts at a slash: "/channels/0" gives the key `channels` and leaves "/0" for
        // the next pass.
        p.remove_prefix(1);  // "/"
        const auto slash = p.find('/');
        const std::string_view key = p.substr(0, slash);
        if (cur->is_object()) {
            cur = &member(*cur, key);
        } else if (cur->is_array()) {
            std::size_t idx = 0;
            for (char c : key) {
                // An array step takes digits only, so a sign or a name resolves to null.
                if (c < '0' || c > '9') return null_value();
                idx = idx * 10 + static_cast<std::size_t>(c - '0');
            }
            if (key.empty() || idx >= cur->size()) return null_value();
            cur = &(*cur)[idx];
        } else {
            return null_value();
        }
        p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
    }
    return *cur;
}

std::optional<std::string> string_at(const json::Value& v, const char* pointer) {
    const auto& x = at_pointer(v, pointer);
    if (x.is_string()) return x.get<std::string>();
    return std::nullopt;
}

}  // namespace vortell::providers
