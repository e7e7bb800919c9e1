/*
 * Turns a JSON Schema of any shape into an object schema for tool parameters, substituting a plain
 * string schema for the parts it can't carry over. sanitize_schema turns away overly nested input
 * first, then hands the root to a SchemaCleaner made for that one call and forces the result into
 * object form. Inside the cleaner, clean applies the bounds, clean_object or expand rewrites
 * combinators and references, and keep_known copies the accepted keys and calls clean again for
 * child schemas. The counters and the reference stack are shared by the whole recursion, so a
 * cleaner serves one schema only.
 */
#include "mcp/schema.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/util.h"
#include "mcp/naming.h"

namespace vortell::mcp::schema {
namespace {

using Value = json::Value;

// The returned view borrows the string inside `v`, so it must be used while `v` is alive and
// unchanged.
std::optional<std::string_view> description_of(const Value& v) {
    const auto it = v.find("description");
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

// Matches only the plain string form: {"type": "null"} is a null schema, while {"type": ["null"]}
// counts as a real variant.
bool is_null_schema(const Value& v) {
    if (!v.is_object()) return false;
    const auto t = v.find("type");
    return t != v.end() && t->is_string() && *t == "null";
}

// One schema's cleaning: the definitions of its top level and the state of the bounds.
class SchemaCleaner {
public:
    explicit SchemaCleaner(const Value& root) {
        if (!root.is_object()) return;
        for (const char* section : {"$defs", "definitions"}) {
            const auto it = root.find(section);
            if (it == root.end() || !it->is_object()) continue;
            // The key is the complete reference text, such as "#/$defs/Point", so expand can look
            // up a "$ref" string as it stands. Only sections at the root are collected; a
            // reference into a nested section finds nothing and ends as the placeholder.
            for (const auto& [name, def] : it->items()) defs_.insert_or_assign(fmt::format("#/{}/{}", section, name), &def);
        }
    }

    // Every recursive step must come through here, because this is where the bounds are enforced.
    // Depth counts steps into properties, items and anyOf variants from 0 at the root, so an
    // object at depth 6 is still cleaned and one at depth 7 is replaced. Anything that is not an
    // object, such as the boolean schema `true`, becomes a string schema and is not counted.
    Value clean(const Value& v, int depth) {
        if (!v.is_object()) return Value{{"type", "string"}};
        if (++cleaned_ > kMaxCleanedNodes || nesting_ >= kMaxNesting || depth > kMaxObjectDepth) {
            return json_text_placeholder(description_of(v));
        }
        ++nesting_;
        Value out = clean_object(v, depth);
        --nesting_;
        return out;
    }

private:
    Value clean_object(const Value& v, int depth) {
        // A reference takes over the whole object: of its sibling keys only "description" has any
        // effect.
        if (const auto ref = v.find("$ref"); ref != v.end() && ref->is_string()) return expand(v, *ref, depth);

        // The steps below edit this copy, and their order matters: allOf goes first so that keys
        // contributed by its members are in place when the type and anyOf steps run.
        Value c = v;
        // allOf: every member, cleaned, merged into the object itself.
        if (const auto all = c.find("allOf"); all != c.end()) {
            // The value is moved out before the erase, which would otherwise destroy it; oneOf and
            // const below do the same.
            Value members = std::move(*all);
            c.erase("allOf");
            if (members.is_array()) {
                // Members keep the same depth because they describe this very object. Their
                // properties are cleaned here and again in keep_known, so they count more than
                // once towards cleaned_.
                for (const auto& member : members) merge(c, clean(member, depth));
            }
        }
        if (const auto one = c.find("oneOf"); one != c.end()) {
            Value variants = std::move(*one);
            c.erase("oneOf");
            // If both keys are present, anyOf stays and the oneOf variants are dropped.
            if (!c.contains("anyOf")) c["anyOf"] = std::move(variants);
        }
        if (const auto k = c.find("const"); k != c.end()) {
            Value constant = std::move(*k);
            c.erase("const");
            c["enum"] = Value::array({std::move(constant)});
        }
        if (const auto t = c.find("type"); t != c.end() && t->is_array()) {
            // For example, ["null", "integer"] becomes "integer"; a list with nothing but "null"
            // falls back to "string".
            std::string first = "string";
            for (const auto& item : *t) {
                if (item.is_string() && item != "null") {
                    first = item.get<std::string>();
                    break;
                }
            }
            *t = first;
        }
        // A nullable value: its one real variant stands for it.
        if (const auto any = c.find("anyOf"); any != c.end() && any->is_array()) {
            const Value* real = nullptr;
            std::size_t n_real = 0;
            for (const auto& variant : *any) {
                if (is_null_schema(variant)) continue;
                ++n_real;
                real = &variant;
            }
            if (n_real == 1) {
                // A copy is needed, since `real` points into the anyOf array that the next line
                // erases.
                const Value lone = *real;
                c.erase("anyOf");
                const Value cleaned = clean(lone, depth);
                if (cleaned.is_object()) {
                    for (const auto& [key, value] : cleaned.items()) {
                        // Keys of the outer object win, so a description beside the anyOf is kept
                        // over the variant's own.
                        if (!c.contains(key)) c[key] = value;
                    }
                }
            }
        }
        return keep_known(c, depth);
    }

    Value expand(const Value& v, const Value& ref, int depth) {
        const std::string& name = ref.get_ref<const std::string&>();
        const auto def = defs_.find(name);
        // Only references still being expanded count as a cycle. If Node has a property "next"
        // that refers to Node, the outer Node is expanded and "next" becomes the placeholder. Two
        // sibling properties naming the same definition are both expanded, because the name is
        // popped after each.
        const bool cycle = std::find(stack_.begin(), stack_.end(), name) != stack_.end();
        if (cycle || def == defs_.end() || stack_.size() >= kMaxRefLevels) {
            return json_text_placeholder(description_of(v));
        }
        stack_.push_back(name);
        Value out = clean(*def->second, depth);
        stack_.pop_back();
        // The referring object's own description says more about this use than the definition's.
        if (out.is_object()) {
            if (const auto d = v.find("description"); d != v.end()) out["description"] = *d;
        }
        return out;
    }

    // Keys already in `into` win, with two exceptions: "required" lists are joined, and a property
    // of the same name is replaced by the member's. Merging {"type": "string", "required": ["b"]}
    // into {"type": "object", "required": ["a"]} keeps "object" and gives ["a", "b"].
    static void merge(Value& into, const Value& member) {
        if (!member.is_object()) return;
        for (const auto& [key, value] : member.items()) {
            const auto mine = into.find(key);
            if (mine == into.end()) {
                into[key] = value;
            } else if (key == "required" && mine->is_array() && value.is_array()) {
                for (const auto& item : value) mine->push_back(item);
            } else if (key == "properties" && mine->is_object() && value.is_object()) {
                for (const auto& [prop, schema] : value.items()) (*mine)[prop] = schema;
            }
        }
    }

    // The result from the known keys of the worked copy, then the fix-ups of types, enumerations
    // and formats.
    Value keep_known(const Value& c, int depth) {
        Value r = Value::object();
        for (const auto& [key, value] : c.items()) {
            if (key == "type" || key == "enum" || key == "format" || key == "minimum" || key == "maximum" ||
                key == "minItems" || key == "maxItems") {
                r[key] = value;
            } else if (key == "description") {
                if (value.is_string()) r[key] = truncate_chars(value.get_ref<const std::string&>(), kMaxSchemaDescription);
            } else if (key == "required") {
                if (!value.is_array()) continue;
                Value names = Value::array();
                for (const auto& item : value) {
                    // Dropping non-strings here is what lets the filter on "required" further down
                    // read each name as a string.
                    if (item.is_string()) names.push_back(item);
                }
                r[key] = std::move(names);
            } else if (key == "items") {
                r[key] = clean(value, depth + 1);
            } else if (key == "anyOf") {
                if (!value.is_array()) continue;
                Value variants = Value::array();
                for (const auto& variant : value) variants.push_back(clean(variant, depth + 1));
                r[key] = std::move(variants);
            } else if (key == "properties") {
                if (!value.is_object()) continue;
                Value props = Value::object();
                for (const auto& [prop, schema] : value.items()) props[prop] = clean(schema, depth + 1);
                r[key] = std::move(props);
            }
        }

        const auto type_it = r.find("type");
        // Both flags record the type before the fix-ups below fill one in, so later steps can tell
        // a declared type from a supplied one.
        const bool had_string_type = type_it != r.end() && type_it->is_string();
        const bool was_string = had_string_type && *type_it == "string";

        if (const auto e = r.find("enum"); e != r.end() && e->is_array()) {
            const bool all_strings =
                !e->empty() && std::all_of(e->begin(), e->end(), [](const Value& item) { return item.is_string(); });
            // An enumeration stays only if it is non-empty, all strings, and the type is "string"
            // or undeclared. {"type": "integer", "enum": [1, 2]} keeps its type, loses "enum" and
            // gains the description "Valori permise: 1, 2."; the trim removes the leading space
            // left when there was no description.
            if (all_strings && (was_string || !had_string_type)) {
                if (!had_string_type) r["type"] = "string";
            } else {
                std::string joined;
                for (const auto& item : *e) {
                    if (!joined.empty()) joined += ", ";
                    joined += json::dump(item);
                }
                r.erase("enum");
                const std::string old = r.contains("description") ? r["description"].get<std::string>() : "";
                r["description"] = std::string(util::trim(fmt::format("{} Valori permise: {}.", old, joined)));
                if (!had_string_type) r["type"] = "string";
            }
        }
        if (const auto f = r.find("format"); f != r.end() && f->is_string()) {
            if (!was_string || (*f != "enum" && *f != "date-time")) r.erase("format");
        }
        if (!had_string_type && r.contains("properties")) r["type"] = "object";
        // An array must say what it holds, so a missing "items" is filled in with strings.
        if (const auto t = r.find("type"); t != r.end() && *t == "array" && !r.contains("items")) {
            r["items"] = Value{{"type", "string"}};
        }
        if (const auto p = r.find("properties"); p != r.end() && p->is_object()) {
            if (const auto req = r.find("required"); req != r.end() && req->is_array()) {
                Value kept = Value::array();
                for (const auto& name : *req) {
                    // Keeps only names that have a property: with properties {"a"}, the list ["a",
                    // "b"] becomes ["a"].
                    if (p->contains(name.get<std::string>())) kept.push_back(name);
                }
                *req = std::move(kept);
            }
        }
        if (!r.contains("type") && !r.contains("anyOf")) r["type"] = "string";
        return r;
    }

    // The pointers refer into the root passed to the constructor, which must outlive the cleaner.
    std::map<std::string, const Value*> defs_;  // "#/$defs/x" -> the raw definition
    std::vector<std::string> stack_;             // references being expanded, innermost last
    std::size_t cleaned_ = 0;                    // objects cleaned so far
    std::size_t nesting_ = 0;                    // cleaning calls under way
};

}  // namespace

Value json_text_placeholder(std::optional<std::string_view> description) {
    const std::string text =
        description ? fmt::format("{} (valoare JSON scrisă ca text)", *description) : "Valoare JSON scrisă ca text.";
    return Value{{"description", text}, {"type", "string"}};
}

bool nested_deeper_than(const Value& v, std::size_t max_levels) {
    // Each entry pairs a value with the number of containers around it. With max_levels 1, [1]
    // passes, while [[1]] fails when its inner array is reached at level 1.
    std::vector<std::pair<const Value*, std::size_t>> pending{{&v, 0}};
    while (!pending.empty()) {
        // Copied rather than bound by reference, because pop_back destroys the entry.
        const auto [at, level] = pending.back();
        pending.pop_back();
        if (!at->is_structured()) continue;
        if (level + 1 > max_levels) return true;
        for (const auto& item : *at) pending.emplace_back(&item, level + 1);
    }
    return false;
}

Value sanitize_schema(const Value& input_schema) {
    // Must come before the cleaner, whose clean_object copies whole subtrees.
    if (nested_deeper_than(input_schema, kMaxJsonNesting)) {
        return Value{{"properties", Value::object()}, {"required", Value::array()}, {"type", "object"}};
    }
    SchemaCleaner cleaner(input_schema);
    Value r = cleaner.clean(input_schema, 0);
    if (r.is_object() && r.contains("type") && r["type"] == "object") {
        if (!r.contains("properties")) r["properties"] = Value::object();
        if (!r.contains("required")) r["required"] = Value::array();
        // A root that is a bare anyOf has no "type" and ends as the empty object schema below; a
        // root typed "object" keeps its properties and loses only the alternatives.
        r.erase("anyOf");
        return r;
    }
    return Value{{"properties", Value::object()}, {"required", Value::array()}, {"type", "object"}};
}

}  // namespace vortell::mcp::schema
