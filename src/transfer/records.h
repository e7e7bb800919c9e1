// The records that cross the command bridge when the owner exports or imports a backup: the
// requests (`ExportOptions`, `ImportOptions`), the results and the "transfer:progress" payload.
// JSON members in declaration order; optional members are written as null.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace vortell::transfer {

// Each flag starts false, so a default request asks for the smallest backup: no secrets, no calls,
// no recordings. No member depends on another in the type itself, so code taking this request must
// cope with odd pairs such as recordings without calls, or a password without secrets.
struct ExportOptions {
    bool with_secrets = false;
    // No password and an empty password are different values here; test for presence, not only for
    // empty text.
    std::optional<std::string> password;
    bool with_calls = false;
    bool with_recordings = false;
};
// The pointer parameter is unnamed and never read: its type alone selects the overload, so a null
// pointer is enough. A member added to the struct but not listed here does not reach the JSON, and
// the order of the list is the order of the members written. The same holds for every
// `json_record` below.
constexpr auto json_record(const ExportOptions*) {
    using O = ExportOptions;
    return json::record<O>("ExportOptions", json::req("with_secrets", &O::with_secrets), json::def("password", &O::password),
                           json::req("with_calls", &O::with_calls), json::req("with_recordings", &O::with_recordings));
}

enum class ImportMode { replace, merge };
// The macro gets only the type and the texts, so they pair by position: the second text, "merge",
// belongs to the second enumerator. Insert or reorder in both lists together, or values change
// meaning on the bridge.
VORTELL_JSON_ENUM(ImportMode, "replace", "merge")

struct ImportOptions {
    // A default-built request means replace, the mode that removes local rows; code that wants a
    // merge must set it.
    ImportMode mode = ImportMode::replace;
    bool take_calls = false;
};
constexpr auto json_record(const ImportOptions*) {
    using O = ImportOptions;
    return json::record<O>("ImportOptions", json::req("mode", &O::mode), json::req("take_calls", &O::take_calls));
}

struct ExportResult {
    std::string path;
    // Sizes are 64-bit while counts are 32-bit: a backup of 5 GiB is 5,368,709,120 bytes, past the
    // 4,294,967,295 that 32 bits hold.
    std::uint64_t bytes = 0;
    bool encrypted = false;
    std::uint32_t secrets = 0;
};
constexpr auto json_record(const ExportResult*) {
    using R = ExportResult;
    return json::record<R>("ExportResult", json::req("path", &R::path), json::req("bytes", &R::bytes),
                           json::req("encrypted", &R::encrypted), json::req("secrets", &R::secrets));
}

// Unlike `TransferCounts`, which has counts only, this also carries the byte totals of documents
// and recordings, the two kinds whose files can dominate a backup's size, so a caller can show
// them before exporting.
struct TransferEstimate {
    std::uint32_t agents = 0;
    std::uint32_t mcp_servers = 0;
    std::uint32_t numbers = 0;
    std::uint32_t sip_accounts = 0;
    std::uint32_t documents = 0;
    std::uint64_t documents_bytes = 0;
    std::uint32_t calls = 0;
    std::uint32_t recordings = 0;
    std::uint64_t recordings_bytes = 0;
    // Null and 0 are different answers: null gives no count at all, 0 says there are none. A
    // reader must not fold the two together.
    std::optional<std::uint32_t> secrets;
    bool twilio_connected = false;
    bool chatgpt_connected = false;
    std::vector<std::string> local_models;
};
constexpr auto json_record(const TransferEstimate*) {
    using E = TransferEstimate;
    return json::record<E>("TransferEstimate", json::req("agents", &E::agents), json::req("mcp_servers", &E::mcp_servers),
                           json::req("numbers", &E::numbers), json::req("sip_accounts", &E::sip_accounts),
                           json::req("documents", &E::documents), json::req("documents_bytes", &E::documents_bytes),
                           json::req("calls", &E::calls), json::req("recordings", &E::recordings),
                           json::req("recordings_bytes", &E::recordings_bytes), json::opt("secrets", &E::secrets),
                           json::req("twilio_connected", &E::twilio_connected),
                           json::req("chatgpt_connected", &E::chatgpt_connected),
                           json::req("local_models", &E::local_models));
}

struct TransferFileInfo {
    std::string file_name;
    std::uint64_t bytes = 0;
    bool encrypted = false;
    std::int64_t created_at = 0;
    std::string app_version;
    // The file's format and its database schema are separate numbers, so either can change without
    // the other.
    std::uint32_t format = 0;
    std::uint32_t schema = 0;
};
constexpr auto json_record(const TransferFileInfo*) {
    using F = TransferFileInfo;
    return json::record<F>("TransferFileInfo", json::req("file_name", &F::file_name), json::req("bytes", &F::bytes),
                           json::req("encrypted", &F::encrypted), json::req("created_at", &F::created_at),
                           json::req("app_version", &F::app_version), json::req("format", &F::format),
                           json::req("schema", &F::schema));
}

enum class TransferItemKind { agent, mcp_server, sip_account, number, document, twilio };
// Positional as well: a new kind goes at the same place in the enum and in this list.
// `TransferTodoKind` has its own "document", which is a different type and is not interchangeable
// with this one.
VORTELL_JSON_ENUM(TransferItemKind, "agent", "mcp_server", "sip_account", "number", "document", "twilio")
enum class TransferAction { add, update, same, conflict, remove };
VORTELL_JSON_ENUM(TransferAction, "add", "update", "same", "conflict", "remove")

struct TransferItem {
    // The defaults describe a valid-looking item, an agent to add, so code building an item must
    // set both kind and action; a forgotten one does not show as an error.
    TransferItemKind kind = TransferItemKind::agent;
    std::string id;
    std::string label;
    TransferAction action = TransferAction::add;
    std::optional<std::string> detail;
};
constexpr auto json_record(const TransferItem*) {
    using I = TransferItem;
    return json::record<I>("TransferItem", json::req("kind", &I::kind), json::req("id", &I::id), json::req("label", &I::label),
                           json::req("action", &I::action), json::opt("detail", &I::detail));
}

// Shared by the preview and the import result, so a field added here appears in both payloads.
struct TransferCounts {
    std::uint32_t agents = 0;
    std::uint32_t mcp_servers = 0;
    std::uint32_t numbers = 0;
    std::uint32_t sip_accounts = 0;
    std::uint32_t documents = 0;
    std::uint32_t calls = 0;
    std::uint32_t recordings = 0;
    std::uint32_t secrets = 0;
};
constexpr auto json_record(const TransferCounts*) {
    using C = TransferCounts;
    return json::record<C>("TransferCounts", json::req("agents", &C::agents), json::req("mcp_servers", &C::mcp_servers),
                           json::req("numbers", &C::numbers), json::req("sip_accounts", &C::sip_accounts),
                           json::req("documents", &C::documents), json::req("calls", &C::calls),
                           json::req("recordings", &C::recordings), json::req("secrets", &C::secrets));
}

struct TransferModelNeed {
    std::string id;
    std::string name;
    bool downloadable = false;
};
constexpr auto json_record(const TransferModelNeed*) {
    using M = TransferModelNeed;
    return json::record<M>("TransferModelNeed", json::req("id", &M::id), json::req("name", &M::name),
                           json::req("downloadable", &M::downloadable));
}

struct TransferTelephony {
    bool twilio_account = false;
    bool twilio_sip = false;
    std::uint32_t sip_accounts = 0;
    bool tunnel = false;
    // Null means no address is given, which stays distinct from an empty text.
    std::optional<std::string> public_url;
    std::uint32_t numbers = 0;
};
constexpr auto json_record(const TransferTelephony*) {
    using T = TransferTelephony;
    return json::record<T>("TransferTelephony", json::req("twilio_account", &T::twilio_account),
                           json::req("twilio_sip", &T::twilio_sip), json::req("sip_accounts", &T::sip_accounts),
                           json::req("tunnel", &T::tunnel), json::opt("public_url", &T::public_url),
                           json::req("numbers", &T::numbers));
}

// The nested records are held by value, so their types must be complete, and therefore declared,
// above this one.
struct TransferPreview {
    std::string token;
    TransferFileInfo file;
    std::string source_os;
    // Numbers and SIP accounts are counted here and again in `telephony`. Nothing in the record
    // keeps the two in step, so whoever fills it sets both.
    TransferCounts counts;
    bool with_secrets = false;
    bool with_calls = false;
    bool with_recordings = false;
    std::vector<TransferItem> items;
    // Kept apart from `items` because these rows are local ones, lost only if the owner picks
    // replace; a merge leaves this list without effect.
    std::vector<TransferItem> removed_on_replace;
    std::vector<std::string> secrets_included;
    std::vector<std::string> missing_keys;
    std::vector<TransferModelNeed> missing_models;
    bool chatgpt_reconnect = false;
    TransferTelephony telephony;
    std::vector<std::string> checks;
    // Written as null when unset, so a reader can tell "not migrated" from a migration that began
    // at version 0.
    std::optional<std::uint32_t> migrated_from;
};
constexpr auto json_record(const TransferPreview*) {
    using P = TransferPreview;
    return json::record<P>(
        "TransferPreview", json::req("token", &P::token), json::req("file", &P::file), json::req("source_os", &P::source_os),
        json::req("counts", &P::counts), json::req("with_secrets", &P::with_secrets), json::req("with_calls", &P::with_calls),
        json::req("with_recordings", &P::with_recordings), json::req("items", &P::items),
        json::req("removed_on_replace", &P::removed_on_replace), json::req("secrets_included", &P::secrets_included),
        json::req("missing_keys", &P::missing_keys), json::req("missing_models", &P::missing_models),
        json::req("chatgpt_reconnect", &P::chatgpt_reconnect), json::req("telephony", &P::telephony),
        json::req("checks", &P::checks), json::opt("migrated_from", &P::migrated_from));
}

enum class TransferTodoKind { model, key, chatgpt, telephony, check, document };
VORTELL_JSON_ENUM(TransferTodoKind, "model", "key", "chatgpt", "telephony", "check", "document")

struct TransferTodo {
    TransferTodoKind kind = TransferTodoKind::check;
    std::string text;
    // Left empty for a task that concerns no model, and then written as null.
    std::optional<std::string> model_id;
};
constexpr auto json_record(const TransferTodo*) {
    using T = TransferTodo;
    return json::record<T>("TransferTodo", json::req("kind", &T::kind), json::req("text", &T::text),
                           json::opt("model_id", &T::model_id));
}

struct ImportResult {
    std::string backup_dir;
    TransferCounts counts;
    bool took_calls = false;
    // Same element type as in `InterruptedImport`, so one view can show what remains after a
    // finished import and after one cut short.
    std::vector<TransferTodo> todo;
};
constexpr auto json_record(const ImportResult*) {
    using R = ImportResult;
    return json::record<R>("ImportResult", json::req("backup_dir", &R::backup_dir), json::req("counts", &R::counts),
                           json::req("took_calls", &R::took_calls), json::req("todo", &R::todo));
}

// What an import cut short after its commit could not bring (transfer/interrupted.h).
struct InterruptedImport {
    std::string backup_dir;
    std::vector<TransferTodo> todo;
};
// No counts and no `took_calls` here, unlike `ImportResult`: a reader of this record has only the
// backup folder and the remaining tasks.
constexpr auto json_record(const InterruptedImport*) {
    using R = InterruptedImport;
    return json::record<R>("InterruptedImport", json::req("backup_dir", &R::backup_dir), json::req("todo", &R::todo));
}

struct TransferProgressEvent {
    std::string phase;
    // Null means the phase has no measurable share, which differs from 0, a phase just begun; 0.25
    // is a quarter done. The two members match the two arguments of `Progress` below.
    std::optional<float> progress;
};
constexpr auto json_record(const TransferProgressEvent*) {
    using E = TransferProgressEvent;
    return json::record<E>("TransferProgressEvent", json::req("phase", &E::phase), json::opt("progress", &E::progress));
}

// The progress reporter of a long job: a phase text in the UI language and an optional share
// from 0 to 1. May be called from a blocking-pool thread.
using Progress = std::function<void(std::string phase, std::optional<float> share)>;

}  // namespace vortell::transfer
