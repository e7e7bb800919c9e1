/*
 * Reads a tool result in one pass, gathering usable texts and bracketed notes about omitted
 * content in two lists, then joins them with the texts first and bounds the whole. The success
 * flag comes from the result's own markers, never from the text, so an error with a readable
 * message still counts as failed. Members of an unexpected type are treated as missing.
 */
#include "mcp/result_text.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"
#include "core/util.h"

namespace vortell::mcp::schema {
namespace {

using Value = json::Value;

std::string string_or(const Value& v, const char* key, std::string_view fallback) {
    if (v.is_object()) {
        const auto it = v.find(key);
        if (it != v.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(fallback);
}

// The size of base64 data [KB, rounded up] from the length of its text.
std::size_t estimated_kb(const Value& item) {
    // Estimated without decoding: four base64 characters carry three bytes, padding counted as
    // data. 4000 characters give 3000 bytes, shown as 3 KB; missing data gives 0.
    const std::size_t chars = string_or(item, "data", "").size();
    const std::size_t bytes = chars * 3 / 4;
    return (bytes + 1023) / 1024;
}

}  // namespace

std::string limit_result(std::string_view text) {
    // Counted over the whole text, because the note states the original length; the note itself
    // comes on top of the limit.
    const std::size_t n = utf8::scalar_count(text);
    if (n <= kMaxResultChars) return std::string(text);
    return fmt::format("{}… [trunchiat: {} din {} caractere]", utf8::first_scalars(text, kMaxResultChars),
                       kMaxResultChars, n);
}

ResultText format_result(const Value& result) {
    // Only a boolean true marks an error; the text "true" does not. Each member is checked with
    // `contains` first, since indexing a const value by a missing key is not allowed.
    const bool is_error = result.is_object() && result.contains("isError") && result["isError"].is_boolean() &&
                          result["isError"].get<bool>();
    // A result that is not finished (a newer server asking for more input, say) must not read as
    // success to the model.
    std::optional<std::string> unfinished;
    if (result.is_object()) {
        // Any value but the text "complete" counts as unfinished, null and numbers included; those
        // are dumped as JSON so the message can name them.
        if (const auto kind = result.find("resultType"); kind != result.end() && *kind != "complete") {
            unfinished = kind->is_string() ? kind->get<std::string>() : json::dump(*kind);
        }
    }

    std::vector<std::string> parts;
    std::vector<std::string> notes;
    const Value none;
    const Value& content = result.is_object() && result.contains("content") ? result["content"] : none;
    if (content.is_array()) {
        for (const auto& item : content) {
            const std::string type = string_or(item, "type", "");
            if (type == "text") {
                const std::string text(util::trim(string_or(item, "text", "")));
                // Blank texts are left out, so an empty `parts` later really means that no text
                // came.
                if (!text.empty()) parts.push_back(text);
            } else if (type == "image" || type == "audio") {
                notes.push_back(fmt::format("[{} {}, {} KB, omis: nu poate fi folosit într-un apel vocal]",
                                            type == "image" ? "imagine" : "audio", string_or(item, "mimeType", "?"),
                                            estimated_kb(item)));
            } else if (type == "resource") {
                const Value& resource = item.is_object() && item.contains("resource") ? item["resource"] : none;
                const std::string uri = string_or(resource, "uri", "?");
                // A text resource is kept even when its text is blank, which also keeps the
                // structured content from standing in.
                if (resource.is_object() && resource.contains("text") && resource["text"].is_string()) {
                    parts.push_back(fmt::format("Resursa {}:\n{}", uri,
                                                util::trim(resource["text"].get_ref<const std::string&>())));
                } else {
                    notes.push_back(fmt::format("[resursă binară {}, omisă]", uri));
                }
            } else if (type == "resource_link") {
                const std::string name = string_or(item, "name", "");
                notes.push_back(fmt::format("[link la resursă: {}{}]", string_or(item, "uri", "?"),
                                            name.empty() ? std::string() : fmt::format(" ({})", name)));
            } else {
                // Also reached by an item that is no object or has no type; the quotes are then
                // empty.
                notes.push_back(fmt::format("[conținut de tip „{}”, omis]", type));
            }
        }
    }
    // Must run before the notes are appended: an image with structured content then gives both,
    // whereas notes already in `parts` would hide the structured content.
    if (parts.empty() && result.is_object()) {
        if (const auto s = result.find("structuredContent"); s != result.end() && !s->is_null()) {
            try {
                parts.push_back(json::dump(*s));
            } catch (const std::exception&) {
                // A value that cannot be dumped leaves an empty part, so with no notes either the
                // stock sentences below take over.
                parts.emplace_back();
            }
        }
    }

    // Notes go last, so the length limit cuts them before it cuts the texts.
    parts.insert(parts.end(), notes.begin(), notes.end());
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += '\n';
        text += parts[i];
    }
    if (util::trim(text).empty()) {
        // An error outranks an unfinished result. These sentences appear only when nothing else
        // can be shown; otherwise the flag alone carries the state.
        if (is_error) {
            text = "Instrumentul a raportat o eroare, fără detalii.";
        } else if (unfinished) {
            text = fmt::format("Instrumentul nu a terminat: rezultatul e de tip „{}”, nu unul complet.", *unfinished);
        } else {
            text = "OK (fără conținut).";
        }
    }
    return ResultText{!is_error && !unfinished, limit_result(text)};
}

}  // namespace vortell::mcp::schema
