#include "secrets/vault_format.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace vortell::secrets {
namespace {

// Byte length of the UTF-8 sequence a lead byte starts (1 for anything unexpected, so a walk
// over bytes always advances).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

}  // namespace

std::string chunk_item(std::string_view slot, std::uint64_t number) {
    return fmt::format("{}.{}.{}", kHeadItem, slot, number);
}

Result<std::string> vault_text(const SecretMap& secrets) {
    json::Ordered out = json::Ordered::object();
    out["v"] = 1;
    json::Ordered map = json::Ordered::object();
    for (const auto& [account, value] : secrets) map[account] = value;
    out["secrets"] = std::move(map);
    try {
        return json::dump(out);
    } catch (const json::Ordered::exception& e) {
        return fail(AppError::json(e.what()));
    }
}

std::string chunked_head_text(const ChunkIndex& index) {
    // nlohmann::json keeps object keys sorted, which is the written order of this form.
    json::Value chunks = json::Value::object();
    chunks["n"] = index.n;
    chunks["sha256"] = index.sha256;
    chunks["slot"] = index.slot;
    json::Value head = json::Value::object();
    head["chunks"] = std::move(chunks);
    head["v"] = 1;
    return json::dump(head);
}

std::string sha256_hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i)
        fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
    return hex;
}

std::optional<std::string> join_chunks(const std::vector<std::string>& chunks,
                                       std::string_view expected_hex) {
    std::string joined;
    for (const auto& c : chunks) joined += c;
    if (sha256_hex(joined) != expected_hex) return std::nullopt;
    return joined;
}

std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = sequence_length(static_cast<unsigned char>(text[i]));
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else
            return false;
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

ChunkPlan plan_vault_write(std::string_view vault, std::size_t limit,
                           const std::optional<std::string>& current_slot) {
    const std::size_t size = std::max<std::size_t>(limit, 2);
    ChunkPlan plan;
    // Made a string and moved in: g++ 12 at -O2 reads the assignment of a one-character literal
    // (`operator=(const char*)`) as a copy of more bytes than any object holds, which may overlap
    // the string's own buffer (-Wrestrict), though a literal never does.
    plan.slot = std::string(current_slot == "a" ? "b" : "a");
    std::size_t start = 0;
    std::size_t units = 0;
    for (std::size_t i = 0; i < vault.size();) {
        const std::size_t len = sequence_length(static_cast<unsigned char>(vault[i]));
        const std::size_t w = len == 4 ? 2 : 1;
        if (units + w > size && i > start) {
            plan.chunks.emplace_back(vault.substr(start, i - start));
            start = i;
            units = 0;
        }
        units += w;
        i += len;
    }
    if (start < vault.size()) plan.chunks.emplace_back(vault.substr(start));
    plan.head = chunked_head_text(ChunkIndex{plan.slot, plan.chunks.size(), sha256_hex(vault)});
    return plan;
}

}  // namespace vortell::secrets
