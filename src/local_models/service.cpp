/*
 * Lists, downloads, deletes, unloads and repairs local models, joining what the specs, the markers
 * on disk and the Ollama server say about them. A download enters the job table, runs as a
 * coroutine on the service's executor and leaves the table before its last event goes out.
 * Deletion first blocks new downloads of the id, then cancels the running one and waits until it
 * has left the table, and only then removes anything. The catalogue is built from disk and server
 * first, with running jobs and remembered failures laid over it. jobs_mu_ guards the job table and
 * the set of ids being deleted; errors_mu_ guards the failures.
 */
#include "local_models/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/util.h"
#include "db/settings.h"
#include "local_models/log_impl.h"
#include "platform/runtime/blocking.h"

namespace vortell::local_models {

namespace asio = boost::asio;
using i18n::Text;

namespace {

constexpr Text kModelSubject{"Modelul", "The model", "Il modello", "El modelo"};
constexpr Text kBeingDeleted{"Modelul se șterge chiar acum.", "The model is being deleted right now.",
                             "Il modello è in fase di eliminazione.", "El modelo se está eliminando ahora mismo."};
constexpr Text kNothingToRepair{"Modelul nu are nimic de reparat.", "This model has nothing to repair.",
                                "Il modello non ha nulla da riparare.", "El modelo no tiene nada que reparar."};
constexpr Text kInOllama{"Instalat în Ollama.", "Installed in Ollama.", "Installato in Ollama.", "Instalado en Ollama."};
constexpr Text kImported{"Importat dintr-un fișier.", "Imported from a file.", "Importato da un file.",
                         "Importado desde un archivo."};
// The embedding model in use, in the form embedding_key gives. A finished download of an embedding
// model sets it, and remove clears it when it names the deleted model.
constexpr std::string_view kEmbeddingKey = "knowledge.embedding_model";

// Each report stores the job's progress and sends one event.
class JobSink final : public ProgressSink {
public:
    JobSink(std::string id, std::shared_ptr<std::mutex> mu, std::shared_ptr<JobProgress> progress,
            std::function<void(const LocalProgressEvent&)> emit)
        : id_(std::move(id)), mu_(std::move(mu)), progress_(std::move(progress)), emit_(std::move(emit)) {}
    void report(LocalProgressState state, std::uint64_t downloaded, std::optional<std::uint64_t> total) override {
        {
            std::lock_guard lk(*mu_);
            progress_->downloaded = downloaded;
            progress_->total = total;
        }
        // Sent after the lock is released: a listener that asks for the catalogue takes the same
        // mutex in apply_live and would otherwise block on itself.
        if (emit_) emit_(LocalProgressEvent{id_, state, downloaded, total, std::nullopt});
    }

private:
    std::string id_;
    // Shared with the job table's entry, because run_job erases that entry while this sink still
    // exists.
    std::shared_ptr<std::mutex> mu_;
    std::shared_ptr<JobProgress> progress_;
    std::function<void(const LocalProgressEvent&)> emit_;
};

std::string path_text(const fs::path& p) { return util::utf8_lossy(p.string()); }

}  // namespace

// The object must be owned by a shared_ptr from the start, since download and provider_view rely
// on shared_from_this and weak_from_this.
std::shared_ptr<Service> Service::create(RuntimePtr runtime, asio::any_io_executor ex, ServiceHooks hooks) {
    // What imports of a stopped run left half copied goes before any import runs again.
    if (const auto removed = remove_unfinished_imports(runtime->models_dir()); removed > 0) {
        logger().info("import: {} copii neterminate rămase din rularea trecută au fost șterse", removed);
    }
    return std::shared_ptr<Service>(new Service(std::move(runtime), std::move(ex), std::move(hooks)));
}

Service::Service(RuntimePtr runtime, asio::any_io_executor ex, ServiceHooks hooks)
    : runtime_(std::move(runtime)), ex_(std::move(ex)), hooks_(std::move(hooks)) {}

// Test entries win over built-in ones with the same id. The pointer leads into the list it was
// found in, and a running job keeps using it, so the test list must not be replaced while a
// download runs.
const ModelSpec* Service::spec(std::string_view id) const {
    for (const auto& s : test_specs_) {
        if (s.id == id) return &s;
    }
    return specs::get(id);
}

std::string Service::endpoint() const { return hooks_.endpoint ? hooks_.endpoint() : std::string(); }

void Service::emit(const LocalProgressEvent& e) const {
    if (hooks_.emit_progress) hooks_.emit_progress(e);
}

// Replaces the whole test list; entries from an earlier call are gone.
void Service::test_add_specs(std::vector<ModelSpec> specs) { test_specs_ = std::move(specs); }
void Service::test_use_catalog(std::shared_ptr<const TestCatalog> catalog) {
    test_specs_ = catalog->specs();
    test_catalog_ = std::move(catalog);
}
void Service::test_set_options(DownloadOptions download, ollama::PullOptions pull) {
    download_options_ = download;
    pull_options_ = pull;
}

// ---- records ----------------------------------------------------------------------------------

bool Service::is_loaded(const models::LocalMarker& marker) const {
    auto slot = runtime_->engine(marker.engine);
    // An engine that is not installed, or that offers no such check, counts as holding nothing in
    // memory.
    if (!slot || !slot->is_loaded) return false;
    auto dir = runtime_->model_dir(marker.id);
    return dir && slot->is_loaded(*dir);
}

LocalModel Service::model_from_spec(const ModelSpec& s) const {
    LocalModel m;
    m.id = std::string(s.id);
    m.kind = s.kind;
    m.name = s.ui_name();
    m.description = s.ui_description();
    m.ro_quality = s.ui_ro_quality();
    m.speed = runtime_->speed_text(s.id);
    m.recommended = s.recommended;
    m.size_bytes = s.download_size();
    std::optional<models::LocalMarker> marker;
    // A spec without files has no folder to look in. For a model served by Ollama, catalog fills
    // in the status from the server's list instead.
    if (!s.files.empty()) marker = runtime_->marker(s.id);
    if (marker) {
        // Once installed, the size recorded in the marker replaces the download size from the
        // spec.
        m.size_bytes = marker->size_bytes;
        m.status = is_loaded(*marker) ? LocalModelStatus::loaded : LocalModelStatus::on_disk;
        if (auto dir = runtime_->model_dir(s.id)) m.path = path_text(*dir);
        apply_shared(m, *marker);
    } else {
        // Not installed: it can be downloaded only when this version can verify and run it.
        m.coming_soon = !check_downloadable(*runtime_, s).has_value();
    }
    return m;
}

// The status stays on_disk or loaded even when the shared part is missing; only the repair flag
// and the text on the card change.
void Service::apply_shared(LocalModel& model, const models::LocalMarker& marker) const {
    const auto slot = runtime_->engine(marker.engine);
    if (!slot || !slot->shared_missing) return;
    if (auto missing = slot->shared_missing()) {
        model.needs_repair = true;
        model.error = std::move(*missing);
    }
}

// A running job overrides whatever disk or server said, while a remembered failure shows only on a
// model that is still remote. A model that is installed despite an earlier failure therefore keeps
// its real status.
void Service::apply_live(LocalModel& model) const {
    {
        std::lock_guard lk(jobs_mu_);
        if (auto it = jobs_.find(model.id); it != jobs_.end()) {
            JobProgress p;
            {
                // Locks are taken in the order jobs_mu_, then progress_mu. JobSink takes
                // progress_mu alone, so the two cannot wait on each other; code that holds
                // progress_mu must not ask for jobs_mu_.
                std::lock_guard plk(*it->second.progress_mu);
                p = *it->second.progress;
            }
            model.status = LocalModelStatus::downloading;
            // 150 of 600 bytes gives 0.25. An unknown or zero total gives 0, which also avoids
            // dividing by zero.
            model.progress = p.total && *p.total > 0
                                 ? static_cast<float>(static_cast<double>(p.downloaded) / static_cast<double>(*p.total))
                                 : 0.0f;
            // apply_shared may have put a repair text here, which would read as a failure of the
            // running download.
            model.error.reset();
            return;
        }
    }
    if (model.status != LocalModelStatus::remote) return;
    std::lock_guard lk(errors_mu_);
    if (auto it = errors_.find(model.id); it != errors_.end()) {
        model.status = LocalModelStatus::error;
        model.error = it->second.str();
    }
}

bool Service::has_job(std::string_view id) const {
    std::lock_guard lk(jobs_mu_);
    return jobs_.contains(id);
}

std::size_t Service::job_count() const {
    std::lock_guard lk(jobs_mu_);
    return jobs_.size();
}

std::optional<std::string> Service::last_error(std::string_view id) const {
    std::lock_guard lk(errors_mu_);
    auto it = errors_.find(id);
    if (it == errors_.end()) return std::nullopt;
    return it->second.str();
}

std::optional<std::string> Service::embedding_key(const ModelSpec& s) {
    if (s.kind != LocalModelKind::embedding) return std::nullopt;
    if (s.engine == LocalEngine::e5) return std::string(s.id);
    if (s.engine == LocalEngine::ollama && s.ollama_name) {
        std::string name(*s.ollama_name);
        // The tag ":latest" is 7 characters long and is dropped, so "foo:latest" and "foo" both
        // give "ollama:foo". remove shortens its key in the same way, and the two must stay alike
        // for the comparison there to work.
        if (name.ends_with(":latest")) name.resize(name.size() - 7);
        return "ollama:" + name;
    }
    return std::nullopt;
}

// ---- the catalogue ----------------------------------------------------------------------------

asio::awaitable<LocalCatalog> Service::catalog() {
    LocalCatalog out;
    std::vector<ollama::OllamaModel> in_ollama;
    auto base = co_await ollama::find(endpoint(), runtime_->client());
    // A server that cannot be found or does not answer leaves the list empty; the rest of the
    // catalogue is still built.
    if (base) {
        auto listed = co_await ollama::tags(*base, runtime_->client());
        if (listed) in_ollama = std::move(*listed);
    }
    std::vector<const ModelSpec*> all;
    for (const auto& s : test_specs_) all.push_back(&s);
    for (const auto& s : specs::all()) {
        // Compares addresses, not contents: this holds only while specs::all and specs::get hand
        // out the same objects.
        if (spec(s.id) == &s) all.push_back(&s);  // not stood in for by a test entry
    }
    for (const ModelSpec* s : all) {
        LocalModel m = model_from_spec(*s);
        if (s->ollama_name) {
            for (const auto& o : in_ollama) {
                if (ollama::same_model(o.name, *s->ollama_name)) {
                    m.size_bytes = o.size;
                    m.status = LocalModelStatus::on_disk;
                    break;
                }
            }
        }
        // Comes after the Ollama match, so a pull in progress shows as downloading even when the
        // server already lists the model.
        apply_live(m);
        out.models.push_back(std::move(m));
    }
    // Second pass: models on the server that no built-in spec names, such as those the user pulled
    // directly. They get the id "ollama:" plus the server's name, the form that remove recognises.
    for (const auto& o : in_ollama) {
        bool known = false;
        for (const auto& s : specs::all()) {
            if (s.ollama_name && ollama::same_model(o.name, *s.ollama_name)) known = true;
        }
        if (known) continue;
        LocalModel m;
        m.id = "ollama:" + o.name;
        m.kind = o.is_embedding() ? LocalModelKind::embedding : LocalModelKind::llm;
        m.name = o.name;
        m.description = kInOllama.str();
        m.size_bytes = o.size;
        m.status = LocalModelStatus::on_disk;
        out.models.push_back(std::move(m));
    }
    for (const auto& marker : runtime_->ready()) {
        // Only imported models are added from the markers; a downloaded one already appears
        // through its spec.
        if (!marker.imported) continue;
        LocalModel m;
        m.id = marker.id;
        m.kind = marker.kind;
        m.name = marker.name;
        m.description = kImported.str();
        m.size_bytes = marker.size_bytes;
        m.speed = runtime_->speed_text(marker.id);
        m.status = is_loaded(marker) ? LocalModelStatus::loaded : LocalModelStatus::on_disk;
        if (auto dir = runtime_->model_dir(marker.id)) m.path = path_text(*dir);
        apply_shared(m, marker);
        apply_live(m);
        out.models.push_back(std::move(m));
    }
    out.models_dir = path_text(runtime_->models_dir());
    // Named before the await: g++ 12 destroys a capturing lambda made inside a co_await twice.
    auto measure = [dir = runtime_->models_dir()] { return dir_size(dir); };
    // The walk over the whole folder tree goes to the blocking pool, so it does not hold up the
    // executor that serves this coroutine. If it fails, the used space reads 0.
    auto sized = co_await runtime::spawn_blocking(runtime_->blocking(), std::move(measure));
    out.used_bytes = sized ? *sized : 0;
    co_return out;
}

// ---- download jobs ----------------------------------------------------------------------------

Result<void> Service::download(std::string_view id) {
    const ModelSpec* s = spec(id);
    if (!s) return fail(AppError::not_found(kModelSubject.get()));
    // Refusals up to the start of the job are returned to the caller. Failures after that reach it
    // only through the progress event and last_error.
    VT_CHECK(check_downloadable(*runtime_, *s));
    auto progress_mu = std::make_shared<std::mutex>();
    // With no files in the spec the sum is 0, and the progress stays at 0 until the job reports a
    // total of its own.
    std::uint64_t sum = 0;
    for (const auto& f : s->files) sum += f.size;
    auto progress = std::make_shared<JobProgress>(JobProgress{0, sum});
    runtime::CancelSource source;
    {
        // One locked section covers both checks and the insertion. Were it split, two calls could
        // both start a job for the id, or a deletion could begin between the check and the start.
        std::lock_guard lk(jobs_mu_);
        if (deleting_.contains(id)) return fail(ErrorCode::conflict, i18n::Phrase(kBeingDeleted));
        if (jobs_.contains(id)) return {};  // the running job goes on
        jobs_.emplace(std::string(id), Job{source, progress_mu, progress});
    }
    {
        // A new attempt drops the failure of the last one, which would otherwise show again if
        // this attempt is cancelled.
        std::lock_guard lk(errors_mu_);
        if (auto it = errors_.find(id); it != errors_.end()) errors_.erase(it);
    }
    const std::string ep = endpoint();
    // Sent before the job is started, so listeners see this zero state ahead of anything the job
    // reports.
    emit(LocalProgressEvent{std::string(id), LocalProgressState::downloading, 0, sum, std::nullopt});
    auto self = shared_from_this();
    // The handler's copy of self keeps the Service alive from here on, including the time before
    // run_job first runs and takes its own.
    asio::co_spawn(ex_, run_job(std::string(id), s, ep, source.token(), progress_mu, progress),
                   [self, id = std::string(id)](std::exception_ptr e) {
                       if (!e) return;
                       // A bug: the job must still leave the table, or its model stays "downloading".
                       logger().error("descărcare {}: excepție: {}", id, exception_text(e));
                       std::lock_guard lk(self->jobs_mu_);
                       self->jobs_.erase(id);
                   });
    return {};
}

asio::awaitable<void> Service::run_job(std::string id, const ModelSpec* s, std::string ep, runtime::CancelToken cancel,
                                       std::shared_ptr<std::mutex> progress_mu, std::shared_ptr<JobProgress> progress) {
    auto self = shared_from_this();
    JobSink sink(id, progress_mu, progress, hooks_.emit_progress);
    Result<void> outcome;
    if (s->engine == LocalEngine::ollama) {
        auto base = co_await ollama::find(ep, runtime_->client());
        if (!base) {
            // Failures are collected in outcome instead of returned early, so every branch passes
            // through the table clean-up and the final event below.
            outcome = fail(ollama::not_running(ollama::base_of(ep)));
        } else {
            auto pulling = ollama::pull(runtime_->client(), *base, std::string(s->ollama_name.value_or("")), cancel,
                                        sink, pull_options_);
            outcome = co_await std::move(pulling);
        }
    } else if (s->engine == LocalEngine::none) {
        outcome = fail(AppError::coming_soon(s->ui_name()));
    } else {
        auto fetching = download_files(runtime_, *s, cancel, sink, download_options_);
        outcome = co_await std::move(fetching);
    }
    {
        // The job leaves the table before the last event, so a listener that then asks for the
        // catalogue no longer sees it as downloading. This is also what wait_job_gone waits for.
        std::lock_guard lk(jobs_mu_);
        jobs_.erase(id);
    }
    LocalProgressEvent last{id, LocalProgressState::done, 0, std::nullopt, std::nullopt};
    if (outcome) {
        // A freshly downloaded embedding model becomes the chosen one. If the choice cannot be
        // stored, that is only logged: the model is installed, so the job still ends as done.
        if (auto key = embedding_key(*s)) {
            std::optional<std::string> value = *key;
            auto stored = runtime_->db() ? runtime_->db()->with([&](db::Conn& c) {
                return db::settings::set_raw(c, kEmbeddingKey, value);
            })
                                         : Result<void>{};
            if (!stored) logger().warn("embeddings: {}", stored.error().text());
            if (hooks_.embedding_changed) hooks_.embedding_changed();
        }
    } else if (outcome.error().code == ErrorCode::cancelled) {
        // A cancelled job leaves no remembered failure, so the model goes back to its plain remote
        // state.
        last.state = LocalProgressState::cancelled;
    } else {
        logger().warn("descărcare {}: {}", id, outcome.error().message);
        {
            std::lock_guard lk(errors_mu_);
            // The phrase is kept and turned into text each time it is read, while the event below
            // carries the message as text.
            errors_.insert_or_assign(id, outcome.error().said());
        }
        last.state = LocalProgressState::error;
        last.error = outcome.error().message;
    }
    emit(last);
}

// Only asks the job to stop and returns at once; run_job takes it out of the table when it has
// ended. An id without a job is ignored.
void Service::cancel(std::string_view id) {
    std::optional<runtime::CancelSource> source;
    {
        std::lock_guard lk(jobs_mu_);
        if (auto it = jobs_.find(id); it != jobs_.end()) source = it->second.cancel;
    }
    if (source) source->cancel();
}

asio::awaitable<void> Service::wait_job_gone(std::string id) {
    // Until the job's task has left the table: only then can no file of it appear any more.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Checks every 50 ms on a timer, which frees the thread between checks. The wait has no limit
    // of its own, so it ends only when the job reacts to the cancellation or finishes.
    while (has_job(id)) {
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// ---- deletion, unloading ----------------------------------------------------------------------

Task<void> Service::remove(std::string id) {
    const ModelSpec* s = spec(id);
    // Read before anything is deleted, because the marker goes with the folder and both the kind
    // and the not-found check need it later.
    const auto marker = runtime_->marker(id);
    // An "ollama:" id does not tell the kind of the model, so it is treated as a possible
    // embedding model.
    const bool maybe_embedding = (s && s->kind == LocalModelKind::embedding) ||
                                 (marker && marker->kind == LocalModelKind::embedding) || id.starts_with("ollama:");
    {
        std::lock_guard lk(jobs_mu_);
        deleting_.insert(id);
    }
    // Lifts the block on downloads at every way out: each co_return below and any exception. It
    // holds a plain pointer, so the caller must keep the Service alive until this task ends.
    struct Unmark {
        Service* self;
        std::string id;
        ~Unmark() {
            std::lock_guard lk(self->jobs_mu_);
            self->deleting_.erase(id);
        }
    } unmark{this, id};

    // The id is already marked at this point, so no new job can slip in between the cancellation
    // and the end of the wait.
    cancel(id);
    co_await wait_job_gone(id);
    {
        std::lock_guard lk(errors_mu_);
        if (auto it = errors_.find(id); it != errors_.end()) errors_.erase(it);
    }

    if (id.starts_with("ollama:")) {
        const std::string ep = endpoint();
        auto base = co_await ollama::find(ep, runtime_->client());
        if (!base) co_return fail(ollama::not_running(ollama::base_of(ep)));
        // Drops the 7 characters of "ollama:", so "ollama:foo" asks the server to remove "foo".
        auto removed = co_await ollama::remove(*base, id.substr(7), runtime_->client());
        if (!removed) co_return fail(removed.error());
    } else {
        auto dir_r = runtime_->model_dir(id);
        // A spec or a marker is enough to go on. A known model with nothing on disk passes here
        // and ends as a successful deletion.
        if (!dir_r || (!s && !marker)) co_return fail(AppError::not_found(kModelSubject.get()));
        const fs::path dir = *dir_r;
        // Each engine that works from files is asked, not just the one in the marker, so this also
        // works when the marker is missing. It must come before the deletion, while the folder
        // still exists.
        for (auto e : {LocalEngine::whisper, LocalEngine::piper, LocalEngine::supertonic, LocalEngine::kokoro,
                       LocalEngine::e5}) {
            if (auto slot = runtime_->engine(e); slot && slot->unload) slot->unload(dir);
        }
        auto removing = [dir]() -> Result<void> {
            std::error_code ec;
            const auto st = fs::symlink_status(dir, ec);
            // A folder that is already gone counts as deleted, so a deletion can be repeated.
            if (ec || !fs::exists(st)) return {};
            // A link is removed itself; what it points to is not the models folder's to delete.
            if (fs::is_symlink(st)) fs::remove(dir, ec);
            else fs::remove_all(dir, ec);
            if (ec) return fail(AppError::io(ec.message()));
            return {};
        };
        auto removed = co_await runtime::spawn_blocking(runtime_->blocking(), std::move(removing));
        // Two layers of result: the outer one tells whether the pool ran the work, the inner one
        // whether the deletion itself succeeded.
        if (!removed) co_return fail(ErrorCode::internal, fmt::format("operation interrupted: {}", removed.error().message));
        if (!*removed) co_return fail(removed->error());
        // Without this a later reinstall would average its new measurements with the old speed.
        runtime_->forget(id);
    }

    std::string key = id;
    if (key.starts_with("ollama:") && key.ends_with(":latest")) key.resize(key.size() - 7);
    if (runtime_->db()) {
        auto cleared = runtime_->db()->with([&](db::Conn& c) -> Result<void> {
            auto chosen = VT_TRY(db::settings::get_raw<std::string>(c, kEmbeddingKey));
            // The setting is cleared only when it names this very model; another chosen model
            // stays chosen.
            if (chosen && *chosen == key) return db::settings::delete_raw(c, kEmbeddingKey);
            return {};
        });
        if (!cleared) co_return fail(cleared.error());
    }
    if (maybe_embedding && hooks_.embedding_changed) hooks_.embedding_changed();
    // A deletion also ends with the state cancelled: the model is back to not being downloaded.
    emit(LocalProgressEvent{id, LocalProgressState::cancelled, 0, std::nullopt, std::nullopt});
    logger().info("modele locale: {} a fost șters", id);
    co_return Result<void>{};
}

Result<void> Service::unload(std::string_view id) {
    auto marker = runtime_->marker(id);
    if (!marker) return fail(AppError::not_found(kModelSubject.get()));
    auto slot = runtime_->engine(marker->engine);
    auto dir = runtime_->model_dir(id);
    // Nothing to unload is no error: an engine that is absent or offers no unload still gives
    // success, and only a missing marker fails.
    if (slot && slot->unload && dir) slot->unload(*dir);
    return {};
}

// Reinstalls only the data shared by the engine's models; the model's own files are not touched or
// checked.
Task<void> Service::repair(std::string id) {
    const auto marker = runtime_->marker(id);
    if (!marker) co_return fail(AppError::not_found(kModelSubject.get()));
    const auto slot = runtime_->engine(marker->engine);
    if (!slot || !slot->prepare_shared) co_return fail(AppError::invalid(kNothingToRepair.str()));
    // The slot is const, so the function is copied here and the copy is moved into the pool's
    // task.
    auto install = slot->prepare_shared;
    auto done = co_await runtime::spawn_blocking(runtime_->blocking(), std::move(install));
    if (!done) co_return fail(ErrorCode::internal, fmt::format("operation interrupted: {}", done.error().message));
    if (!*done) co_return fail(done->error());
    logger().info("modele locale: {} reparat (datele comune ale motorului {} sunt la loc)", id, marker->engine);
    co_return Result<void>{};
}

asio::awaitable<LocalLlmStatus> Service::llm_status(std::string ep) {
    co_return co_await ollama::status(std::move(ep), runtime_->client());
}

void Service::on_shutdown() {
    {
        std::lock_guard lk(jobs_mu_);
        // The lock keeps finishing jobs from erasing their entries while the loop walks the table.
        // The jobs are told to stop but not waited for.
        for (auto& [_, job] : jobs_) job.cancel.cancel();
    }
    // whisper gets up to 3 seconds for runs that still use its model; the engines below are
    // released with no waiting time.
    if (auto whisper = runtime_->engine(LocalEngine::whisper); whisper && whisper->release_all) {
        whisper->release_all(std::chrono::seconds(3));
    }
    for (auto e : {LocalEngine::supertonic, LocalEngine::kokoro}) {
        if (auto slot = runtime_->engine(e); slot && slot->release_all) slot->release_all(std::chrono::milliseconds(0));
    }
}

// ---- the providers' view ----------------------------------------------------------------------

namespace {

// Gives the providers a reading view in their own types. Its answers come from the disk, the
// built-in specs, the Ollama server and its own copy of the hooks, so specs added for tests do not
// show up in it.
class ProviderView final : public providers::LocalModels {
public:
    explicit ProviderView(std::weak_ptr<Service> service, ServiceHooks hooks)
        : service_(std::move(service)), hooks_(std::move(hooks)) {}

    std::vector<providers::LocalMarker> ready_in(const fs::path& models_dir) override {
        std::vector<providers::LocalMarker> out;
        for (auto& m : models::ready_in(models_dir)) {
            out.push_back(providers::LocalMarker{std::move(m.id), std::move(m.name), std::move(m.engine),
                                                 std::move(m.language)});
        }
        return out;
    }
    asio::awaitable<std::optional<std::vector<std::string>>> server_models(std::string endpoint,
                                                                             providers::http::Client client) override {
        auto st = co_await ollama::status(std::move(endpoint), std::move(client));
        // No value means the server was not reachable; an empty list means it answered and has no
        // models.
        if (!st.reachable) co_return std::nullopt;
        co_return std::move(st.models);
    }
    std::optional<std::string> ui_name(std::string_view id) override {
        if (const auto* s = specs::get(id)) return s->ui_name();
        return std::nullopt;
    }
    bool recommended(std::string_view id) override {
        const auto* s = specs::get(id);
        return s && s->recommended;
    }
    std::vector<std::string> recommended_llm_names() override { return specs::recommended_llm_names(); }
    std::vector<providers::VoiceOption> builtin_voices(std::string_view provider) override {
        if (!hooks_.builtin_voices) return {};
        return hooks_.builtin_voices(provider);
    }

private:
    std::weak_ptr<Service> service_;
    ServiceHooks hooks_;
};

}  // namespace

std::shared_ptr<providers::LocalModels> Service::provider_view() {
    return std::make_shared<ProviderView>(weak_from_this(), hooks_);
}

}  // namespace vortell::local_models
