// Shared pieces of the Twilio tests: a migrated in-memory database with an in-memory vault, a
// runtime with the shared HTTP client, Twilio's own signature functions run with node, and a fake
// call engine that records what the webhooks and the media stream tell it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "core/i18n.h"
#include "core/json.h"
#include "db/db.h"
#include "models/settings.h"
#include "platform/http/http.h"
#include "platform/runtime/runtime.h"
#include "secrets/memory_backend.h"
#include "secrets/vault.h"
#include "telephony/twilio/sessions.h"
#include "telephony/twilio/signature.h"
#include "telephony/twilio/transport.h"
#include "wait.h"

namespace vortell::telephony::twilio::test {

// The public address the tests' application answers on, and the Twilio number they call.
constexpr std::string_view kBase = "https://pub.example";
constexpr std::string_view kLine = "+40700000101";

inline constexpr std::string_view kSid = "AC0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kToken = "s3cr3t-auth-token";
inline constexpr std::string_view kCallSid = "CA00000000000000000000000000000001";

// English texts for a test's life. Texts made on the runtime's threads follow the process-wide
// language, not a thread's.
struct English {
    English() { i18n::set_app_lang(i18n::UiLanguage::en); }
    ~English() { i18n::set_app_lang(i18n::UiLanguage::ro); }
    i18n::ScopedLanguage lang{i18n::UiLanguage::en};
};

// A migrated in-memory database and an in-memory vault.
struct Store {
    Store();
    db::DbPtr db;
    std::shared_ptr<secrets::MemoryBackend> backend = std::make_shared<secrets::MemoryBackend>();
    secrets::Secrets secrets{backend};

    // Stores the Twilio account (SID and auth token).
    void connect(std::string_view sid = kSid, std::string_view token = kToken);
    // A stored Twilio number; its id.
    std::string add_number(const std::string& sid, const std::string& e164, std::optional<std::string> agent = {},
                           std::optional<std::string> fallback = {});
    void add_agent(const std::string& id, const std::string& name, bool paused = false,
                   std::optional<std::string> transfer_number = {});
    void set_raw(std::string_view key, const json::Value& value);
};

// A runtime with the shared HTTP client.
struct Net {
    Net();
    ~Net();
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
    std::optional<platform::http::Client> http;

    template <class F>
    auto run(F make) {
        using A = decltype(make());
        using T = typename A::value_type;
        std::promise<T> done;
        auto fut = done.get_future();
        boost::asio::co_spawn(rt.executor(), make(), [&done](std::exception_ptr e, auto... v) {
            if (e) done.set_exception(e);
            else if constexpr (sizeof...(v) == 0) done.set_value();
            else done.set_value(std::move(v)...);
        });
        return fut.get();
    }
};

// Twilio's own functions, through node (tests/peers/twilio-oracle). Params as an object; names
// sent several times have an array of values.
struct Oracle {
    static bool available();
    // Runs a batch of cases; the answers in order.
    static json::Value run(const json::Value& cases);
    static json::Value params_object(const Params& params);
    static std::string sign(std::string_view token, std::string_view url, const Params& params);
};

// ---- a fake engine -------------------------------------------------------------------------------

// Everything a fake session was told, in order ("audio:{n samples}", "playback_done",
// "dtmf:5", "caller_hangup", "stop:connection_lost", "attach").
struct FakeSessionLog {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::vector<std::int16_t> audio;  // every caller sample, in order
    std::shared_ptr<TwilioTransport> transport;
    bool ended = false;  // the session no longer takes messages

    void push(std::string event);
    std::vector<std::string> snapshot();
    // Waits (at most `limit_ms`) until an event equal to `event` was told; true when it was.
    bool wait_for(const std::string& event, int limit_ms = static_cast<int>(vortell::test::kEventually.count() * 1000));
    std::size_t audio_samples();
};

struct FakeSessions final : CallSessions {
    struct Live {
        std::string call_id;
        std::optional<std::string> token;
        models::CallSource source = models::CallSource::twilio;
        std::shared_ptr<FakeSessionLog> log = std::make_shared<FakeSessionLog>();
    };

    Result<std::string> start(Start start) override;
    std::unique_ptr<StreamSession> take_by_token(std::string_view token) override;
    std::unique_ptr<StreamSession> by_call(std::string_view call_id) override;

    // Adds a live session directly (media-stream tests without a webhook).
    std::shared_ptr<FakeSessionLog> add(const std::string& call_id, const std::string& token,
                                        models::CallSource source = models::CallSource::twilio);

    std::mutex mu;
    std::vector<Start> starts;
    std::vector<std::string> start_threads;  // the name of the thread each start ran on
    std::vector<Live> live;
    std::optional<AppError> refuse;  // set: every start fails with it
    int next_id = 1;
};

}  // namespace vortell::telephony::twilio::test
