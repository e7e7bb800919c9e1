// The command bridge's overhead: one command from `invoke` to its answer, through the runtime.
// `app_info` does no input or output (the dispatcher's own cost: lookup, post, argument reading,
// JSON writing); `agent_get` adds one indexed read of an agent row and its JSON form.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "commands/commands.h"
#include "core/log.h"
#include "secrets/memory_backend.h"

namespace {

using namespace vortell;

struct Core {
    std::filesystem::path root;
    app::AppStatePtr state;
    std::unique_ptr<runtime::Runtime> rt;
    std::unique_ptr<app::Dispatcher> dispatcher;
    std::string agent_id;

    Core() {
        log::set_level("", log::Level::warn);
        std::random_device rd;
        root = std::filesystem::temp_directory_path() / ("vortell-bench-dispatch-" + std::to_string(rd()));
        // One vault in memory whatever the folder's identity; the login item stays inside the
        // scratch folder.
        auto keyring = std::make_shared<secrets::MemoryBackend>();
        app::AppStateOptions options;
        options.autostart.dir = root / "config" / "autostart";
        options.autostart.exec = "/usr/bin/vortell";
        auto opened = app::open_core(
            app::AppPaths(root / "data"), [keyring](const std::string&) { return secrets::Secrets(keyring); }, options);
        if (!opened) {
            std::fprintf(stderr, "bench_dispatch: the core did not open: %s\n", opened.error().message.c_str());
            std::abort();
        }
        state = *opened;
        rt = std::make_unique<runtime::Runtime>();
        rt->start();
        dispatcher = std::make_unique<app::Dispatcher>(state, *rt);
        if (!commands::register_all(*dispatcher)) std::abort();
        auto r = call("agent_create_from_template", {{"template", "receptionist"}});
        agent_id = r.result["id"].get<std::string>();
    }
    ~Core() {
        rt->stop();
        rt->join();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    bridge::CommandReply call(const std::string& name, json::Value args) {
        std::promise<bridge::CommandReply> done;
        auto f = done.get_future();
        dispatcher->invoke(name, std::move(args), [&done](bridge::CommandReply r) { done.set_value(std::move(r)); });
        return f.get();
    }
};

Core& core() {
    static Core c;
    return c;
}

void BM_dispatch_app_info(benchmark::State& st) {
    auto& c = core();
    for (auto _ : st) benchmark::DoNotOptimize(c.call("app_info", json::Value::object()));
}
BENCHMARK(BM_dispatch_app_info)->UseRealTime();

void BM_dispatch_agent_get(benchmark::State& st) {
    auto& c = core();
    const json::Value args = {{"id", c.agent_id}};
    for (auto _ : st) benchmark::DoNotOptimize(c.call("agent_get", args));
}
BENCHMARK(BM_dispatch_agent_get)->UseRealTime();

void BM_dispatch_unknown(benchmark::State& st) {
    auto& c = core();
    for (auto _ : st) benchmark::DoNotOptimize(c.call("agent_gets", json::Value::object()));
}
BENCHMARK(BM_dispatch_unknown)->UseRealTime();

}  // namespace
