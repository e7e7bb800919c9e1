/*
 * Reads a bulk call selection from JSON, writes it back, and turns a filter's optional paging into
 * usable numbers. The reader picks the variant by its tag, from an object's `kind` or an array's
 * first element, then hands the fields to that variant's record. A failure at any step is returned
 * as an error value, and no partly read selection comes out.
 */
#include "models/call_query.h"

#include <algorithm>
#include <array>

#include "core/util.h"

namespace vortell::models {
namespace {

constexpr std::uint32_t kDefaultPageSize = 25;
constexpr std::uint32_t kMaxPageSize = 200;

enum class SelectionKind { ids, filter, callers };
VORTELL_JSON_ENUM(SelectionKind, "ids", "filter", "callers")

template <class Variant>
json::Expected<CallSelection> wrap(json::Expected<Variant> r) {
    if (!r) return std::unexpected(std::move(r).error());
    return CallSelection{std::move(*r)};
}

// Reads the variant's fields from the elements after the tag; the variant takes exactly as many
// as it declares.
template <class Variant>
json::Expected<CallSelection> read_tuple(const json::Value& v, std::string_view tag) {
    static constexpr auto desc = json_record(static_cast<const Variant*>(nullptr));
    // Needs a non-empty array, which `json_read` checks first; on an empty one the subtraction
    // would wrap.
    const std::size_t fields = v.size() - 1;
    // The count must match before the record is read: ["ids", ["a"], 1] leaves 2 fields where 1 is
    // declared and is refused.
    if (fields != desc.size) {
        return json::error(
            fmt::format("invalid length {}, expected tuple variant CallSelection::{} "
                        "with {} element{}",
                        fields, tag, desc.size, desc.size == 1 ? "" : "s"));
    }
    return wrap(json::read<Variant>(json::Value(v.begin() + 1, v.end())));
}

}  // namespace

std::uint32_t CallFilter::effective_page() const {
    // The result is at least 1, so the subtraction in `offset` cannot wrap below zero.
    return std::max<std::uint32_t>(page.value_or(1), 1);
}

std::uint32_t CallFilter::effective_page_size() const {
    if (!page_size) return kDefaultPageSize;
    return std::clamp<std::uint32_t>(*page_size, 1, kMaxPageSize);
}

std::uint64_t CallFilter::offset() const {
    // Widened before multiplying, since page 4294967295 times 200 overflows 32 bits. Page 3 with a
    // requested size of 500 skips 2 * 200 = 400 rows.
    return static_cast<std::uint64_t>(effective_page() - 1) * effective_page_size();
}

bool CallFilter::has_query() const {
    // Only the test uses the trimmed text; `query` itself keeps its blanks.
    return query && !util::trim(*query).empty();
}

json::Expected<CallSelection> json_read(const json::Value& v, const CallSelection*) {
    if (v.is_object()) {
        auto it = v.find("kind");
        if (it == v.end()) return json::error("missing field `kind`");
        if (!it->is_string()) return json::invalid_type(*it, "a variant name");
        auto kind = json::enum_from_str<SelectionKind>(it->get_ref<const std::string&>());
        if (!kind) return std::unexpected(std::move(kind).error());
        // The variant's keys are read from the same object; `kind` is skipped as undeclared.
        switch (*kind) {
            case SelectionKind::ids:
                return wrap(json::read<CallSelection::Ids>(v));
            case SelectionKind::filter:
                return wrap(json::read<CallSelection::Filter>(v));
            case SelectionKind::callers:
                return wrap(json::read<CallSelection::Callers>(v));
        }
    }
    if (v.is_array()) {
        if (v.empty()) {
            return json::error(
                "invalid length 0, expected an array that starts with the variant name");
        }
        if (!v[0].is_string()) return json::invalid_type(v[0], "a variant name");
        const auto& tag = v[0].get_ref<const std::string&>();
        auto kind = json::enum_from_str<SelectionKind>(tag);
        if (!kind) return std::unexpected(std::move(kind).error());
        switch (*kind) {
            case SelectionKind::ids:
                return read_tuple<CallSelection::Ids>(v, tag);
            case SelectionKind::filter:
                return read_tuple<CallSelection::Filter>(v, tag);
            case SelectionKind::callers:
                return read_tuple<CallSelection::Callers>(v, tag);
        }
    }
    // Reached by values that are neither object nor array, such as a bare "ids" string.
    return json::invalid_type(v, "enum CallSelection");
}

void json_write(const CallSelection& s, json::Ordered& out, json::WriteMode mode) {
    std::visit(
        [&](const auto& variant) {
            using V = std::decay_t<decltype(variant)>;
            // `ids` is the default, and the two compile-time tests replace it for the other
            // alternatives; a new alternative without its own test would be written as "ids".
            SelectionKind kind = SelectionKind::ids;
            if constexpr (std::is_same_v<V, CallSelection::Filter>) kind = SelectionKind::filter;
            if constexpr (std::is_same_v<V, CallSelection::Callers>) kind = SelectionKind::callers;
            json::Ordered fields;
            json::write_into(variant, fields, mode);
            // Whatever `out` held is replaced, and `kind` goes in ahead of the variant's fields.
            out = json::Ordered::object();
            out["kind"] = std::string(json::enum_to_str(kind));
            for (auto& [key, value] : fields.items()) out[key] = value;
        },
        s.selected);
}

}  // namespace vortell::models
