// The owner's local language-model server: Ollama, LM Studio or any OpenAI-compatible server, at
// the address of the setting `local_llm_endpoint` (its OpenAI-compatible interface, version path
// included: "http://127.0.0.1:11434/v1").
//
// Ollama's own interface ("/api/...") is addressed from the base (`base_of`: the endpoint without
// a trailing "/v1"); the OpenAI-compatible one ("/models") from the endpoint. Every probe carries a
// limit of 3 seconds per request; a pull has a 120 s stall limit instead, a create 600 s, and the
// blob upload and the delete none of their own.
//
// Everything here is stateless: any number of calls may run at once on the runtime, and nothing
// is remembered between them. Nothing is retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/error.h"
#include "core/json.h"
#include "local_models/download.h"
#include "local_models/records.h"
#include "platform/http/http.h"
#include "platform/runtime/cancel.h"

namespace vortell::local_models::ollama {

using Client = platform::http::Client;

struct OllamaDetails {
    std::string family;
    std::optional<std::vector<std::string>> families;
};
struct OllamaModel {
    std::string name;
    std::uint64_t size = 0;  // [bytes] on disk
    OllamaDetails details;
    // An embedding model: the name (ASCII lower-cased) holds "embed" or "minilm" or starts with
    // "bge", or a family holds "bert".
    bool is_embedding() const;
};
json::Expected<OllamaModel> json_read(const json::Value& v, const OllamaModel*);

// The endpoint trimmed, without trailing "/", without one trailing "/v1", without trailing "/".
std::string base_of(std::string_view endpoint);
// "ollama" and the tag "latest" filled in where a name has no tag, then compared byte for byte.
bool same_model(std::string_view a, std::string_view b);
// "network": "Ollama isn't running at {address}. Start the Ollama app ...".
AppError not_running(std::string_view address);

boost::asio::awaitable<bool> is_ollama(std::string base, Client client);
// The base when an Ollama server answers there, else none (no request for an empty base).
boost::asio::awaitable<std::optional<std::string>> find(std::string endpoint, Client client);
Task<std::vector<OllamaModel>> tags(std::string base, Client client);
// 404 (already gone) is a success.
Task<void> remove(std::string base, std::string name, Client client);
// Never fails: every problem ends up in `error`.
boost::asio::awaitable<LocalLlmStatus> status(std::string endpoint, Client client);

struct PullOptions {
    std::chrono::milliseconds stall_limit{120'000};
    std::chrono::milliseconds report_every{250};
    runtime::Clock* clock = nullptr;
};
// POST "{base}/api/pull" {"model": model, "stream": true}, following the NDJSON progress lines:
// per-layer (completed, total) summed into the job's progress; success only after a "success"
// line and a normal end of the stream.
Task<void> pull(Client client, std::string base, std::string model, runtime::CancelToken cancel,
                ProgressSink& sink, PullOptions options = {});

// A display name lower-cased (full Unicode lower-casing), then every character but ASCII letters,
// digits, "-", "." and "_" made "_" (the folder-name mapping): "Base Ünïcode" -> "base__n_code".
std::string slug(std::string_view display_name);
// The model name of a GGUF file's display name: lower-cased, every character but ASCII letters,
// digits, "-", "." and "_" made "_", then every "." made "-".
std::string gguf_model_name(std::string_view display_name);
// Hands a GGUF file to the server: hashed, uploaded as a blob when the server lacks it, and
// created as the model `name` (":latest"). The file is the one the owner chose, opened once:
// hashed and sent through that descriptor, so the blob under the digest is the bytes that were
// hashed; `path` only names it (in errors, and its last component in the model's file list).
Task<void> create_from_gguf(Client client, boost::asio::thread_pool& pool, std::string base,
                            std::shared_ptr<const regular_file::OpenFile> file, std::filesystem::path path,
                            std::string name);

}  // namespace vortell::local_models::ollama
