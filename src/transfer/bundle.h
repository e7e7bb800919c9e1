// The bundle ("data.json" of a backup): the rows of the moved tables, the settings, on request
// the secrets, and what an import needs to know of the computer that wrote it; with the routines
// that move one row between a table and its JSON form.
//
// A row is a JSON object keyed by column name. Values by storage class: NULL null, INTEGER
// integer, REAL number (NaN/inf null), TEXT string (ill-formed UTF-8 replaced when written),
// BLOB {"$blob": Base64}. Chunk rows leave out their integer "id"; they are matched by
// (doc_id, idx).
//
// The routines that take a `db::Conn&` expect the caller to hold the database lock (or to own
// a private connection); none takes a lock itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/sqlite.h"
#include "transfer/stream.h"

namespace vortell::transfer {

// Parents before the tables that refer to them; every pass walks them in this order.
inline constexpr std::string_view TABLES[] = {"agents",    "mcp_servers", "sip_accounts",     "numbers",     "knowledge_folders",
                                              "documents", "chunks",      "knowledge_access", "doc_versions"};
inline constexpr std::string_view CALL_TABLES[] = {"calls", "call_turns", "after_call_runs", "after_call_rounds",
                                                   "after_call_steps"};
// Settings that describe this computer and never travel (nor are removed by a replace). The
// folder's identity names its own vault in the keyring: an imported one would make this folder
// read and clean up the vault of the folder the backup came from.
inline constexpr std::string_view LOCAL_SETTINGS[] = {
    "secrets.index",   "secrets.vault_index", "secrets.left_by_older", "secrets.folder_id",   "local_models.rtf",   "twilio.tunnel_url",   "twilio.api_base",     "twilio.serverless_base",
    "twilio.serverless_upload_base", "telnyx.api_base", "telnyx.sip_server", "zadarma.api_base", "zadarma.sip_server",
    "audio_input_device", "audio_output_device", "autostart", "auto_answer",
    // An import's journal mark (transfer/journal.h): this computer's half-finished import; and
    // what such an import, finished at a start, could not bring (transfer/interrupted.h).
    "transfer.import_journal", "transfer.interrupted_import"};
// The ChatGPT session never leaves the computer.
inline constexpr std::string_view CHATGPT_ACCOUNTS[] = {"provider:chatgpt", "chatgpt:registration", "chatgpt:host_id"};
inline constexpr std::string_view EXTENSION = "vortell";

bool is_local_setting(std::string_view key);
bool is_chatgpt_account(std::string_view account);

struct ModelRef {
    std::string id;
    std::string name;
    bool imported = false;
};

// What export and import need of the local models installed here (the caller reads the models
// folder and the catalogue; this area knows neither).
struct LocalModels {
    std::vector<ModelRef> ready;                            // installed and ready, in folder order
    std::function<bool(std::string_view id)> in_catalogue;  // the built-in catalogue knows the id
};

using Row = json::Value;
using Rows = std::vector<Row>;

struct Bundle {
    std::uint32_t schema = 0;
    std::string app_version;
    std::int64_t created_at = 0;  // [ms]
    std::string source_os;
    std::map<std::string, Rows> tables;
    std::map<std::string, std::string> settings;  // key -> stored JSON text
    std::optional<std::map<std::string, std::string>> secrets;
    std::vector<std::string> secret_accounts;
    std::vector<ModelRef> local_models;
    bool chatgpt_connected = false;
    bool with_calls = false;
    bool with_recordings = false;

    Bundle() = default;
    Bundle(Bundle&&) noexcept = default;
    Bundle& operator=(Bundle&&) noexcept;
    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;
    // Overwrites the secret values before they are released.
    ~Bundle();
    void wipe_secrets();
};

// Writes the compact JSON of the bundle piece by piece (the text is never held whole).
Result<void> write_bundle(const Bundle& b, Sink& out);
// The length of that text.
std::uint64_t bundle_size(const Bundle& b);
// Parses a bundle from `src` (corrupt_file "The data in the file is damaged." for anything that
// is not one). Buffers are wiped: the text may hold secrets.
Result<Bundle> read_bundle(Source& src);

Result<bool> table_exists(db::Conn& c, std::string_view table);
// Column names in table order; empty for a missing table.
Result<std::vector<std::string>> columns(db::Conn& c, std::string_view table);
// Rows in rowid order (knowledge_folders parents first); a missing table gives none.
Result<Rows> dump(db::Conn& c, std::string_view table);
Rows parents_first(Rows rows);

std::string safe_file(std::string_view name);
std::optional<std::string_view> doc_ext(std::string_view kind);

// The file's rows of a table; none when the bundle lacks it.
const Rows& rows_of(const Bundle& b, std::string_view table);
// A member read as text: its string, else "".
std::string text_of(const Row& row, std::string_view member);
std::vector<std::string> ids(const Rows& rows);
std::string json_ids(std::span<const std::string> ids);
json::Value json_field(const Row& row);
json::Value setting_json(const std::map<std::string, std::string>& settings, std::string_view key);

// Identifiers that become parts of paths (documents) must be of this alphabet: 1..64 of
// [A-Za-z0-9_-].
bool valid_id(std::string_view id);

// Writes one row by its table's conflict keys over the columns the row and the table share.
Result<void> upsert(db::Conn& c, std::string_view table, std::span<const std::string> cols, const Row& row);
bool same_row(const Row& a, const Row& b);

}  // namespace vortell::transfer
