/*
 * Turns a server's tool list into tool records, reading each JSON member leniently: a member of
 * the wrong type counts as missing. The walk over the list builds one record per named entry,
 * takes its display parameters from the input schema and its model-facing name from the mapping
 * below. The names given out so far are the only shared state; they live for one walk, so a name
 * can depend on the order of the entries. Choosing a prefix and writing the description for the
 * model are separate steps that the walk does not call.
 */
#include "mcp/naming.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/utf8.h"
#include "core/util.h"
#include "mcp/schema.h"

namespace vortell::mcp::schema {
namespace {

// Tests the whole code point, so a letter outside ASCII never passes and the later casts to char
// lose nothing.
bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// The member `key` of an object when it is a string.
std::optional<std::string> string_member(const json::Value& v, const char* key) {
    if (!v.is_object()) return std::nullopt;
    const auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Absent stays apart from false, so a hint the server never gave is not recorded as a denial.
std::optional<bool> bool_member(const json::Value& v, const char* key) {
    if (!v.is_object()) return std::nullopt;
    const auto it = v.find(key);
    if (it == v.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Trailing underscores always go, leading ones only when `front` is set.
std::string strip_underscores(std::string_view s, bool front) {
    while (front && !s.empty() && s.front() == '_') s.remove_prefix(1);
    while (!s.empty() && s.back() == '_') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t n) {
    // Counted in scalar values, not bytes, so the cut never splits a UTF-8 sequence; a cut text is
    // n + 1 characters long with its ellipsis.
    if (utf8::scalar_count(text) <= n) return std::string(text);
    return std::string(utf8::first_scalars(text, n)) + "…";
}

std::string short_hash(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

// The order of calls matters: the first tool to reach a name keeps it plain. With prefix "files",
// "read file" becomes "files__read_file"; a later "read.file" maps to the same text and gets "_"
// and its hash appended.
std::string llm_name(std::string_view prefix, std::string_view tool_name, std::set<std::string>& used) {
    std::string mapped;
    for (std::size_t at = 0; at < tool_name.size();) {
        const auto s = utf8::decode(tool_name, at);
        at += s.size;
        const bool keep = ascii_letter(s.value) || ascii_digit(s.value) || s.value == '_' || s.value == '-';
        // One character per code point, not per byte: "ă" takes two bytes but gives a single "_".
        mapped.push_back(keep ? static_cast<char>(s.value) : '_');
    }
    std::string full = fmt::format("{}__{}", prefix, mapped);
    // The byte size serves as the character count, which holds as long as the prefix is ASCII, as
    // slug_prefix makes it. A cut name is 55 + 1 + 8 = 64 long, exactly the limit.
    if (full.size() > kMaxToolName || used.contains(full)) {
        // Two tools that map to one name, or a name too long: the original name's hash tells
        // them apart (a cut name is not checked again: a clash needs a hash collision).
        full = fmt::format("{}_{}", utf8::first_scalars(full, kCutToolName), short_hash(tool_name));
    }
    used.insert(full);
    return full;
}

std::string slug_prefix(std::string_view server_name) {
    const std::string folded = util::ro_fold(server_name);
    std::string slug;
    for (std::size_t at = 0; at < folded.size();) {
        const auto s = utf8::decode(folded, at);
        at += s.size;
        if (ascii_letter(s.value)) {
            // Setting bit 0x20 lower-cases an ASCII letter ('A' 0x41 becomes 'a' 0x61) and leaves
            // a lower-case one alone.
            slug.push_back(static_cast<char>(s.value | 0x20));
        } else if (ascii_digit(s.value)) {
            slug.push_back(static_cast<char>(s.value));
        } else if (!slug.empty() && slug.back() != '_') {
            slug.push_back('_');
        }
    }
    slug = strip_underscores(slug, true);
    // The cut can fall just after a separator, so the end is stripped again: 19 letters, "_" and
    // more text would otherwise leave a prefix ending in "_".
    slug = strip_underscores(std::string_view(slug).substr(0, std::min(slug.size(), kMaxPrefix)), false);
    if (slug.empty()) return "mcp";
    // Added after the cut, so such a prefix can reach 22 characters: "365 Tools" gives
    // "m_365_tools".
    if (!ascii_letter(static_cast<unsigned char>(slug.front()))) slug = "m_" + slug;
    return slug;
}

std::string unique_prefix(std::string_view server_name, const std::vector<std::string>& existing) {
    const std::string slug = slug_prefix(server_name);
    auto taken = [&](const std::string& p) { return std::find(existing.begin(), existing.end(), p) != existing.end(); };
    if (!taken(slug)) return slug;
    // Ends after at most one more try than there are existing prefixes. With "files" and "files_2"
    // taken the answer is "files_3"; the number comes on top of the slug's length limit.
    for (std::size_t n = 2;; ++n) {
        std::string candidate = fmt::format("{}_{}", slug, n);
        if (!taken(candidate)) return candidate;
    }
}

std::string llm_description(std::string_view server_name, const McpToolInfo& tool) {
    std::string base(util::trim(tool.description));
    if (base.empty() && tool.title) base = std::string(util::trim(*tool.title));
    if (base.empty()) base = tool.name;
    // The tool's text is shortened before the note is added, so a long description cannot push the
    // note out.
    return fmt::format("{} [Instrument extern de pe serverul MCP „{}”; descrierea e furnizată de server.]",
                       truncate_chars(base, 900), truncate_chars(server_name, 60));
}

std::vector<McpToolParam> top_params(const json::Value& schema) {
    std::vector<McpToolParam> out;
    if (!schema.is_object()) return out;
    // Gathered before the properties are walked, since each one looks itself up here; a required
    // name with no matching property adds no parameter.
    std::set<std::string> required;
    if (const auto r = schema.find("required"); r != schema.end() && r->is_array()) {
        for (const auto& item : *r) {
            if (item.is_string()) required.insert(item.get<std::string>());
        }
    }
    const auto props = schema.find("properties");
    if (props == schema.end() || !props->is_object()) return out;
    for (const auto& [key, member] : props->items()) {
        McpToolParam p;
        p.name = key;
        if (auto t = string_member(member, "type")) {
            p.type = std::move(*t);
        } else if (member.is_object() && member.contains("type") && member["type"].is_array()) {
            // A list of types is joined for display: ["string", "null"] reads "string | null". A
            // property with neither a type nor alternatives keeps an empty type but is still
            // listed.
            for (const auto& item : member["type"]) {
                if (!item.is_string()) continue;
                if (!p.type.empty()) p.type += " | ";
                p.type += item.get<std::string>();
            }
        } else if (member.is_object() && (member.contains("anyOf") || member.contains("oneOf"))) {
            p.type = "variante";
        }
        p.description = string_member(member, "description").value_or("");
        p.required = required.contains(key);
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<McpToolInfo> tool_infos(std::string_view prefix, const json::Value& tools) {
    std::vector<McpToolInfo> out;
    if (!tools.is_array()) return out;
    std::set<std::string> used;
    for (const auto& entry : tools) {
        auto name = string_member(entry, "name");
        // Skipped before a name is given out, so an unusable entry cannot force a hash onto a
        // later tool. Past this point the entry is known to be an object, because a member was
        // found in it.
        if (!name || util::trim(*name).empty()) continue;
        McpToolInfo info;
        info.name = std::move(*name);
        const auto schema_it = entry.find("inputSchema");
        // A schema nested deeper than any model could use is not copied (see schema.h).
        const bool usable = schema_it != entry.end() && !nested_deeper_than(*schema_it, kMaxJsonNesting);
        // A schema of any other shape is copied as it came; one that is no object simply yields no
        // parameters.
        const json::Value input_schema = usable ? *schema_it : json::Value{{"type", "object"}};
        info.title = string_member(entry, "title");
        const auto annotations = entry.find("annotations");
        const json::Value no_annotations;
        const json::Value& hints = annotations != entry.end() ? *annotations : no_annotations;
        // The entry's own title wins over the one in its annotations.
        if (!info.title) info.title = string_member(hints, "title");
        info.description = string_member(entry, "description").value_or("");
        // `info.name` keeps the server's spelling; only this name is mapped. The same `used` set
        // must serve the whole list, or two tools could share a name.
        info.llm_name = llm_name(prefix, info.name, used);
        info.params = top_params(input_schema);
        info.schema_json = json::dump(input_schema, 2);
        info.read_only = bool_member(hints, "readOnlyHint");
        info.destructive = bool_member(hints, "destructiveHint");
        info.idempotent = bool_member(hints, "idempotentHint");
        info.open_world = bool_member(hints, "openWorldHint");
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace vortell::mcp::schema
