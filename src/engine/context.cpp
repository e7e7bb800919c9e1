/*
 * Builds the engine's shared context, starts the voice and chat tests, carries the chat's audio to
 * the window, lists live calls and closes them at shutdown. The constructor fills in absent parts,
 * then ties the call writer and the database to one disk-full notice posted to the executor. Both
 * test starts fill a session spec and go through `start_session`; the chat one gives its transport
 * the call id afterwards. Shutdown cancels `stopping`, asks the listed sessions to stop, and ends
 * the rows of those still registered when the wait runs out.
 */
#include "engine/context.h"

#include "engine/audio/recorder.h"
#include "engine/common/log_impl.h"
#include "engine/reply/reply_loop.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "core/base64.h"
#include "core/path_text.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "db/calls.h"
#include "engine/session/session.h"
#include "models/call_view.h"

namespace vortell::engine {

// Hands out a shared reference taken under the reader lock, so a caller can go on using its search
// after `set` has replaced it. Null while nothing is installed.
std::shared_ptr<KnowledgeSearch> KnowledgeSlot::get() const {
    std::shared_lock lock(mu_);
    return search_;
}

void KnowledgeSlot::set(std::shared_ptr<KnowledgeSearch> search) {
    // Declared outside the locked block so that the replaced search is released after the lock is
    // gone: if this was its last reference, its destructor does not run while readers wait on
    // `mu_`.
    std::shared_ptr<KnowledgeSearch> old;
    {
        std::unique_lock lock(mu_);
        old = std::exchange(search_, std::move(search));
    }
}

namespace {

constexpr i18n::Text kDiskFullTitle{"Discul datelor e plin", "The data disk is full", "Il disco dei dati è pieno",
                                    "El disco de datos está lleno"};
constexpr i18n::Text kDiskFullBody{
    "Nu mai e loc pe discul dosarului de date {}. Apelurile și setările se pot citi, dar nimic nu se poate salva și "
    "apeluri noi nu pot începe până nu faci loc pe el; ce se spune în apelurile în curs se păstrează și se scrie când se "
    "face loc.",
    "There's no room left on the disk of the data folder {}. Your calls and settings can still be read, but nothing can "
    "be saved and new calls can't start until you free some room on it; what is said in calls in progress is kept and "
    "written once there is room.",
    "Non c'è più spazio sul disco della cartella dei dati {}. Chiamate e impostazioni restano leggibili, ma non si può "
    "salvare nulla e non possono iniziare nuove chiamate finché non liberi spazio; quanto detto nelle chiamate in corso "
    "viene conservato e scritto appena c'è spazio.",
    "No queda espacio en el disco de la carpeta de datos {}. Las llamadas y los ajustes se pueden leer, pero no se puede "
    "guardar nada ni pueden empezar llamadas nuevas hasta que liberes espacio en él; lo que se dice en las llamadas en "
    "curso se conserva y se escribe en cuanto haya espacio."};

constexpr i18n::Text kUpgradeRoomBody{
    "Baza de date din dosarul {} trebuie adusă la această versiune, iar pentru asta îi trebuie circa {} MiB pe discul "
    "ei, care are {} MiB liberi. Apelurile și setările se pot citi, dar nimic nu se poate salva și apeluri noi nu pot "
    "începe până nu faci loc pe el.",
    "The database in the data folder {} must be brought up to this version, which needs about {} MiB on its disk, and "
    "the disk has {} MiB free. Your calls and settings can still be read, but nothing can be saved and new calls can't "
    "start until you free some room on it.",
    "Il database nella cartella dei dati {} deve essere aggiornato a questa versione, per cui servono circa {} MiB sul "
    "suo disco, che ne ha {} liberi. Chiamate e impostazioni restano leggibili, ma non si può salvare nulla e non "
    "possono iniziare nuove chiamate finché non liberi spazio.",
    "La base de datos de la carpeta de datos {} debe actualizarse a esta versión, para lo que necesita unos {} MiB en "
    "su disco, que tiene {} MiB libres. Las llamadas y los ajustes se pueden leer, pero no se puede guardar nada ni "
    "pueden empezar llamadas nuevas hasta que liberes espacio en él."};

// What the owner is told of a full disk: while the file waits for its upgrade, the room it needs.
std::string disk_full_body(const db::Db& db, const std::string& folder) {
    // The body is made when the notice is delivered, so it tells the database's state at that
    // moment. A pending upgrade wins over the plain text because it can name the room needed.
    if (const auto room = db.upgrade_room()) {
        return i18n::format(kUpgradeRoomBody, folder, db::mib_for_owner(room->needed, true),
                            db::mib_for_owner(room->free, false));
    }
    return i18n::format(kDiskFullBody, folder);
}

// The owner hears once an hour at most that the disk is full, whether the database saw it first
// (a write refused, a start on a full disk) or the call writer (its writes kept in memory).
constexpr auto kDiskFullNoticeEvery = std::chrono::hours(1);

struct DiskFullNotice {
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> told_at;  // GUARDED_BY(mu)

    // Tests and records the time under one lock, so two handlers running at once cannot both get
    // true. A refusal leaves `told_at` alone: told at minute 0, a call at minute 59 gets false,
    // one at minute 60 gets true and restarts the hour. The steady clock keeps changes of the
    // system time out of it.
    bool due() {
        std::lock_guard lk(mu);
        const auto now = std::chrono::steady_clock::now();
        if (told_at && now - *told_at < kDiskFullNoticeEvery) return false;
        told_at = now;
        return true;
    }
};

// The owner hears that the disk is full; the window, that a call's record caught up. Both are
// handed to the runtime, off the writer's thread and the database's lock. The writer and the
// database may outlive the engine (the application keeps them): they hold the shell weakly.
void tell_through(CallWriter& writer, const std::shared_ptr<db::Db>& database, const std::shared_ptr<EngineHost>& shell,
                  boost::asio::any_io_executor ex) {
    db::Db& db = *database;
    // Copied into the writer's port and the database's callback; the copies share one
    // `DiskFullNotice` through its pointer, which makes the hourly limit hold across both sources.
    // A separate notice for each would give each its own hour.
    auto tell = [ex, weak = std::weak_ptr(shell), weak_db = std::weak_ptr(database),
                 notice = std::make_shared<DiskFullNotice>(), folder = path_text::text(db.folder().native())] {
        boost::asio::post(ex, [weak, weak_db, notice, folder] {
            if (!notice->due()) return;
            auto host = weak.lock();
            auto db = weak_db.lock();
            if (host && db) host->notify(NotifyKind::storage, std::string(kDiskFullTitle.get()), disk_full_body(*db, folder));
        });
    };
    CallWriter::Ports ports;
    ports.full = tell;
    ports.caught_up = [ex, weak = std::weak_ptr(shell)](const std::string& call_id) {
        boost::asio::post(ex, [weak, call_id] {
            if (auto host = weak.lock()) {
                host->emit("data:changed", json::to_value(models::DataChangedEvent{models::DataEntity::calls, call_id}));
            }
        });
    };
    writer.set_ports(std::move(ports));
    // Registered before the check of `disk_full` below, so a disk that fills between the two steps
    // is still reported. If both fire, `due` lets one through.
    db.on_room([tell](bool full) {
        if (full) tell();
    });
    // A start on a full disk: the database read it full before there was anyone to tell.
    if (db.disk_full()) tell();
}

}  // namespace

// Members are initialised in the order the class declares them, so a default may use only members
// declared above it: `writer` is started from the member `db`, as `p.db` has already been moved
// from. `blocking` is a plain pointer copy, so `setup` can still fall back to it, and is null if
// both are.
EngineCtx::EngineCtx(EngineCtxParts p)
    : db(std::move(p.db)),
      secrets(std::move(p.secrets)),
      paths(std::move(p.paths)),
      host(std::move(p.host)),
      providers(std::move(p.providers)),
      sessions(p.sessions ? std::move(p.sessions) : std::make_shared<SessionRegistry>()),
      knowledge_slot(p.knowledge ? std::move(p.knowledge) : std::make_shared<KnowledgeSlot>()),
      monitor(std::move(p.monitor)),
      replies(p.replies ? std::move(p.replies) : reply_loop_runner()),
      executor(std::move(p.executor)),
      blocking(p.blocking),
      setup(p.setup ? p.setup : p.blocking),
      prepare(p.prepare),
      clock(p.clock ? *p.clock : runtime::system_clock()),
      speech_model_wait(p.speech_model_wait),
      frames(std::move(p.frames)),
      writer(p.writer ? std::move(p.writer) : CallWriter::start(db)),
      hooks(std::move(p.hooks)) {
    tell_through(*writer, db, host, executor);
}

// Replaces the database's callback with an empty one, since the database may live longer than this
// context. The writer's ports stay set and reach the shell and the database through weak pointers.
EngineCtx::~EngineCtx() { db->on_room({}); }

// The settings are read on every call, so an environment made after the local endpoint changes
// carries the new one.
providers::ProviderEnv EngineCtx::provider_env() const {
    return providers->env(secrets, host->settings().local_llm_endpoint);
}

void EngineCtx::data_changed(models::DataEntity entity, std::optional<std::string> id) const {
    models::DataChangedEvent event{entity, std::move(id)};
    host->emit("data:changed", json::to_value(event));
}

Result<std::pair<Started, std::string>> start_voice_as(const std::shared_ptr<EngineCtx>& ctx,
                                                       std::optional<std::string> agent_id, models::AgentInput agent,
                                                       std::optional<std::string> caller) {
    std::string token = util::new_uuid();
    // A UUID's text is 36 characters, four of them hyphens, so 32 remain; the short id appended
    // next fills the token up to the 40 characters the header states.
    std::erase(token, '-');
    token += util::short_id();
    SessionSpec spec;
    spec.agent_id = std::move(agent_id);
    spec.agent = std::move(agent);
    spec.from_number = std::move(caller);
    // Copied, not moved: the session needs the token in its spec and the caller gets the same one
    // back below. No transport is set, as the voice socket attaches later.
    spec.token = token;
    spec.voice_in = true;
    spec.voice_out = true;
    spec.source = models::CallSource::test_voice;
    auto started = VT_TRY(start_session(ctx, std::move(spec)));
    return std::pair{std::move(started), std::move(token)};
}

Result<Started> start_chat_as(const std::shared_ptr<EngineCtx>& ctx, std::optional<std::string> agent_id,
                              models::AgentInput agent, bool speak, std::optional<std::string> caller) {
    auto transport = std::make_shared<ChatTransport>(ctx->host);
    SessionSpec spec;
    spec.agent_id = std::move(agent_id);
    spec.agent = std::move(agent);
    spec.from_number = std::move(caller);
    // The spec shares the transport while this function keeps its own reference, needed for
    // `set_call_id` once the start has returned the id.
    spec.transport = transport;
    spec.voice_in = false;
    spec.voice_out = speak;
    spec.source = models::CallSource::test_chat;
    auto started = VT_TRY(start_session(ctx, std::move(spec)));
    transport->set_call_id(started.handle.call_id);
    return started;
}

void ChatTransport::set_call_id(std::string id) {
    std::lock_guard lock(mu_);
    call_id_ = std::move(id);
}

void ChatTransport::send_audio(std::span<const std::int16_t> samples) {
    std::optional<std::string> id;
    {
        // Only the copy is made under the lock; encoding and emitting run without it, so they do
        // not hold up `set_call_id`.
        std::lock_guard lock(mu_);
        id = call_id_;
    }
    if (!id) return;  // audio before the start finished storing the call id
    emit_to(*host_, CallAudioEvent{*id, kSampleRateHz, pcm16_base64(samples)}, /*lossy=*/true);
}

boost::asio::awaitable<Result<void>> ChatTransport::transfer(std::string) { co_return fail(transfer_unavailable()); }

std::string pcm16_base64(std::span<const std::int16_t> samples) {
    std::string bytes;
    bytes.reserve(samples.size() * 2);
    for (std::int16_t s : samples) {
        // Made unsigned so that mask and shift work on the plain bit pattern, low byte first on
        // every platform. The sample -2 becomes 0xFFFE, is stored as FE FF and encodes to "/v8=".
        const auto u = static_cast<std::uint16_t>(s);
        bytes.push_back(static_cast<char>(u & 0xff));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    return base64::encode(bytes);
}

std::vector<ActiveCall> list_active(const EngineCtx& ctx) {
    const models::Settings settings = ctx.host->settings();
    std::vector<ActiveCall> rows;
    for (const SessionHandle& h : ctx.sessions->list()) {
        auto call = ctx.db->with([&](db::Conn& c) { return db::calls::get(c, h.call_id); });
        if (!call) continue;
        const LiveInfo info = h.live->read();
        auto now = [](const std::optional<i18n::Phrase>& line) {
            return line ? std::optional<std::string>(line->str()) : std::nullopt;
        };
        rows.push_back(ActiveCall{models::for_ui(std::move(*call), settings), info.phase, now(info.last_caller_text),
                                  now(info.last_agent_text)});
    }
    // Stable, so calls with the same start time keep the registry's order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ActiveCall& a, const ActiveCall& b) { return a.call.started_at < b.call.started_at; });
    return rows;
}

void on_shutdown(EngineCtx& ctx, std::chrono::steady_clock::duration grace) {
    // Cancelled before the list is taken: `start_session` refuses once this is set, so later
    // starts do not add sessions that would get no `Stop`.
    ctx.stopping.cancel();
    const auto handles = ctx.sessions->list();
    for (const SessionHandle& h : handles) (void)h.send(control::Stop{models::EndReasonKind::app_stopped});
    if (ctx.sessions->wait_empty(grace)) return;
    // Sessions still running (a transport or a provider that does not let go): their rows and
    // recordings are closed here, so no call stays "live"; nothing else of finalisation runs.
    const auto left = ctx.sessions->list();
    logger().warn("motor: {} apeluri nu s-au încheiat la timp la oprire; le închid", left.size());
    // Their recordings get what they hold and their final headers (files without audio go).
    audio::finish_open_recordings();
    const std::int64_t ended_at = util::now_ms();
    for (const SessionHandle& h : left) {
        std::error_code ec;
        // Must follow `finish_open_recordings`, which drops files without audio: a row whose file
        // is gone gets its recording path cleared. With the error code, `exists` does not throw,
        // and a lookup that fails counts as absent.
        if (!std::filesystem::exists(ctx.paths.recordings / (h.call_id + ".wav"), ec)) {
            (void)ctx.writer->set_recording(h.call_id, std::nullopt);
        }
        // Cost and latency are left unset here; `finalize` works them out for sessions that end by
        // themselves.
        db::calls::CallFinish finish;
        finish.status = models::CallStatus::error;
        finish.ended_at = ended_at;
        finish.end_reason = models::CallEndReason::with(models::EndReasonKind::app_stopped, std::nullopt);
        auto done = ctx.writer->finish(h.call_id, finish);
        if (!done) logger().error("motor: nu am putut încheia apelul {}: {}", h.call_id, done.error().message);
        // Removed even when the row could not be stored, so a failed write does not keep the
        // session registered.
        ctx.sessions->remove_by_call(h.call_id);
    }
}

}  // namespace vortell::engine
