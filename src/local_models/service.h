// The local models as the application runs them: one `Service` per process, built by the
// commands with the runtime (models folder, engines, speeds), holding the live state (download
// jobs in progress, the last error of each model), and answering the nine commands of the local
// models screen.
//
// Download jobs: `download` starts one job per model id as its own task on the runtime and
// returns at once; a second start of a running id does nothing. A job reports through
// "local:progress" (`ServiceHooks::emit_progress`): the first event from the command, the
// transfer's or pull's reports (at most one per 250 ms, plus every "verifying"), then one final
// event ("done", "cancelled" or "error", with 0 bytes and no total). A failed job's message is
// kept per model until its next start or its deletion. Cancelling only sets the job's token.
//
// Deleting a model cancels its job and waits until the job has ended before any file is removed,
// so a job can never write a marker into a folder that was just deleted; while a deletion runs,
// the model cannot be downloaded again.
//
// Locks: the jobs map and the errors map each have their own mutex, held for one lookup, insert
// or removal and never across a wait; the two are never held together. A job's progress snapshot
// has its own lock, held only to copy two numbers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/regular_file.h"
#include "local_models/download.h"
#include "local_models/ollama.h"
#include "local_models/records.h"
#include "local_models/runtime.h"
#include "local_models/specs.h"
#include "local_models/test_catalog.h"
#include "platform/runtime/cancel.h"
#include "providers/registry.h"

namespace vortell::local_models {

// What the application plugs in. Unset members do nothing.
struct ServiceHooks {
    // Sends "local:progress" to the window.
    std::function<void(const LocalProgressEvent&)> emit_progress;
    // The setting `local_llm_endpoint` of the moment.
    std::function<std::string()> endpoint;
    // The knowledge base's embedding model changed (re-index in the background).
    std::function<void()> embedding_changed;
    // The built-in voice tables of "local_kokoro" and "local_supertonic".
    std::function<std::vector<providers::VoiceOption>(std::string_view provider)> builtin_voices;
};

struct JobProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
};

class Service : public std::enable_shared_from_this<Service> {
public:
    static std::shared_ptr<Service> create(RuntimePtr runtime, boost::asio::any_io_executor ex, ServiceHooks hooks);

    LocalRuntime& runtime() { return *runtime_; }
    const RuntimePtr& runtime_ptr() const { return runtime_; }

    // ---- the commands ----
    boost::asio::awaitable<LocalCatalog> catalog();
    // Starts a job (see the header comment). Errors: not_found ("The model"), coming_soon,
    // conflict while the model is being deleted.
    Result<void> download(std::string_view id);
    // Cancels the job of `id`, if any.
    void cancel(std::string_view id);
    Task<void> remove(std::string id);
    Result<void> unload(std::string_view id);
    // Installs again what an installed model shares with the others of its engine and has lost
    // (a Piper voice's phoneme data, copied from the system package), without downloading the
    // model. Errors: not_found (not installed), invalid_input (nothing of its engine to repair),
    // those of the engine's install.
    Task<void> repair(std::string id);
    Task<LocalModel> import_file(std::string path);
    boost::asio::awaitable<LocalLlmStatus> llm_status(std::string endpoint);

    // ---- the records ----
    LocalModel model_from_spec(const ModelSpec& spec) const;
    // Overlays a running job ("downloading" and its fraction) or a remembered failure ("error").
    void apply_live(LocalModel& model) const;
    // Marks an installed model whose engine's shared part is missing (`needs_repair`, `error`).
    void apply_shared(LocalModel& model, const models::LocalMarker& marker) const;
    bool is_loaded(const models::LocalMarker& marker) const;
    // The key under which the knowledge base stores embeddings of the entry, or none.
    static std::optional<std::string> embedding_key(const ModelSpec& spec);
    bool has_job(std::string_view id) const;
    std::size_t job_count() const;
    std::optional<std::string> last_error(std::string_view id) const;

    // The local models as the provider registry sees them (installed with
    // `ProviderRegistry::set_local_models`).
    std::shared_ptr<providers::LocalModels> provider_view();

    // ---- lifecycle ----
    // Cancels every job and lets the engines go (at most about 3 s).
    void on_shutdown();

    // ---- tests ----
    // Catalogue entries the test adds in front of the built-in ones (test files on a loopback host);
    // one with the id of a built-in entry stands in for it.
    void test_add_specs(std::vector<ModelSpec> specs);
    // The same from a test catalogue, which the service keeps alive (the entries view it).
    void test_use_catalog(std::shared_ptr<const TestCatalog> catalog);
    void test_set_options(DownloadOptions download, ollama::PullOptions pull);

private:
    Service(RuntimePtr runtime, boost::asio::any_io_executor ex, ServiceHooks hooks);
    const ModelSpec* spec(std::string_view id) const;
    std::string endpoint() const;
    boost::asio::awaitable<void> run_job(std::string id, const ModelSpec* spec, std::string endpoint,
                                         runtime::CancelToken cancel, std::shared_ptr<std::mutex> progress_mu,
                                         std::shared_ptr<JobProgress> progress);
    boost::asio::awaitable<void> wait_job_gone(std::string id);
    Task<LocalModel> import_piper(fs::path chosen, std::string display, std::shared_ptr<regular_file::OpenFile> voice);
    void emit(const LocalProgressEvent& e) const;

    struct Job {
        runtime::CancelSource cancel;
        std::shared_ptr<std::mutex> progress_mu;
        std::shared_ptr<JobProgress> progress;  // GUARDED_BY(*progress_mu)
    };

    RuntimePtr runtime_;
    boost::asio::any_io_executor ex_;
    ServiceHooks hooks_;
    DownloadOptions download_options_;
    ollama::PullOptions pull_options_;
    std::vector<ModelSpec> test_specs_;
    std::shared_ptr<const TestCatalog> test_catalog_;

    mutable std::mutex jobs_mu_;
    std::map<std::string, Job, std::less<>> jobs_;  // GUARDED_BY(jobs_mu_)
    mutable std::mutex errors_mu_;
    // Why each model's last download failed, written in the UI language of each read.
    std::map<std::string, i18n::Phrase, std::less<>> errors_;  // GUARDED_BY(errors_mu_)
    std::set<std::string, std::less<>> deleting_;             // GUARDED_BY(jobs_mu_)
};

using ServicePtr = std::shared_ptr<Service>;

// The id of an imported model: "import-{kind}-{slug of the display name}", or the first of
// "-2", "-3", ... appended to it whose folder does not exist yet.
std::string import_id(const LocalRuntime& runtime, std::string_view kind, std::string_view display_name);
// Removes what imports of a stopped run left in `models_dir` (a kill, a power cut): the parts in
// every model folder, and an import's folder those leave empty. Before any import runs; the
// number of parts removed.
std::size_t remove_unfinished_imports(const fs::path& models_dir);

}  // namespace vortell::local_models
