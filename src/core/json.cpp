#include "core/json.h"

#include <set>
#include <vector>

namespace vortell::json {
namespace {

struct DuplicateKey {
    std::string key;
};

// nlohmann's messages start with "[json.exception.parse_error.101] "; the tag says nothing to a
// user.
std::string without_tag(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
        const auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

}  // namespace

AppError to_app_error(const Error& e) { return AppError::json(e.message); }

Expected<Value> parse_strict(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    Value::parser_callback_t check = [&](int, Value::parse_event_t event, Value& parsed) {
        switch (event) {
            case Value::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Value::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Value::parse_event_t::key: {
                auto key = parsed.get<std::string>();
                if (!open_objects.empty() && !open_objects.back().insert(key).second) {
                    throw DuplicateKey{std::move(key)};
                }
                break;
            }
            default: break;
        }
        return true;
    };
    try {
        return Value::parse(text.begin(), text.end(), check);
    } catch (const DuplicateKey& d) {
        return error(fmt::format("duplicate field `{}`", d.key));
    } catch (const Value::exception& e) {
        return error(without_tag(e.what()));
    }
}

Expected<Value> parse(std::string_view text) {
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const Value::exception& e) {
        return error(without_tag(e.what()));
    }
}

std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Value::value_t::string: return fmt::format("string {}", v.dump());
        case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Value::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Value::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "a value";
    }
}

std::string shortest_f32(float f) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    return std::string(buf, r.ptr);
}

std::string detail::list_names(const std::string_view* names, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

}  // namespace vortell::json
