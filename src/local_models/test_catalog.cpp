/*
 * Turns the JSON text of a test catalogue into copies of built-in entries whose file lists are
 * replaced. Control runs from load, which reads the whole file, to parse, which checks and builds
 * entry by entry and returns at the first fault, so a caller gets a complete catalogue or an
 * error. The finished entries hold views into the catalogue's own containers, so a copied
 * ModelSpec must not outlive the catalogue it came from.
 */
#include "local_models/test_catalog.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/json.h"

namespace vortell::local_models {

namespace {

AppError bad(std::string_view what) { return AppError::invalid(fmt::format("test catalogue: {}", what)); }

bool hex64(std::string_view s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A file name inside a model's folder: one plain component.
bool plain_name(std::string_view s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
           s.find('\0') == std::string_view::npos;
}

}  // namespace

Result<std::shared_ptr<const TestCatalog>> TestCatalog::parse(std::string_view json_text) {
    auto parsed = json::parse_strict(json_text);
    if (!parsed) return fail(bad(parsed.error().message));
    const json::Value& root = *parsed;
    if (!root.is_object() || !root.contains("models") || !root["models"].is_array()) return fail(bad("no \"models\""));

    auto out = std::shared_ptr<TestCatalog>(new TestCatalog());
    // The view points into strings_, a deque, whose elements stay in place as more are appended.
    // In a vector, growth would move short strings and leave earlier views dangling.
    auto keep = [&](std::string s) -> std::string_view { return out->strings_.emplace_back(std::move(s)); };
    for (const auto& m : root["models"]) {
        if (!m.is_object() || !m.contains("id") || !m["id"].is_string()) return fail(bad("an entry without an id"));
        const std::string id = m["id"].get<std::string>();
        const ModelSpec* base = specs::get(id);
        // Entries run by ollama and those only announced have no built-in files, so they are
        // refused here along with unknown ids.
        if (!base || base->files.empty()) return fail(bad(fmt::format("{} is no file-based catalogue entry", id)));
        if (!m.contains("files") || !m["files"].is_array() || m["files"].empty()) {
            return fail(bad(fmt::format("{} has no files", id)));
        }
        std::vector<FileSpec> files;
        for (const auto& f : m["files"]) {
            // A negative or fractional size is not an unsigned number and fails here, before it
            // could be converted.
            if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("name") ||
                !f["name"].is_string() || !f.contains("size") || !f["size"].is_number_unsigned()) {
                return fail(bad(fmt::format("{}: a file needs a path, a name and a size", id)));
            }
            FileSpec file;
            const std::string path = f["path"].get<std::string>();
            if (!path.starts_with("/")) return fail(bad(fmt::format("{}: a path starts with \"/\"", id)));
            file.path = keep(path);
            const std::string name = f["name"].get<std::string>();
            if (!plain_name(name)) return fail(bad(fmt::format("{}: the file name {} is not plain", id, name)));
            file.name = keep(name);
            file.size = f["size"].get<std::uint64_t>();
            if (f.contains("sha256")) {
                if (!f["sha256"].is_string() || !hex64(f["sha256"].get<std::string>())) {
                    return fail(bad(fmt::format("{}: a digest is 64 lower-case hex digits", id)));
                }
                file.sha256 = keep(f["sha256"].get<std::string>());
            }
            files.push_back(file);
        }
        ModelSpec spec = *base;
        // The span refers to the vector inside files_, not to the local one, which has been moved
        // from. Later entries do not move it, as files_ is a deque too.
        spec.files = out->files_.emplace_back(std::move(files));
        out->specs_.push_back(spec);
    }
    return std::shared_ptr<const TestCatalog>(std::move(out));
}

Result<std::shared_ptr<const TestCatalog>> TestCatalog::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(bad(fmt::format("{} cannot be read", file.string())));
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

}  // namespace vortell::local_models
