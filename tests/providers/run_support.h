// A runtime with a shared provider HTTP client for tests, and helpers that run a coroutine on it
// and collect a reply stream.
#pragma once

#include <future>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "platform/runtime/runtime.h"
#include "providers/http.h"
#include "providers/llm.h"

namespace vortell::testing {

struct ProviderEnvForTests {
    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
    std::optional<providers::http::Client> client;

    ProviderEnvForTests() {
        rt.start();
        client = providers::http::client(rt.executor());
    }

    // Runs `task` on the runtime and waits for it (rethrowing what it threw).
    template <class F>
    void run(F task) {
        std::promise<void> done;
        auto fut = done.get_future();
        boost::asio::co_spawn(rt.executor(), task(), [&done](std::exception_ptr e) {
            if (e) done.set_exception(e);
            else done.set_value();
        });
        fut.get();
    }
};

inline boost::asio::awaitable<std::vector<providers::LlmItem>> collect(providers::LlmStream stream) {
    std::vector<providers::LlmItem> items;
    while (auto item = co_await stream.next()) items.push_back(std::move(*item));
    co_return items;
}

}  // namespace vortell::testing
