/*
 * Finds installed models by reading the marker file in each folder below a directory. `ready_in`
 * lists the folders and hands each to `read_marker`, which parses the marker and then checks its
 * id with `valid_model_id` and `safe_name`. Every failure on the way turns into an absent marker
 * or a shorter list.
 */
#include "models/local_marker.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace vortell::models {

namespace fs = std::filesystem;

namespace {

bool keeps(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-' ||
           c == U'.' || c == U'_';
}

// Length of the well-formed UTF-8 sequence starting at `s[i]`, or 0 when it is not one.
std::size_t utf8_len(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (b < 0x80) return 1;
    // Lead bytes C0 and C1 could only begin overlong forms and those above F4 would pass U+10FFFF,
    // so none of them starts a sequence.
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b >= 0xE0 && b <= 0xEF) n = 3;
    else if (b >= 0xF0 && b <= 0xF4) n = 4;
    else return 0;
    // A sequence cut off by the end of the text is refused before the loop below could read past
    // it.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    }
    return n;
}

}  // namespace

std::string safe_name(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    for (std::size_t i = 0; i < id.size();) {
        const std::size_t n = utf8_len(id, i);
        if (n == 1 && keeps(static_cast<char32_t>(static_cast<unsigned char>(id[i])))) {
            out.push_back(id[i]);
        } else {
            out.push_back('_');
        }
        // A whole sequence is skipped at once, so "é" (C3 A9) gives one "_". A byte that starts no
        // sequence has length 0 and must still advance by 1, or the loop would never end.
        i += n == 0 ? 1 : n;
    }
    return out;
}

bool valid_model_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    // The explicit length 3 keeps the NUL in the searched set; a plain literal would end before
    // it.
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<LocalMarker> read_marker(const fs::path& model_dir) {
    std::ifstream in(model_dir / kMarkerFile, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    auto m = json::from_text<LocalMarker>(text.str());
    if (!m) return std::nullopt;
    // The marker names the folder it sits in, or it is not this folder's marker.
    if (!valid_model_id(m->id) || safe_name(m->id) != model_dir.filename().string()) return std::nullopt;
    return std::move(*m);
}

std::vector<LocalMarker> ready_in(const fs::path& dir) {
    std::vector<LocalMarker> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code kind_ec;
        // A separate error code lets an entry that can't be examined be skipped while the listing
        // goes on.
        if (!it->is_directory(kind_ec) || kind_ec) continue;  // follows links to folders
        if (auto m = read_marker(it->path())) out.push_back(std::move(*m));
    }
    // Directory order is unspecified, so sorting gives callers a repeatable list.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
}

}  // namespace vortell::models
