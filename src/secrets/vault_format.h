// How the vault is laid out in keyring items.
//
// The head item "vault" holds either the whole vault (inline form)
//     {"v":1,"secrets":{"provider:openai":"sk-...", ...}}
// or, in the chunked form, an index of chunk items (keys sorted at both levels)
//     {"chunks":{"n":3,"sha256":"<64 lower-case hex digits>","slot":"a"},"v":1}
// whose items "vault.a.0" .. "vault.a.2" hold consecutive pieces of the vault text. A chunked
// write goes to the slot the head does not point to, and the head is written last: until the
// head is replaced, the previous head and its chunks still describe the previous vault.
//
// Reading: "v" is required but not compared; keys other than the listed ones are ignored; an
// absent or null optional key means none; a key given twice makes the text unreadable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace vortell::secrets {

// Account name to secret value.
using SecretMap = std::map<std::string, std::string>;

struct ChunkIndex {
    std::string slot;     // "a" or "b"
    std::uint64_t n = 0;  // chunk items 0..n-1
    std::string sha256;   // of the joined vault text, lower-case hex
};
constexpr auto json_record(const ChunkIndex*) {
    return json::record<ChunkIndex>("ChunkIndex", json::req("slot", &ChunkIndex::slot),
                                    json::req("n", &ChunkIndex::n),
                                    json::req("sha256", &ChunkIndex::sha256));
}

struct VaultHead {
    std::uint32_t v = 0;
    std::optional<SecretMap> secrets;  // inline form
    std::optional<ChunkIndex> chunks;  // chunked form
};
constexpr auto json_record(const VaultHead*) {
    return json::record<VaultHead>("VaultHead", json::req("v", &VaultHead::v),
                                   json::opt("secrets", &VaultHead::secrets),
                                   json::opt("chunks", &VaultHead::chunks));
}

struct VaultFile {
    std::uint32_t v = 1;
    SecretMap secrets;
};
constexpr auto json_record(const VaultFile*) {
    return json::record<VaultFile>("VaultFile", json::req("v", &VaultFile::v),
                                   json::req("secrets", &VaultFile::secrets));
}

inline constexpr std::string_view kHeadItem = "vault";

// "vault.<slot>.<number>".
std::string chunk_item(std::string_view slot, std::uint64_t number);

// The compact vault text {"v":1,"secrets":{...}}; fails (`internal`) on text that is not UTF-8,
// which the vault's operations refuse before it gets here.
Result<std::string> vault_text(const SecretMap& secrets);

// The compact chunked head, keys sorted at both levels.
std::string chunked_head_text(const ChunkIndex& index);

// Each byte of a digest as two lower-case hex digits.
std::string sha256_hex(std::string_view data);

// The joined text when its SHA-256 in lower-case hex equals `expected_hex` byte for byte.
std::optional<std::string> join_chunks(const std::vector<std::string>& chunks,
                                       std::string_view expected_hex);

// Length of UTF-8 text in UTF-16 code units (characters above U+FFFF count two).
std::size_t utf16_units(std::string_view text);

// Whether `text` is well-formed UTF-8 (what the keyring items and JSON texts must be).
bool valid_utf8(std::string_view text);

struct ChunkPlan {
    std::string slot;                 // the slot the chunks go to
    std::vector<std::string> chunks;  // pieces of the vault text, in order
    std::string head;                 // the head text pointing at them
};

// Splits `vault` into pieces of at most max(limit, 2) UTF-16 units without splitting a
// character, into the slot other than `current_slot` ("a" when there is none).
ChunkPlan plan_vault_write(std::string_view vault, std::size_t limit,
                           const std::optional<std::string>& current_slot);

}  // namespace vortell::secrets
