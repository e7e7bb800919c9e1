// Shared pieces of the Telnyx and Zadarma tests: a migrated in-memory database with an in-memory
// vault, a runtime with the shared HTTP client, English texts, a SIP state over recording user
// agents, and a few store helpers.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "core/i18n.h"
#include "core/json.h"
#include "db/db.h"
#include "models/phone_number.h"
#include "platform/http/http.h"
#include "platform/runtime/runtime.h"
#include "secrets/memory_backend.h"
#include "secrets/vault.h"
#include "telephony/sip/state.h"
#include "telephony/sip/user_agents.h"

namespace vortell::telephony::carriers_test {

// The value of a result that must succeed; a failure throws its error text (the test fails).
template <class T>
T ok(Result<T> r) {
    if (!r) throw std::runtime_error(r.error().text());
    return std::move(*r);
}
inline void ok(Result<void> r) {
    if (!r) throw std::runtime_error(r.error().text());
}

// English texts for a test's life (the runtime's threads follow the process-wide language).
struct English {
    English() { i18n::set_app_lang(i18n::UiLanguage::en); }
    ~English() { i18n::set_app_lang(i18n::UiLanguage::ro); }
    i18n::ScopedLanguage lang{i18n::UiLanguage::en};
};

struct Store {
    Store();
    db::DbPtr db;
    std::shared_ptr<secrets::MemoryBackend> backend = std::make_shared<secrets::MemoryBackend>();
    secrets::Secrets secrets{backend};

    void set_raw(std::string_view key, const json::Value& value);
    std::optional<json::Value> raw(std::string_view key);
    // The keyed settings whose key starts with `prefix`, as "key=value".
    std::vector<std::string> keys(std::string_view prefix);
    models::PhoneNumber number(const std::string& id);
    std::vector<models::PhoneNumber> numbers();
    void set_fallback(const std::string& id, std::optional<std::string> fallback);
    void set_status(const std::string& id, models::NumberStatus status);
    std::string add_agent(const std::string& name);
    void set_agent(const std::string& number_id, const std::string& agent_id);
};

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

// User agents that only record what they were asked ("restart:{id}", "stop:{id}").
struct RecordingAgents final : sip::UserAgents {
    std::optional<sip::SipRegStatus> runtime_status(std::string_view) const override { return std::nullopt; }
    boost::asio::awaitable<Result<void>> restart(std::string account_id) override;
    boost::asio::awaitable<void> stop(std::string account_id, std::chrono::milliseconds wait) override;
    boost::asio::awaitable<Result<sip::SipTestResult>> test_registration(sip::AccountSpec) override;

    std::vector<std::string> calls();
    std::mutex mu;
    std::vector<std::string> log;
};

std::shared_ptr<sip::SipState> sip_state(std::shared_ptr<RecordingAgents> agents);

}  // namespace vortell::telephony::carriers_test
