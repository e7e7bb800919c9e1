/*
 * Queues and executes the model run that follows a call, and reports its progress to the host. A
 * finished call, a rerun or the application's start leads to kick(), which starts a single loop
 * coroutine and wakes it. Each pass reads the pending runs from the database and spawns
 * process_pending() for them, up to options_.max_running at a time; that method claims the run,
 * executes it and writes its end. The database holds the queue, while memory holds only what is
 * running and which reads are backing off, guarded by mu_. No pass may claim a run until
 * repaired() has succeeded. probe() shares execute() but stays outside the queue.
 */
#include "after_call/worker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "after_call/history.h"
#include "after_call/log_impl.h"
#include "after_call/masker.h"
#include "after_call/store.h"
#include "after_call/texts.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "db/agents.h"
#include "db/calls.h"
#include "platform/runtime/notifier.h"
#include "platform/runtime/timeout.h"

namespace vortell::after_call {

namespace {

namespace asio = boost::asio;
using i18n::Text;

// Each Text gives one sentence in Romanian, English, Italian and Spanish, in that order. The kSkip
// texts are stored with a run that ends without reaching the model, so they tell why it did not
// run.
constexpr Text kSkipDisabled{"„După apel” e oprit pentru acest agent.", "“After the call” is off for this agent.",
                             "«Dopo la chiamata» è disattivato per questo agente.",
                             "«Después de la llamada» está desactivado para este agente."};
constexpr Text kSkipNoInstructions{"Nu e scrisă nicio instrucțiune: modelul n-ar ști ce să facă.",
                                   "No instruction is written: the model wouldn't know what to do.",
                                   "Non è scritta nessuna istruzione: il modello non saprebbe cosa fare.",
                                   "No hay ninguna instrucción escrita: el modelo no sabría qué hacer."};
constexpr Text kSkipPrivacy{
    "Agentul are „Fără date personale”: convorbirea nu se păstrează, deci „După apel” nu rulează.",
    "The agent has “Don't store personal data” on: the conversation isn't kept, so “After the call” doesn't run.",
    "L'agente ha «Non salvare i dati personali» attivo: la conversazione non viene conservata, quindi «Dopo la chiamata» non viene eseguito.",
    "El agente tiene activado «No guardar los datos personales»: la conversación no se conserva, así que «Después de la llamada» no se ejecuta."};
constexpr Text kSkipSilent{"Clientul n-a spus nimic: nu e nimic de făcut după apel.",
                           "The caller didn't say anything: there's nothing to do after the call.",
                           "Il chiamante non ha detto nulla: non c'è nulla da fare dopo la chiamata.",
                           "Quien llama no ha dicho nada: no hay nada que hacer después de la llamada."};
// Serves two paths: the refusal of a rerun in manual_agent(), and the skip reason when a queued
// run finds no agent at all.
constexpr Text kAgentMissing{"Agentul apelului nu mai există.", "The call's agent no longer exists.",
                             "L'agente della chiamata non esiste più.", "El agente de la llamada ya no existe."};
// The reason kept when the privacy switch is found on as a queued run starts; on_call_finished()
// stores the longer kSkipPrivacy when it is already on at the end of the call.
constexpr Text kPersonalData{"Agentul are „Fără date personale”.", "The agent has “Don't store personal data” on.",
                             "L'agente ha «Non salvare i dati personali» attivo.",
                             "El agente tiene activado «No guardar los datos personales»."};
// The first placeholder takes the number of failed reads, the second the words of the last error.
constexpr Text kUnreadable{"Rularea nu a putut porni: citirea ei a eșuat de {} ori ({}).",
                           "The run couldn't start: reading it failed {} times ({}).",
                           "L'esecuzione non è potuta partire: la sua lettura non è riuscita {} volte ({}).",
                           "La ejecución no ha podido empezar: su lectura ha fallado {} veces ({})."};
// The longest wait between two reads of a run that cannot be read.
constexpr auto kMostReadRetry = std::chrono::seconds(60);
// The minutes shown come from kMaxRunMinutes while the deadline itself comes from
// options_.run_limit, so the two have to change together.
constexpr Text kTimeLimit{"Rularea a depășit timpul maxim de {} minute.",
                          "The run exceeded the maximum time of {} minutes.",
                          "L'esecuzione ha superato il tempo massimo di {} minuti.",
                          "La ejecución ha superado el tiempo máximo de {} minutos."};

// From here to kRunInProgress: refusals handed back to whoever asked for a rerun. They are not
// stored, since no run is created in these cases.
constexpr Text kLive{"Apelul e încă în desfășurare.", "The call is still in progress.", "La chiamata è ancora in corso.",
                     "La llamada sigue en curso."};
constexpr Text kRunOff{"Pornește „După apel” în editorul agentului ca să-l poți rula.",
                    "Turn on “After the call” in the agent editor to run it.",
                    "Attiva «Dopo la chiamata» nell'editor dell'agente per poterlo eseguire.",
                    "Activa «Después de la llamada» en el editor del agente para poder ejecutarlo."};
constexpr Text kNoInstruction{"Scrie instrucțiunea „După apel” în editorul agentului ca să-l poți rula.",
                              "Write the “After the call” instruction in the agent editor to run it.",
                              "Scrivi l'istruzione «Dopo la chiamata» nell'editor dell'agente per poterlo eseguire.",
                              "Escribe la instrucción «Después de la llamada» en el editor del agente para poder ejecutarlo."};
constexpr Text kPrivacy{
    "Agentul are „Fără date personale”: convorbirea nu se păstrează, deci „După apel” nu poate rula.",
    "The agent has “Don't store personal data” on: the conversation isn't kept, so “After the call” can't run.",
    "L'agente ha «Non salvare i dati personali» attivo: la conversazione non viene conservata, quindi «Dopo la chiamata» non può essere eseguito.",
    "El agente tiene activado «No guardar los datos personales»: la conversación no se conserva, así que «Después de la llamada» no se puede ejecutar."};
constexpr Text kNoTranscript{"Apelul nu are transcriere: nu e nimic de procesat după apel.",
                             "The call has no transcript: there's nothing to process after the call.",
                             "La chiamata non ha una trascrizione: non c'è nulla da elaborare dopo la chiamata.",
                             "La llamada no tiene transcripción: no hay nada que procesar después de la llamada."};
constexpr Text kRunInProgress{"„După apel” rulează deja pentru acest apel.",
                         "“After the call” is already running for this call.",
                         "«Dopo la chiamata» è già in esecuzione per questa chiamata.",
                         "«Después de la llamada» ya se está ejecutando para esta llamada."};

// Takes the joined warnings of the offer. This and the next two texts are the alternatives check()
// picks from when the instruction seems to need a tool and none is usable.
constexpr Text kNothingOffered{
    "Instrucțiunea „După apel” pare să ceară un instrument, dar niciunul nu poate fi oferit modelului, deci rulările vor eșua până rezolvi: {}",
    "The “After the call” instruction seems to ask for a tool, but none can be offered to the model, so runs will fail until you fix this: {}",
    "L'istruzione «Dopo la chiamata» sembra chiedere uno strumento, ma nessuno può essere offerto al modello, quindi le esecuzioni falliranno finché non risolvi: {}",
    "La instrucción «Después de la llamada» parece pedir una herramienta, pero no se puede ofrecer ninguna al modelo, así que las ejecuciones fallarán hasta que lo resuelvas: {}"};
constexpr Text kEmptyAfterList{
    "Instrucțiunea „După apel” pare să ceară un instrument, dar lista „Instrumente MCP permise după apel” e goală: serverele din tabul „Instrumente” sunt doar pentru timpul apelului. Adaugă serverul și cu „+ Server MCP” în „După apel”; altfel modelul doar va descrie ce ar face.",
    "The “After the call” instruction seems to ask for a tool, but the “MCP tools allowed after the call” list is empty: the servers in the “Tools” tab are only for during the call. Also add the server with “+ MCP server” in “After the call”; otherwise the model will only describe what it would do.",
    "L'istruzione «Dopo la chiamata» sembra chiedere uno strumento, ma l'elenco «Strumenti MCP consentiti dopo la chiamata» è vuoto: i server della scheda «Strumenti» valgono solo durante la chiamata. Aggiungi il server anche con «+ Server MCP» in «Dopo la chiamata»; altrimenti il modello descriverà solo cosa farebbe.",
    "La instrucción «Después de la llamada» parece pedir una herramienta, pero la lista «Herramientas MCP permitidas después de la llamada» está vacía: los servidores de la pestaña «Herramientas» solo sirven durante la llamada. Añade también el servidor con «+ Servidor MCP» en «Después de la llamada»; si no, el modelo solo describirá lo que haría."};
constexpr Text kNoneConnected{
    "Instrucțiunea „După apel” pare să ceară un instrument, dar nu e conectat niciunul: modelul doar va descrie ce ar face. Adaugă un server cu „+ Server MCP” în „După apel”.",
    "The “After the call” instruction seems to ask for a tool, but none is connected: the model will only describe what it would do. Add a server with “+ MCP server” in “After the call”.",
    "L'istruzione «Dopo la chiamata» sembra chiedere uno strumento, ma non ne è collegato nessuno: il modello descriverà solo cosa farebbe. Aggiungi un server con «+ Server MCP» in «Dopo la chiamata».",
    "La instrucción «Después de la llamada» parece pedir una herramienta, pero no hay ninguna conectada: el modelo solo describirá lo que haría. Añade un servidor con «+ Servidor MCP» en «Después de la llamada»."};
// The two refusals of probe(), which tries a draft on a saved call.
constexpr Text kProbeNoInstruction{"Scrie întâi instrucțiunea: ce trebuie să facă modelul după apel.",
                                   "Write the instruction first: what the model should do after the call.",
                                   "Scrivi prima l'istruzione: cosa deve fare il modello dopo la chiamata.",
                                   "Primero escribe la instrucción: qué debe hacer el modelo después de la llamada."};
constexpr Text kProbeNoTranscript{"Apelul ales nu are transcriere salvată.", "The chosen call has no saved transcript.",
                                  "La chiamata scelta non ha una trascrizione salvata.",
                                  "La llamada elegida no tiene una transcripción guardada."};

// Voice and chat tests count alike. A queued run of such a call is dry unless its agent allows
// runs on tests or the run is manual.
bool is_test(models::CallSource s) {
    return s == models::CallSource::test_voice || s == models::CallSource::test_chat;
}


}  // namespace

// ---- small shared functions ---------------------------------------------------------------------

std::optional<models::AgentInput> agent_in(db::Conn& conn, const models::Call& call,
                                           const std::optional<models::AgentInput>& fallback) {
    // The agent as saved now wins over the copy kept with the run, so edits made while a run waits
    // in the queue apply to it. The copy serves only when the call names no agent or the lookup
    // yields none; with no copy either, the result is empty and callers treat the agent as
    // missing.
    if (!call.agent_id) return fallback;
    auto agent = db::agents::get(conn, *call.agent_id);
    if (!agent) return fallback;
    return agent->input;
}

// Decides whether a person may run the call again, and with which settings. The order of the
// checks decides which single reason is shown: a live call is refused before anything is read, and
// an agent that is both off and without instructions reports being off.
Result<models::AgentInput> manual_agent(db::Conn& conn, const models::Call& call,
                                        const std::vector<models::CallTurn>& turns) {
    if (call.status == models::CallStatus::live) return fail(ErrorCode::invalid_input, i18n::Phrase(kLive));
    // The settings kept with the latest run stand in for an agent that has since been deleted, so
    // a call that ran once can still be rerun.
    auto latest = VT_TRY(store::run(conn, call.id));
    std::optional<models::AgentInput> fallback;
    if (latest) fallback = latest->agent;
    auto agent = agent_in(conn, call, fallback);
    if (!agent) return fail(ErrorCode::invalid_input, i18n::Phrase(kAgentMissing));
    if (!agent->after_call.enabled) return fail(ErrorCode::invalid_input, i18n::Phrase(kRunOff));
    if (trim_text(agent->after_call.instructions).empty()) return fail(ErrorCode::invalid_input, i18n::Phrase(kNoInstruction));
    if (agent->privacy.no_personal_data) return fail(ErrorCode::invalid_input, i18n::Phrase(kPrivacy));
    // At least one caller turn must hold text after trimming. A transcript in which only the agent
    // spoke, or whose caller turns are blank, is refused like an empty one.
    const bool spoke = std::any_of(turns.begin(), turns.end(), [](const models::CallTurn& t) {
        return t.role == models::TurnRole::caller && !trim_text(t.text).empty();
    });
    if (!spoke) return fail(ErrorCode::invalid_input, i18n::Phrase(kNoTranscript));
    return *agent;
}

// The after-call model replaces the agent's own as a whole, with no merging of fields, and only
// when its provider is not blank. A section that exists but names no provider therefore falls back
// to agent.llm.
models::StageConfig stage_for(const models::AgentInput& agent) {
    if (agent.after_call.llm && !trim_text(agent.after_call.llm->provider).empty()) return *agent.after_call.llm;
    return agent.llm;
}

std::string no_instructions() { return kSkipNoInstructions.str(); }

// One line of the list that tells the model what earlier runs did. For server “crm”, tool
// “add_note”, arguments “x” and a successful result “ok” it gives “- crm · add_note cu x → reușit:
// ok”. Any status other than succeeded reads as an unknown result, and arguments and result are
// clipped to 400 each so that a large payload cannot swamp the prompt.
std::string effect_line(const AfterCallStep& step) {
    return fmt::format("- {} · {} cu {} → {}: {}", step.server_name, step.tool, clip(step.args, 400),
                       step.status == StepStatus::succeeded ? "reușit" : "rezultat necunoscut",
                       clip(step.result.value_or(""), 400));
}

// What a run reads before it executes: the call's facts and, as lines for the model, what the
// runs before `run` already did (`UINT32_MAX`: every run of the call).
struct RunInputs {
    context::CallFacts facts;
    std::vector<std::string> previous;
};

// Used by both queued runs and probes. If the earlier effects cannot be read the whole read fails,
// rather than let the model start without knowing what was already done and do it twice.
Result<RunInputs> read_inputs(db::Db& db, const models::Call& call, const std::vector<models::CallTurn>& turns,
                              std::string_view call_id, std::uint32_t run) {
    return db.with([&](db::Conn& c) -> Result<RunInputs> {
        RunInputs x;
        x.facts = context::facts(c, call, turns);
        const auto steps = VT_TRY(store::previous_effects(c, call_id, run));
        for (const auto& s : steps) x.previous.push_back(effect_line(s));
        return x;
    });
}

// ---- the worker ---------------------------------------------------------------------------------

std::shared_ptr<Worker> Worker::create(db::DbPtr db, boost::asio::any_io_executor ex, std::shared_ptr<Host> host,
                                       std::shared_ptr<ToolServers> tools, WorkerOptions options) {
    // The worker has to be owned by a shared_ptr from the start: kick(), spawn_ready() and
    // process_pending() call shared_from_this() to keep it alive while their coroutines run.
    return std::shared_ptr<Worker>(
        new Worker(std::move(db), std::move(ex), std::move(host), std::move(tools), options));
}

Worker::Worker(db::DbPtr db, boost::asio::any_io_executor ex, std::shared_ptr<Host> host,
               std::shared_ptr<ToolServers> tools, WorkerOptions options)
    : db_(std::move(db)),
      ex_(ex),
      host_(std::move(host)),
      tools_(std::move(tools)),
      options_(options) {}

// Turns the end of a call into its first run, either pending or already skipped with a reason. The
// first matching reason wins, so a silent call on an agent that is off is stored as disabled, not
// as silent.
void Worker::on_call_finished(const models::Call& call, const models::AgentInput& agent, std::uint32_t caller_turns) {
    const auto& ac = agent.after_call;
    const std::string instruction = trim_text(ac.instructions);
    // Off and with no instruction means the feature is not in use, so no row is written. Off with
    // a written instruction does leave a skipped row, which explains why nothing happened.
    if (!ac.enabled && instruction.empty()) return;
    std::optional<std::pair<SkipReason, i18n::Phrase>> skip;
    if (!ac.enabled) skip = {SkipReason::disabled, i18n::Phrase(kSkipDisabled)};
    else if (instruction.empty()) skip = {SkipReason::no_instructions, i18n::Phrase(kSkipNoInstructions)};
    else if (agent.privacy.no_personal_data) skip = {SkipReason::privacy, i18n::Phrase(kSkipPrivacy)};
    else if (caller_turns == 0) skip = {SkipReason::silent, i18n::Phrase(kSkipSilent)};
    auto inserted = db_->with([&](db::Conn& c) -> Result<bool> {
        // Both branches hand over the agent's settings as they are now; process_pending() falls
        // back on the settings kept with the run if the agent is gone by then.
        if (skip) return store::skip_new(c, call.id, skip->first, agent, skip->second.stored(), util::now_ms());
        return store::begin(c, call.id, agent, util::now_ms());
    });
    if (!inserted) {
        logger().warn("după apel {}: {}", call.id, inserted.error().text());
        return;
    }
    // False means that no run was added, so there is no new state to announce and nothing to wake
    // the loop for.
    if (!*inserted) return;
    // A call's first run has number 1. A skipped run is announced too, but it needs no kick
    // because it has nothing left to execute.
    progress(call.id, 1);
    if (!skip) kick();
}

void Worker::on_startup() {
    (void)repaired();
    // Kicks even if the repair just failed: the loop tries it again on each pass and claims
    // nothing until it succeeds.
    kick();
}

// Settles, once per process, the runs that a stop of the application left unfinished, and tells
// whether that is done. The atomic flag answers cheaply after success. Before that the mutex lets
// one thread repair while others wait, and the second look at the flag keeps a waiting thread from
// repairing again, which could catch runs claimed in the meantime.
bool Worker::repaired() {
    if (repaired_.load()) return true;
    std::lock_guard lock(repair_mu_);
    if (repaired_.load()) return true;
    // In one transaction: one the disk refuses half-way leaves nothing for the next try to meet.
    auto recovered = db_->tx([&](db::Conn& c) { return store::recover(c, util::now_ms()); });
    if (!recovered) {
        // Only the first failure is logged, since the loop may come back here every
        // options_.repair_retry for as long as the database refuses writes.
        if (!std::exchange(repair_told_, true)) {
            logger().warn("după apel: rulările întrerupte de oprirea aplicației se reiau când baza de date poate fi "
                          "scrisă: {}",
                          recovered.error().text());
        }
        return false;
    }
    // Set only after the transaction has succeeded, because from this moment the loop may claim
    // runs.
    repaired_.store(true);
    if (recovered->requeued + recovered->interrupted > 0) {
        logger().info("după apel: {} rulări reluate, {} întrerupte de oprirea aplicației (nu se repetă singure)",
                      recovered->requeued, recovered->interrupted);
    }
    return true;
}

// Starts the loop on the first call and merely wakes it on later ones. std::exchange returns the
// old value, so exactly one caller sees false and spawns it, even when several threads arrive
// together.
void Worker::kick() {
    bool start = false;
    {
        std::lock_guard lock(mu_);
        start = !std::exchange(started_, true);
    }
    if (start) asio::co_spawn(ex_, loop(shared_from_this()), asio::detached);
    wake();
}

// The flag is set under the same mutex that guards the loop's wait, so a wake-up cannot fall
// between its check and its sleep. Before the loop has registered its notifier the flag alone is
// set; nothing is lost, because the loop reads the queue before it first waits.
void Worker::wake() {
    std::lock_guard lock(mu_);
    woken_ = true;
    if (notifier_) notifier_->wake_locked();
}

// The shared_ptr is a parameter so that it lives in the coroutine's frame and holds the worker for
// as long as the loop exists.
boost::asio::awaitable<void> Worker::loop(std::shared_ptr<Worker> self) {
    // The timer lives here, so it goes with the runtime that runs it.
    runtime::detail::Notifier notifier(self->ex_);
    {
        std::lock_guard lock(self->mu_);
        self->notifier_ = &notifier;
    }
    // Declared after the notifier, hence destroyed before it: notifier_ is back to null before the
    // object it points to goes away, however the coroutine ends. A later wake() then finds no
    // notifier instead of a dangling one.
    struct Detach {
        Worker& w;
        ~Detach() {
            std::lock_guard lock(w.mu_);
            w.notifier_ = nullptr;
        }
    } detach{*self};
    while (true) {
        {
            std::lock_guard lock(self->mu_);
            // Cleared before the queue is read, not after. A run added while spawn_ready() works
            // sets the flag again and the wait below ends at once; clearing it afterwards would
            // leave that run until the next poll.
            self->woken_ = false;
        }
        // No run is claimed before the start-up repair: it would take this one's for one a stop cut short.
        if (self->repaired()) self->spawn_ready();
        // The next pass: a wake-up, the idle poll, or a run due to be read again.
        auto until = std::chrono::steady_clock::now() +
                     (self->repaired_.load() ? self->options_.idle_poll : self->options_.repair_retry);
        if (auto due = self->next_retry()) until = std::min(until, *due);
        auto parking = notifier.park(self->mu_, [w = self.get()] { return w->woken_; }, until);
        // Cancellation of the wait is the loop's normal exit; a wake-up and a timeout both lead to
        // another pass.
        if (co_await std::move(parking) == runtime::detail::Wake::cancelled) co_return;
    }
}

// Fills the free places with pending runs, in the order the store lists them. With max_running at
// 2 and three runs pending, the third stays in the database until finished() frees a place and
// wakes the loop.
void Worker::spawn_ready() {
    {
        // A first look that saves the query when all places are taken. The limit is checked again
        // for each id below, because every insertion uses up a place.
        std::lock_guard lock(mu_);
        if (running_.size() >= options_.max_running) return;
    }
    auto ids = db_->with([](db::Conn& c) { return store::pending(c); });
    if (!ids) return;  // the next pass retries
    const auto now = std::chrono::steady_clock::now();
    for (const auto& id : *ids) {
        {
            std::lock_guard lock(mu_);
            if (running_.size() >= options_.max_running) break;
            // A run whose last read failed is passed over until its wait is over, without holding
            // up those behind it.
            if (auto r = retry_.find(id); r != retry_.end() && now < r->second.not_before) continue;
            // A run stays pending in the database until its coroutine claims it, so a later pass
            // can list it again. The set keeps it from being spawned twice.
            if (!running_.insert(id).second) continue;
        }
        // The completion handler runs whether the coroutine returns or throws, so the place is
        // given back in both cases. It also holds the worker through its shared pointer.
        asio::co_spawn(ex_, process_pending(id), [self = shared_from_this(), id](std::exception_ptr e) {
            if (e) logger().error("după apel {}: {}", id, exception_text(e));
            self->finished(id);
        });
    }
}

// Empty when no run is waiting to be read again.
std::optional<std::chrono::steady_clock::time_point> Worker::next_retry() {
    std::lock_guard lock(mu_);
    std::optional<std::chrono::steady_clock::time_point> due;
    for (const auto& [id, r] : retry_) {
        if (!due || r.not_before < *due) due = r.not_before;
    }
    return due;
}

// Counts a failed read of a run and either schedules another or, from options_.read_tries on,
// marks the run as failed in the store. If that mark cannot be written either, the run keeps its
// count and goes on backing off, so the marking is tried again after the next failed read.
void Worker::read_failed(const std::string& call_id, const AppError& error) {
    logger().warn("după apel {}: {}", call_id, error.text());
    std::uint32_t failures = 0;
    {
        // mu_ is held only around the map and released before the database work, so the loop and
        // other runs are not blocked by a slow write.
        std::lock_guard lock(mu_);
        failures = ++retry_[call_id].failures;
    }
    bool given_up = false;
    if (failures >= options_.read_tries) {
        const std::string why = i18n::Phrase(kUnreadable, failures, error.said()).stored();
        auto marked = db_->with([&](db::Conn& c) { return store::give_up(c, call_id, why, util::now_ms()); });
        given_up = marked.has_value();
        if (given_up) {
            logger().warn("după apel {}: rularea nu a putut fi citită de {} ori; marcată eșuată", call_id, failures);
        }
    }
    {
        std::lock_guard lock(mu_);
        if (given_up) {
            retry_.erase(call_id);
        } else {
            // 1, 2, 4 ... times the first wait, at most a minute (also while it cannot be marked).
            const auto shift = std::min<std::uint32_t>(failures - 1, 16);
            // The shift stops at 16, so the factor never passes 65536 however often the read
            // fails. With a first wait of 2 s the waits are 2, 4, 8, 16 and 32 s; the sixth would
            // be 64 s and is cut to 60.
            const auto wait = std::min<std::chrono::milliseconds>(options_.read_retry_first * (std::int64_t{1} << shift),
                                                                  kMostReadRetry);
            retry_[call_id].not_before = std::chrono::steady_clock::now() + wait;
        }
    }
    if (given_up) {
        // Only the call's id is known here, because the run itself could not be read. Its number
        // is looked up again for the notice, and if this read fails too the notice is left out.
        if (auto latest = db_->with([&](db::Conn& c) { return store::run(c, call_id); }); latest && *latest) {
            notices(call_id, (*latest)->run.run);
        }
    }
}

// Sends the waiting runs' items again after a claim, since one run leaving the queue changes the
// place of those behind it.
void Worker::queue_moved() {
    // Bounded: a long queue's tail learns its place when it is read again.
    constexpr std::size_t kMostAnnounced = 100;
    auto ids = db_->with([](db::Conn& c) { return store::pending(c); });
    if (!ids) return;
    std::size_t n = 0;
    for (const auto& id : *ids) {
        // Counts before comparing, so exactly 100 runs are announced and the 101st ends the loop.
        if (++n > kMostAnnounced) break;
        auto latest = db_->with([&](db::Conn& c) { return store::run(c, id); });
        if (latest && *latest) progress(id, (*latest)->run.run);
    }
}

// The place is freed before the wake-up, so the pass it triggers can already use it.
void Worker::finished(const std::string& call_id) {
    {
        std::lock_guard lock(mu_);
        running_.erase(call_id);
    }
    wake();
}

// Queues a new run at a person's request. The checks and the insertion are separate database
// steps, so the store has the last word: its false answer is reported as a conflict, meaning that
// a run of this call is already under way.
Result<void> Worker::rerun(std::string_view call_id) {
    auto agent = db_->with([&](db::Conn& c) -> Result<models::AgentInput> {
        auto call = VT_TRY(db::calls::get(c, call_id));
        auto turns = VT_TRY(db::calls::turns(c, call_id));
        return manual_agent(c, call, turns);
    });
    if (!agent) return fail(std::move(agent.error()));
    auto inserted = db_->with([&](db::Conn& c) { return store::rerun(c, call_id, *agent, util::now_ms()); });
    if (!inserted) return fail(std::move(inserted.error()));
    if (!*inserted) return fail(ErrorCode::conflict, i18n::Phrase(kRunInProgress));
    // Reads back the number the store gave the new run. A failure here costs only the progress
    // event, as the run is already queued.
    if (auto latest = db_->with([&](db::Conn& c) { return store::run(c, call_id); }); latest && *latest) {
        progress(call_id, (*latest)->run.run);
    }
    kick();
    host_->call_changed(std::string(call_id));
    return {};
}

// Reads one run's current state and sends it to the host. It takes the state from the database and
// not from its callers, so it must be called after the change it announces has been written.
void Worker::progress(std::string_view call_id, std::uint32_t run) {
    const bool mask = host_->mask_numbers();
    struct Read {
        std::optional<AfterCallHistoryItem> item;
        std::optional<std::string> agent_id;
        std::optional<Masker> masker;
    };
    auto read = db_->with([&](db::Conn& c) -> Result<Read> {
        Read r;
        r.item = VT_TRY(history::item(c, call_id, run));
        // The result is nested: the outer optional is empty when there is no such row, the inner
        // one when the column is null. In both cases the event goes out without an agent id.
        auto agent_id = VT_TRY(c.query_opt(
            "SELECT agent_id FROM after_call_runs WHERE call_id = ?1 AND run = ?2",
            [](const db::Row& row) { return row.opt_text(0); }, call_id, run));
        if (agent_id) r.agent_id = std::move(*agent_id);
        // Built inside the same read, so when masking is on and the masker cannot be made, the
        // whole read fails and no event is sent, rather than one with the numbers in full.
        if (mask) r.masker = VT_TRY(Masker::for_call(c, call_id));
        return r;
    });
    if (!read) {
        logger().warn("după apel {}: {}", call_id, read.error().text());
        return;
    }
    if (!read->item) return;
    if (read->masker) read->masker->item(*read->item);
    host_->emit_progress(AfterCallProgressEvent{read->agent_id, std::move(*read->item)});
}

void Worker::notices(const std::string& call_id, std::uint32_t run) {
    progress(call_id, run);
    host_->call_changed(call_id);
}

// Gathers what a Recorder needs from the worker. With recording off it gets no database, which is
// how probe() leaves no trace of its steps there.
RecorderParts Worker::recorder_parts(const std::string& call_id, std::uint32_t run, bool dry, bool recording) {
    RecorderParts p;
    p.db = recording ? db_ : nullptr;
    // A plain pointer, owned by the worker. The progress callback below holds the worker through a
    // shared_ptr, so the servers last as long as that callback does.
    p.tools = tools_.get();
    p.redact = [host = host_](std::string_view t) { return host->redact(t); };
    p.progress = [self = shared_from_this(), call_id, run] { self->progress(call_id, run); };
    p.call_id = call_id;
    p.run = run;
    p.dry = dry;
    p.recording = recording;
    return p;
}

// Takes one pending run from its first read to its final row. The id is passed by value because
// the coroutine outlives the loop iteration that spawned it. The claim splits the method: before
// it, leaving early changes nothing in the run's row; after it, each path tries to write an
// ending.
boost::asio::awaitable<void> Worker::process_pending(std::string call_id) {
    auto self = shared_from_this();
    // 1. The run, the call and its turns.
    struct Loaded {
        std::optional<RunRow> row;
        models::Call call;
        std::vector<models::CallTurn> turns;
    };
    auto loaded = db_->with([&](db::Conn& c) -> Result<Loaded> {
        Loaded l;
        l.row = VT_TRY(store::run(c, call_id));
        if (!l.row) return l;
        l.call = VT_TRY(db::calls::get(c, call_id));
        l.turns = VT_TRY(db::calls::turns(c, call_id));
        return l;
    });
    if (!loaded) {
        read_failed(call_id, loaded.error());
        co_return;
    }
    {
        std::lock_guard lock(mu_);
        // A successful read clears the count, so options_.read_tries applies to failures in a row
        // and not to their total.
        retry_.erase(call_id);
    }
    // The list of pending ids may be out of date by now; a run that is gone or no longer pending
    // needs no work.
    if (!loaded->row || loaded->row->run.status != RunStatus::pending) co_return;
    const std::uint32_t run = loaded->row->run.run;
    // 2-3. The agent and whether the run may act.
    std::optional<models::AgentInput> agent;
    {
        auto picked = db_->with([&](db::Conn& c) -> Result<std::optional<models::AgentInput>> {
            return agent_in(c, loaded->call, loaded->row->agent);
        });
        if (picked) agent = std::move(*picked);
    }
    // True only for a test call whose run was not started by hand and whose agent does not allow
    // runs on tests. A test chat with run_on_tests off is dry when it ends, yet a manual run of
    // the same chat acts for real. Runs of other calls are not dry.
    const bool dry = is_test(loaded->call.source) && !loaded->row->manual && (!agent || !agent->after_call.run_on_tests);
    // 4. The claim.
    auto claimed = db_->with([&](db::Conn& c) { return store::claim(c, call_id, dry, util::now_ms()); });
    // Nothing has reached the model or a tool so far. A refused claim means the run is not this
    // coroutine's to execute, so it must stop here.
    if (!claimed || !*claimed) co_return;
    // Has to follow the claim, since only then has this run left the pending list.
    queue_moved();
    // 5. Checks.
    std::optional<std::pair<SkipReason, i18n::Phrase>> skip;
    // Repeats the checks made when the run was queued, because the settings may have been edited
    // since. Silence is not checked again, as a finished call's turns were already judged then.
    if (!agent) skip = {SkipReason::agent_missing, i18n::Phrase(kAgentMissing)};
    else if (!agent->after_call.enabled) skip = {SkipReason::disabled, i18n::Phrase(kSkipDisabled)};
    else if (trim_text(agent->after_call.instructions).empty()) skip = {SkipReason::no_instructions, i18n::Phrase(kSkipNoInstructions)};
    else if (agent->privacy.no_personal_data) skip = {SkipReason::privacy, i18n::Phrase(kPersonalData)};
    if (skip) {
        (void)db_->with([&](db::Conn& c) {
            return store::skip_running(c, call_id, skip->first, skip->second.stored(), util::now_ms());
        });
        notices(call_id, run);
        co_return;
    }
    // 6-8. Started; the facts, earlier effects and the recorder.
    notices(call_id, run);
    // Kept as one value, so the model that is asked, the cost and the names written to the row all
    // agree.
    const models::StageConfig stage = stage_for(*agent);
    const std::int64_t started = util::now_ms();
    auto ctx = read_inputs(*db_, loaded->call, loaded->turns, call_id, run);
    // Built even if the inputs could not be read: the error path below still needs it to prepare
    // the stored text, and the final row takes its tools and warnings.
    Recorder recorder(recorder_parts(call_id, run, dry, true), *agent);
    // execute() fills this by reference and it is read whatever the result, so tokens spent before
    // an error or a timeout still enter the cost.
    Usage usage;
    // 9-10. The execution (a claimed run whose inputs cannot be read ends with that error, rather
    // than stay "running" until the next start).
    Result<i18n::Phrase> result = fail(ErrorCode::internal, "");
    if (ctx) {
        auto executing = execute(*agent, stage, ctx->facts, recorder, std::move(ctx->previous), usage);
        result = co_await std::move(executing);
    } else {
        result = fail(std::move(ctx.error()));
    }
    AfterCallRun done;
    done.call_id = call_id;
    done.run = run;
    done.dry = dry;
    if (result) {
        done.status = RunStatus::done;
        // The model's words as they stand, or the system's own when it gave none.
        done.answer = recorder.kept(*result, kKeepChars).stored();
    } else {
        // The log takes the error's technical message, while the row takes its wording for people,
        // passed through the recorder and limited to kKeepChars.
        logger().warn("după apel {}: {}", call_id, result.error().message);
        done.status = RunStatus::error;
        done.error = recorder.kept(result.error().said(), kKeepChars).stored();
    }
    // 11. The end of the run.
    const std::int64_t finished = util::now_ms();
    done.provider = stage.provider;
    done.model = stage.model;
    done.started_at = started;
    done.finished_at = finished;
    done.duration_ms = finished - started;
    done.cost_usd = host_->cost(stage, usage.input, usage.output);
    done.input_tokens = usage.input;
    done.output_tokens = usage.output;
    done.tools_offered = recorder.tools_offered();
    done.warnings = recorder.warnings();
    if (auto closed = db_->with([&](db::Conn& c) { return store::finish(c, done, recorder.limit_hit()); }); !closed) {
        logger().warn("după apel {}: {}", call_id, closed.error().text());
    }
    logger().info("după apel {}: {}, {} instrumente cerute{}", call_id, readable(done.status), recorder.steps().size(),
                  dry ? " (fără efecte)" : "");
    // Comes after the final row is written, so the host reads the finished state.
    notices(call_id, run);
}

// The common core of queued runs and probes: connects the tools, asks for the model and goes
// through its rounds. Whether tools act for real and whether steps are stored depends on the
// recorder alone. Most arguments are references, so the caller must keep them alive until the
// await ends, as both callers do with objects in their own frames.
boost::asio::awaitable<Result<i18n::Phrase>> Worker::execute(const models::AgentInput& agent,
                                                            const models::StageConfig& stage,
                                                            const context::CallFacts& facts, Recorder& recorder,
                                                            std::vector<std::string> previous, Usage& usage) {
    // One deadline from the offer on: connecting the tool servers (up to 15 s each, a minute for a
    // local one) counts against the run's five minutes like its rounds do.
    const auto deadline = std::chrono::steady_clock::now() + options_.run_limit;
    // What is left of the one deadline, never below zero. With a limit of 300 s and 40 s spent on
    // connecting, the rounds get 260 s.
    auto rest = [&] {
        return std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    };
    // Notes the limit on the recorder before failing, because the callers read limit_hit() from
    // there and not from the error.
    auto over_time = [&]() -> Result<i18n::Phrase> {
        recorder.limit(RunLimit::time);
        return fail(ErrorCode::timeout, i18n::Phrase(kTimeLimit, kMaxRunMinutes));
    };
    Offer offered;
    if (tools_) {
        auto offering = runtime::bounded_wait(offer(*tools_, agent.after_call.mcp_servers), rest());
        auto got = co_await std::move(offering);
        if (got.ended == runtime::Ended::timed_out) co_return over_time();
        // Neither a value nor a timeout: the wait was cut short. The error has its own code, and
        // the time limit is not noted as reached.
        if (got.ended != runtime::Ended::value || !got.value) {
            co_return fail(ErrorCode::cancelled, i18n::Phrase(kTimeLimit, kMaxRunMinutes));
        }
        offered = std::move(*got.value);
    }
    // Set before the check for a blocked offer, so that a run stopped there still shows its
    // warnings.
    recorder.set_warnings(offered.warnings());
    if (auto blocked = offered.blocked()) {
        recorder.blocked(agent.after_call.instructions);
        co_return fail(ErrorCode::invalid_input, *blocked);
    }
    auto llm = host_->llm(stage);
    if (!llm) co_return fail(std::move(llm.error()));
    LoopInput in{**llm, stage, facts, trim_text(agent.after_call.instructions), std::move(previous), offered.tools,
                 recorder, usage};
    auto rounds = run_rounds(std::move(in));
    // Bounded by the rest of the same deadline and not by a fresh limit, so slow servers leave
    // less time for the model.
    auto waiting = runtime::bounded_wait(std::move(rounds), rest());
    auto waited = co_await std::move(waiting);
    if (waited.ended == runtime::Ended::timed_out) co_return over_time();
    if (waited.ended != runtime::Ended::value || !waited.value) {
        co_return fail(ErrorCode::cancelled, i18n::Phrase(kTimeLimit, kMaxRunMinutes));
    }
    co_return std::move(*waited.value);
}

// Connects the tool servers and reports on each without asking the model anything. The agent is
// read again after the wait, so the caller must keep it alive until the coroutine ends.
boost::asio::awaitable<AfterCallCheck> Worker::check(const models::AgentInput& agent) {
    AfterCallCheck out;
    Offer offered;
    if (tools_) {
        auto offering = offer(*tools_, agent.after_call.mcp_servers);
        offered = co_await std::move(offering);
    }
    out.servers = offered.checks;
    out.usable = static_cast<std::uint32_t>(offered.tools.specs.size());
    // Warns only if the feature is on, nothing is usable and the instruction appears to need a
    // tool; an instruction that merely asks for a summary can do without.
    if (out.usable == 0 && agent.after_call.enabled && wants_tools(agent.after_call.instructions)) {
        // Picks the text by what the person has to fix: servers are listed but none can be
        // offered, servers exist only for the time of the call, or there are none at all.
        if (!agent.after_call.mcp_servers.empty()) {
            out.warning = i18n::Phrase(kNothingOffered, joined(offered.warnings(), " ")).str();
        } else if (host_->has_call_tools(agent)) {
            out.warning = kEmptyAfterList.str();
        } else {
            out.warning = kNoneConnected.str();
        }
    }
    co_return out;
}

// Tries an unsaved draft on a saved call and returns all details directly. The request is taken by
// value, so the reference to its draft stays valid across the waits. Whether the draft is enabled
// is not checked, which lets an instruction be tried before it is turned on.
boost::asio::awaitable<Result<AfterCallRunDetail>> Worker::probe(AfterCallProbeRequest request) {
    const auto& draft = request.draft;
    if (trim_text(draft.after_call.instructions).empty()) co_return fail(ErrorCode::invalid_input, i18n::Phrase(kProbeNoInstruction));
    struct Loaded {
        models::Call call;
        std::vector<models::CallTurn> turns;
    };
    auto loaded = db_->with([&](db::Conn& c) -> Result<Loaded> {
        Loaded l;
        l.call = VT_TRY(db::calls::get(c, request.call_id));
        l.turns = VT_TRY(db::calls::turns(c, request.call_id));
        return l;
    });
    if (!loaded) co_return fail(std::move(loaded.error()));
    // Any turn is enough here, whereas manual_agent() asks for words from the caller.
    if (loaded->turns.empty()) co_return fail(ErrorCode::invalid_input, i18n::Phrase(kProbeNoTranscript));
    auto ctx = read_inputs(*db_, loaded->call, loaded->turns, request.call_id, UINT32_MAX);
    if (!ctx) co_return fail(std::move(ctx.error()));
    const models::StageConfig stage = stage_for(draft);
    // Run 0 stands for no stored run, as stored ones start at 1. The two flags make it dry and
    // unrecorded, yet the model is really asked and its tokens are counted.
    Recorder recorder(recorder_parts(request.call_id, 0, true, false), draft);
    const std::int64_t started = util::now_ms();
    Usage usage;
    auto executing = execute(draft, stage, ctx->facts, recorder, std::move(ctx->previous), usage);
    auto result = co_await std::move(executing);
    const std::int64_t finished = util::now_ms();
    AfterCallRunDetail d;
    d.probe = true;
    // These texts go straight back to the person who asked, so they use str(); what
    // process_pending() writes to a row uses stored().
    if (result) d.answer = recorder.kept(*result, kKeepChars).str();
    else d.error = recorder.keep(result.error().message, kKeepChars);
    d.instructions = recorder.instructions();
    d.tools = recorder.tools();
    d.prompt_system = recorder.prompt_system();
    d.prompt_user = recorder.prompt_user();
    d.rounds = recorder.rounds();
    d.steps = recorder.steps();
    d.limit_hit = recorder.limit_hit();
    d.input_tokens = usage.input;
    d.output_tokens = usage.output;
    d.started_at = started;
    d.finished_at = finished;
    auto& item = d.item;
    item.call_id = request.call_id;
    item.run = 0;
    item.status = result ? RunStatus::done : RunStatus::error;
    item.dry = true;
    item.failed = !result;
    item.created_at = started;
    item.duration_ms = finished - started;
    item.provider = stage.provider;
    item.model = stage.model;
    item.cost_usd = host_->cost(stage, usage.input, usage.output);
    // The other party's number: the one dialled on an outbound call, the one calling otherwise.
    item.caller = loaded->call.direction == models::CallDirection::outbound ? loaded->call.to_number
                                                                            : loaded->call.from_number;
    item.call_source = loaded->call.source;
    item.call_started_at = loaded->call.started_at;
    item.call_duration_ms = loaded->call.duration_ms;
    // Worked out from the answer, error and steps, so those must be filled in first.
    item.outcome = history::outcome(item.status, true, d.answer, d.error, d.steps, 0, recorder.tools_offered());
    // Refused steps stay in the list but do not count as calls: three steps with one refused give
    // 2.
    item.tools_called = static_cast<std::uint32_t>(std::count_if(
        d.steps.begin(), d.steps.end(), [](const AfterCallStep& s) { return s.status != StepStatus::refused; }));
    item.warnings = recorder.warnings();
    // Masking comes last, when every field is filled, because text added afterwards would keep its
    // numbers in full. All three numbers of the call are covered, including the forwarding one.
    if (host_->mask_numbers()) {
        Masker::of({loaded->call.from_number, loaded->call.to_number, loaded->call.forwarded_from}).detail(d);
    }
    co_return d;
}

}  // namespace vortell::after_call
