#include "app/run.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <string>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "app/paths.h"
#include "core/error.h"
#include "core/log.h"
#include "platform/runtime/runtime.h"

namespace vortell::app {
namespace {

namespace asio = boost::asio;

spdlog::logger& logger() {
    static spdlog::logger& l = log::get("app");
    return l;
}

std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "excepție necunoscută";
    }
}

int startup_failed(const AppError& error) {
    std::fprintf(stderr, "Vortell nu a putut porni: %s\n", error.text().c_str());
    return kStartupFailed;
}

}  // namespace

int run(int /*argc*/, char** /*argv*/) {
    runtime::RuntimeOptions options;
    options.on_uncaught = [](std::exception_ptr e) {
        logger().error("runtime: excepție neprinsă: {}", describe(e));
    };
    runtime::Runtime rt(options);

    // Listening before anything else: a stop request during start-up is kept and honoured once
    // start-up is done, instead of killing the process half-way.
    asio::signal_set signals(rt.context(), SIGINT, SIGTERM);
    std::promise<int> stop_requested;
    signals.async_wait([&](const boost::system::error_code& ec, int signal_number) {
        if (!ec) stop_requested.set_value(signal_number);
    });

    // 1. Folders.
    auto paths = resolve_paths(XdgEnvironment::from_process());
    if (!paths) return startup_failed(paths.error());
    if (auto created = create_folders(*paths); !created) return startup_failed(created.error());

    // 2. Logging: a log file that cannot be opened is reported and standard output goes on.
    (void)create_private_dir(paths->logs_dir);  // a failure shows up in log::init just below
    if (auto logging = log::init(paths->logs_dir, paths->sip_debug_marker()); !logging) {
        logger().warn("jurnal: nu am putut deschide fișierul de jurnal: {}", logging.error().text());
    }
    logger().info("pornire: datele sunt în {}", paths->data_dir.string());
    logger().info("pornire: jurnalele sunt în {}", paths->logs_dir.string());

    // 3. The runtime.
    rt.start();
    logger().info("pornire: gata ({} fire de lucru)", rt.worker_threads());

    // 4. Until asked to stop.
    const int signal_number = stop_requested.get_future().get();
    logger().info("oprire: semnalul {} primit", signal_number);

    // 5. Shutdown, in order: the services (none yet), then the runtime.
    rt.stop();
    rt.join();
    logger().info("oprire: gata");
    log::flush();
    return 0;
}

}  // namespace vortell::app
