/*
 * Gives the Twilio tests their surroundings: an in-memory database with secrets, an HTTP client on
 * its own runtime, a node process that signs and validates with Twilio's package, and a fake
 * engine. Signature questions travel to node as one line of JSON each and are answered in turn.
 * The fake engine hands out small session objects that write into a log shared by each call, so a
 * test can read what happened after the session object is gone. One mutex guards the list of calls
 * and another guards each log.
 */
#include "telephony/twilio/twilio_support.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/agents.h"
#include "db/numbers.h"
#include "db/settings.h"
#include "engine/audio/audio_support.h"
#include "secrets/accounts.h"
#include "telephony/twilio/rest.h"
#include "source_tree.h"

namespace vortell::telephony::twilio::test {

// The database exists only in memory, so each Store begins empty. The connection is initialised
// before Db takes ownership of it, and a failure in either step ends in value().
Store::Store() {
    auto conn = db::Conn::open(":memory:");
    auto ready = db::init_connection(std::move(conn).value());
    db = db::Db::adopt(std::move(ready).value());
}

void Store::connect(std::string_view sid, std::string_view token) {
    set_raw(kAccountSidKey, json::Value(std::string(sid)));
    (void)secrets.set(secrets::kTwilioAuthToken, token);
}

std::string Store::add_number(const std::string& sid, const std::string& e164, std::optional<std::string> agent,
                              std::optional<std::string> fallback) {
    auto n = db->with([&](db::Conn& c) { return db::numbers::insert(c, sid, e164, "Office"); }).value();
    // Both columns are written in one statement, so an argument that was not given is passed as an
    // empty optional beside the one that was. With neither given, the row stays as inserted.
    if (agent || fallback) {
        (void)db->with([&](db::Conn& c) {
            return c.execute("UPDATE numbers SET agent_id = ?2, fallback_number = ?3 WHERE id = ?1", n.id,
                             agent, fallback);
        });
    }
    // This is the id of the row, not the Twilio sid passed in; later lookups need this one.
    return n.id;
}

void Store::add_agent(const std::string& id, const std::string& name, bool paused,
                      std::optional<std::string> transfer_number) {
    models::AgentInput in;
    in.name = name;
    in.status = paused ? models::AgentStatus::paused : models::AgentStatus::active;
    // A transfer number also switches transfers on, so a test need not set the two apart.
    if (transfer_number) {
        in.advanced.transfer_enabled = true;
        in.advanced.transfer_number = transfer_number;
    }
    auto r = db->with([&](db::Conn& c) { return db::agents::insert(c, id, in); });
    if (!r) throw std::runtime_error(r.error().text());
}

void Store::set_raw(std::string_view key, const json::Value& value) {
    // Values are stored as JSON text, so the string abc is saved with its quotes, as "abc".
    auto r = db->with([&](db::Conn& c) { return db::settings::set_raw_text(c, key, value.dump()); });
    if (!r) throw std::runtime_error(r.error().text());
}

// The runtime is started first, because the client is created on its executor.
Net::Net() {
    rt.start();
    http = platform::http::Client::create(rt.executor());
}

Net::~Net() {
    // The client goes first, while the runtime it works on is still running; only then is the
    // runtime stopped and its end awaited.
    http.reset();
    rt.stop();
    rt.join();
}

// ---- the oracle ---------------------------------------------------------------------------------

bool Oracle::available() {
    // Both halves are needed: the installed npm package and a node program to run it.
    return std::filesystem::exists(std::filesystem::path(VORTELL_TWILIO_ORACLE) / "node_modules" / "twilio") &&
           engine::audio::test::have("node");
}

namespace {

// One node process for the whole test program, spoken to line by line.
class OracleProcess {
public:
    OracleProcess() {
        int to_child[2], from_child[2];
        // All four ends close on exec, and the copies that dup2 makes do not inherit this, so node
        // keeps only its input and output. Were the writing end left open in node, it would never
        // see the end of its own input.
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
            throw std::runtime_error("the signature oracle: no pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            const std::string script = std::string(VORTELL_TWILIO_ORACLE) + "/oracle.js";
            ::execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        in_ = to_child[1];
        out_ = ::fdopen(from_child[0], "r");
    }
    // Closing the input comes first: it is the signal for node to finish. Waiting before that
    // could block for good, and without the wait the ended process would remain as a zombie.
    ~OracleProcess() {
        ::close(in_);
        if (out_) std::fclose(out_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    json::Value ask(const json::Value& c) {
        // The lock covers the question and its answer. Answers carry no number, so two threads
        // taking turns in between could receive each other's.
        std::lock_guard lock(mu_);
        // dump() without indentation gives a single line and escapes line breaks inside strings,
        // so the newline added here is the only one and marks the end of the question.
        const std::string line = c.dump() + "\n";
        if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("the signature oracle went away");
        char* answer = nullptr;
        std::size_t cap = 0;
        const ssize_t n = ::getline(&answer, &cap, out_);
        // End of file and a read error both give n below 1 and so an empty text, which is reported
        // as a failed oracle. The buffer from getline is freed before anything can throw on that.
        std::string text = n > 0 ? std::string(answer, static_cast<std::size_t>(n)) : std::string();
        std::free(answer);
        if (text.empty()) throw std::runtime_error("the signature oracle failed");
        return json::Value::parse(text);
    }

private:
    std::mutex mu_;
    pid_t pid_ = -1;
    int in_ = -1;
    FILE* out_ = nullptr;
};

OracleProcess& oracle() {
    // Node starts with the first question and not before, so tests without signatures do not need
    // it. The process ends when the program's static objects are destroyed.
    static OracleProcess process;
    return process;
}

}  // namespace

json::Value Oracle::run(const json::Value& cases) {
    json::Value answers = json::Value::array();
    for (const auto& c : cases) answers.push_back(oracle().ask(c));
    return answers;
}

// A repeated name becomes a list: A=1, A=2, B=3 gives {"A":["1","2"],"B":"3"}. The second A turns
// the stored string into a list of one before adding to it, and a third would simply be appended.
json::Value Oracle::params_object(const Params& params) {
    json::Value object = json::Value::object();
    for (const auto& [name, value] : params) {
        if (!object.contains(name)) {
            object[name] = value;
        } else {
            if (!object[name].is_array()) object[name] = json::Value::array({object[name]});
            object[name].push_back(value);
        }
    }
    return object;
}

std::string Oracle::sign(std::string_view token, std::string_view url, const Params& params) {
    json::Value c = {{"op", "sign"}, {"token", token}, {"url", url}, {"params", params_object(params)}};
    return run(json::Value::array({c}))[0].get<std::string>();
}

// ---- the fake engine ----------------------------------------------------------------------------

void FakeSessionLog::push(std::string event) {
    {
        std::lock_guard lock(mu);
        events.push_back(std::move(event));
    }
    // The lock is released before the waiters are woken, so they can take it at once.
    cv.notify_all();
}

std::vector<std::string> FakeSessionLog::snapshot() {
    std::lock_guard lock(mu);
    return events;
}

// The condition is checked before the first wait, so an event logged earlier is found immediately.
// False means it had not appeared when the limit ran out.
bool FakeSessionLog::wait_for(const std::string& event, int limit_ms) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(limit_ms),
                       [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
}

std::size_t FakeSessionLog::audio_samples() {
    std::lock_guard lock(mu);
    return audio.size();
}

namespace {

// A handle on one call without any state of its own that changes: several handles may exist for a
// call, and all of them write to the same log. Once the log is marked ended, every method that
// reports something returns false and records nothing.
class FakeSession final : public StreamSession {
public:
    FakeSession(std::string call_id, models::CallSource source, std::shared_ptr<FakeSessionLog> log)
        : call_id_(std::move(call_id)), source_(source), log_(std::move(log)) {}

    std::string call_id() const override { return call_id_; }
    models::CallSource source() const override { return source_; }
    bool attach(std::shared_ptr<TwilioTransport> transport) override {
        if (is_ended()) return false;
        {
            std::lock_guard lock(log_->mu);
            log_->transport = std::move(transport);
        }
        log_->push("attach");
        return true;
    }
    bool caller_audio(std::span<const std::int16_t> samples) override {
        if (is_ended()) return false;
        {
            std::lock_guard lock(log_->mu);
            log_->audio.insert(log_->audio.end(), samples.begin(), samples.end());
        }
        // Audio adds no event, so wait_for() cannot name it. Waiters are woken all the same, for
        // conditions that look at the samples.
        log_->cv.notify_all();
        return true;
    }
    bool playback_done() override { return tell("playback_done"); }
    bool dtmf(std::string keys) override { return tell("dtmf:" + keys); }
    // A hangup or a stop is just noted. It does not mark the call as ended, so later events are
    // still accepted.
    bool caller_hangup() override { return tell("caller_hangup"); }
    bool stop(models::EndReasonKind reason) override {
        return tell("stop:" + std::string(json::enum_to_str(reason)));
    }

private:
    // The lock is given back on return, as push() takes the same mutex and locking it twice on one
    // thread is not allowed.
    bool is_ended() {
        std::lock_guard lock(log_->mu);
        return log_->ended;
    }
    bool tell(std::string event) {
        if (is_ended()) return false;
        log_->push(std::move(event));
        return true;
    }

    std::string call_id_;
    models::CallSource source_;
    std::shared_ptr<FakeSessionLog> log_;
};

}  // namespace

Result<std::string> FakeSessions::start(Start start) {
    std::lock_guard lock(mu);
    // Recorded before the refusal is considered, so a refused start shows up as well, together
    // with the name of the thread it came from.
    starts.push_back(start);
    // Sixteen bytes hold the longest thread name Linux allows, 15 characters and the closing zero.
    char name[16] = {};
    (void)::pthread_getname_np(::pthread_self(), name, sizeof name);
    start_threads.emplace_back(name);
    if (refuse) return fail(*refuse);
    Live l;
    l.call_id = "call" + std::to_string(next_id++);
    l.token = start.token;
    live.push_back(l);
    return l.call_id;
}

std::unique_ptr<StreamSession> FakeSessions::take_by_token(std::string_view token) {
    std::lock_guard lock(mu);
    for (auto& l : live) {
        if (l.token && *l.token == token) {
            // A token works once: it is cleared on the first match, so a second attempt finds
            // nothing. The call itself stays in the list and by_call() still reaches it.
            l.token.reset();
            return std::make_unique<FakeSession>(l.call_id, l.source, l.log);
        }
    }
    return nullptr;
}

std::unique_ptr<StreamSession> FakeSessions::by_call(std::string_view call_id) {
    std::lock_guard lock(mu);
    for (auto& l : live)
        if (l.call_id == call_id) return std::make_unique<FakeSession>(l.call_id, l.source, l.log);
    return nullptr;
}

// Puts a call in place without going through start(), so nothing is added to starts. The log
// returned is the one that later sessions of this call write to.
std::shared_ptr<FakeSessionLog> FakeSessions::add(const std::string& call_id, const std::string& token,
                                                  models::CallSource source) {
    std::lock_guard lock(mu);
    Live l;
    l.call_id = call_id;
    l.token = token;
    l.source = source;
    live.push_back(l);
    return l.log;
}

}  // namespace vortell::telephony::twilio::test
