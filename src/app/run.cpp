#include "app/run.h"

#include "app/engine_host.h"
#include "app/instance.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include "app/desktop.h"
#include "app/dispatcher.h"
#include "app/heap.h"
#include "app/log_impl.h"
#include "app/paths.h"
#include "core/part_journal.h"
#include "app/retention_task.h"
#include "app/setup.h"
#include "app/stop.h"
#include "app/state.h"
#include "core/error.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/test_bases.h"
#include "platform/keyring/keyring.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace vortell::app {
namespace {

namespace asio = boost::asio;
namespace shell = platform::shell;

int startup_failed(const AppError& error) {
    std::fprintf(stderr, "Vortell nu a putut porni: %s\n", error.text().c_str());
    log::flush();
    return kStartupFailed;
}

// Live work gets this long to finish once shutdown begins.
constexpr auto kDrainTime = std::chrono::seconds(3);
// Commands still running after that, and still running once the services have stopped, are
// waited for this much longer before the process ends without them.
constexpr auto kAbandonWait = std::chrono::seconds(1);

// The bridge every front end talks to: it forwards to the dispatcher once start-up has built it,
// keeps the names of the commands in flight and, once shutdown begins, refuses new ones so the
// running ones can finish within a bounded time.
class GateBridge final : public bridge::CommandBridge {
public:
    void attach(bridge::CommandBridge* target) {
        std::lock_guard lock(mu_);
        target_ = target;
    }

    void invoke(std::string cmd, json::Value args, bridge::ReplyFn reply) override {
        bridge::CommandBridge* target = nullptr;
        {
            std::lock_guard lock(mu_);
            if (closed_ || target_ == nullptr) {
                target = nullptr;
            } else {
                target = target_;
                ++running_[cmd];
            }
        }
        if (target == nullptr) {
            reply(bridge::CommandReply::refused("the application is not accepting commands now"));
            return;
        }
        std::string name = cmd;
        auto done = [this, name = std::move(name), reply = std::move(reply)](bridge::CommandReply r) {
            reply(std::move(r));
            std::lock_guard lock(mu_);
            if (auto it = running_.find(name); it != running_.end() && --it->second == 0) running_.erase(it);
            if (running_.empty()) idle_.notify_all();
        };
        target->invoke(std::move(cmd), std::move(args), std::move(done));
    }

    // Refuses new commands and waits at most `limit` for the running ones; returns how many
    // were still running.
    int close_and_drain(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        closed_ = true;
        idle_.wait_for(lock, limit, [this] { return running_.empty(); });
        return count_locked();
    }

    int running() const {
        std::lock_guard lock(mu_);
        return count_locked();
    }

    // The commands still running, by name: "transfer_peek ×2, call_export_csv".
    std::string running_names() const {
        std::lock_guard lock(mu_);
        std::string out;
        for (const auto& [name, n] : running_) {
            if (!out.empty()) out += ", ";
            out += n > 1 ? fmt::format("{} ×{}", name, n) : name;
        }
        return out;
    }

private:
    int count_locked() const {
        int n = 0;
        for (const auto& [name, count] : running_) n += count;
        return n;
    }

    mutable std::mutex mu_;
    std::condition_variable idle_;
    bridge::CommandBridge* target_ = nullptr;  // GUARDED_BY(mu_)
    bool closed_ = false;                      // GUARDED_BY(mu_)
    std::map<std::string, int> running_;       // GUARDED_BY(mu_): commands in flight, by name
};

// Joins the runtime's threads and its blocking work on a thread of its own, waiting for that
// until `deadline`: false when some of it still runs then (a command stuck in a call that never
// returns). The joining thread is then left to the process's end, which follows at once: the
// runtime must not be destroyed after a false.
bool joined_by(runtime::Runtime& rt, std::chrono::steady_clock::time_point deadline) {
    auto done = std::make_shared<std::promise<void>>();
    auto joined = done->get_future();
    std::thread joiner([&rt, done] {
        rt.join();
        done->set_value();
    });
    if (joined.wait_until(deadline) == std::future_status::ready) {
        joiner.join();
        return true;
    }
    joiner.detach();
    return false;
}

// Replaces this process with `program`, given this process's arguments without "--autostart" (a
// restart after an update shows the window). Returns only when that fails.
int exec_restart(const std::filesystem::path& program, int argc, char** argv) {
    std::vector<std::string> args{program.string()};
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--autostart") args.emplace_back(argv[i]);
    }
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    // The database, the log files and the sockets this process still holds must not be inherited
    // by the new version; standard input, output and error are.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // The new program inherits the calling thread's signal mask: whichever thread ends the stop
    // (the main one, or the stop's deadline), the new version must see SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execv(program.c_str(), raw.data());
    std::fprintf(stderr, "Vortell nu a putut reporni în %s: %s\n", program.c_str(), std::strerror(errno));
    return 1;
}

// Removes the update-restart marker; true when there was one.
bool take_restart_marker(const AppPaths& paths) {
    std::error_code ec;
    return std::filesystem::remove(paths.update_restart_marker(), ec) && !ec;
}

// A later start's window request waits this long for the main thread to present the window and
// for the desktop to activate it (`shell::kActivationWait` of it).
constexpr auto kPresentWait = std::chrono::seconds(5);
static_assert(kPresentWait > shell::kActivationWait * 2);
// A command-line run that holds the data folder's lock is waited for this long.
constexpr auto kCommandLineWait = std::chrono::seconds(30);

// Another application runs on this data folder: its window comes to the front, or this start
// says why it ends. Nothing of the folder is touched.
int second_start(const AppPaths& paths, const OtherInstance& other, bool autostart, bool test_mode) {
    // Before the display is opened: GTK takes the launcher's startup id out of the environment.
    const auto token = activation_token_from_environment();
    auto answer = ask_to_show(paths.data_dir, token.value_or(""), std::chrono::seconds(10));
    const i18n::UiLanguage lang = answer ? answer->lang : environment_language();
    if (answer && answer->outcome == ShowOutcome::presented) {
        // The running application's window ended the launcher's startup notification. Whether the
        // desktop then gave it the focus is its own choice: the words say which it was.
        const std::string text = presented_text(*answer);
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        // Started from a menu, nothing came forward and no terminal shows these words: a message
        // window says how to reach the window (the login item stays quiet).
        if (answer->active == false && !autostart && !test_mode && shell::display_available()) {
            shell::show_message("Vortell", text);
        }
        return 0;
    }
    const std::string text = answer && answer->outcome == ShowOutcome::no_window
                                 ? no_window_text(lang, paths.data_dir, other.pid)
                                 : already_running_text(lang, paths.data_dir, other.pid);
    std::fprintf(stderr, "%s\n", text.c_str());
    const bool display = shell::display_available();
    // No window follows this start: the launcher's busy cursor must not wait for one.
    if (token && display) shell::complete_startup_notification(*token);
    // Started from a menu there is no terminal to read this in; the login item stays quiet.
    if (!autostart && !test_mode && display) shell::show_message("Vortell", text);
    return kAlreadyRunning;
}

// The local server task: binds and serves (a failure is in its status, not an error here).
asio::awaitable<void> run_local_server(const RunHooks* hooks, AppStatePtr state, std::vector<std::string> origins) {
    hooks->start_local_server(*state, std::move(origins));
    co_return;
}

// The seven background tasks, in their order. Each subsystem replaces its placeholder as it is
// built; a failure in one is logged and the others go on.
void start_background_tasks(runtime::Runtime& rt, const RunHooks& hooks, const AppStatePtr& state,
                            const std::vector<std::string>& page_origins, DetectorPreload& detector) {
    asio::co_spawn(
        rt.executor(),
        [](const RunHooks* h, AppStatePtr s) -> asio::awaitable<void> {
            if (h->start_chatgpt_notifier) h->start_chatgpt_notifier(*s);
            co_return;
        }(&hooks, state),
        [](std::exception_ptr e) {
            if (e) logger().error("pornire: {} a eșuat: {}", "motorul de apeluri", exception_text(e));
        });
    detector.start();
    static constexpr std::string_view kTasks[] = {
        "serverul local", "telefonia", "modelele locale",
        "baza de cunoștințe", "evenimentele serverelor de unelte", "bucla de sănătate",
    };
    for (auto name : kTasks) {
        auto on_exit = [name](std::exception_ptr e) {
            if (e) logger().error("pornire: {} a eșuat: {}", name, exception_text(e));
        };
        if (name == "serverul local" && hooks.start_local_server) {
            asio::co_spawn(rt.executor(), run_local_server(&hooks, state, page_origins), on_exit);
            continue;
        }
        if (name == "telefonia" && hooks.start_telephony) {
            asio::co_spawn(rt.executor(), hooks.start_telephony(*state), on_exit);
            continue;
        }
        if (name == "modelele locale" && hooks.start_local_models) {
            asio::co_spawn(rt.executor(), hooks.start_local_models(*state), on_exit);
            continue;
        }
        if (name == "baza de cunoștințe" && hooks.start_knowledge) {
            asio::co_spawn(rt.executor(), hooks.start_knowledge(*state), on_exit);
            continue;
        }
        if (name == "evenimentele serverelor de unelte" && hooks.start_tool_servers) {
            asio::co_spawn(rt.executor(), hooks.start_tool_servers(*state), on_exit);
            continue;
        }
        if (name == "bucla de sănătate" && hooks.start_health) {
            asio::co_spawn(rt.executor(), hooks.start_health(*state), on_exit);
            continue;
        }
        asio::co_spawn(
            rt.executor(),
            [name]() -> asio::awaitable<void> {
                logger().info("pornire: {}: subsistemul nu este încă disponibil", name);
                co_return;
            },
            on_exit);
    }
}

// "scheme://host:port" of the test transport's page address.
std::string page_origin(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    return url.substr(0, url.find('/', scheme + 3));
}

}  // namespace

int run(int argc, char** argv, const RunHooks& hooks) {
    const char* test_bridge_env = std::getenv("VORTELL_TEST_BRIDGE");
    const bool test_mode = test_bridge_env != nullptr && std::string_view(test_bridge_env) == "1";
    test_pause_at("start", test_mode);
    tune_heap();  // before the runtime's threads
    bool autostart = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--autostart") autostart = true;
    }

    runtime::RuntimeOptions options;
    options.on_uncaught = [](std::exception_ptr e) {
        logger().error("runtime: excepție neprinsă: {}", exception_text(e));
    };
    runtime::Runtime rt(options);
    DetectorPreload detector;

    // 1. Folders, the data folder's lock, logging.
    auto paths = resolve_paths(XdgEnvironment::from_process());
    if (!paths) return startup_failed(paths.error());
    if (auto created = create_folders(*paths); !created) return startup_failed(created.error());
    // One application per data folder, before anything writes into it (the log, the database).
    auto claimed = InstanceLock::try_acquire(paths->data_dir, InstanceRole::app);
    if (claimed && std::holds_alternative<OtherInstance>(*claimed) &&
        std::get<OtherInstance>(*claimed).role == InstanceRole::invoke) {
        const StopEndsAtOnce nothing_to_stop_yet;
        claimed = InstanceLock::acquire(paths->data_dir, InstanceRole::app, kCommandLineWait);
    }
    if (!claimed) return startup_failed(claimed.error());
    if (const auto* other = std::get_if<OtherInstance>(&*claimed)) {
        const StopEndsAtOnce nothing_to_stop;
        return second_start(*paths, *other, autostart, test_mode);
    }
    const InstanceLock instance_lock = std::move(std::get<InstanceLock>(*claimed));
    // Bound now, so a start arriving meanwhile waits for the answer instead of finding nobody.
    auto instance_server = InstanceServer::listen(paths->data_dir);
    (void)create_private_dir(paths->logs_dir);  // a failure shows up in log::init just below
    if (auto logging = log::init(paths->logs_dir, paths->sip_debug_marker()); !logging) {
        logger().warn("jurnal: nu am putut deschide fișierul de jurnal: {}", logging.error().text());
    }
    log::set_level("gtk", log::Level::warn);
    logger().info("pornire: datele sunt în {}", paths->data_dir.string());
    logger().info("pornire: jurnalele sunt în {}", paths->logs_dir.string());
    if (!instance_server) {
        logger().warn("pornire: alte porniri pe acest dosar de date nu vor putea cere fereastra: {}",
                      instance_server.error().text());
    }
    // A backup or a call list a killed run was writing leaves a part in the user's folder: gone
    // now, before any new one is begun.
    if (const auto removed = part_journal::start(paths->begun_parts_list()); removed > 0) {
        logger().info("pornire: am șters {} fișiere începute și neterminate", removed);
    }
    // Fake services of the browser and call tests; only in the test mode, only on this machine.
    (void)test_bases::load_from_environment();
    test_pause_at("log", test_mode);

    // 2. The window, if a display exists.
    GateBridge gate;
    std::unique_ptr<bridge::CommandBridge> headless;
    std::unique_ptr<shell::Desktop> desktop;
    AppStatePtr state_for_hooks;
    // In the test mode the file dialogs answer what a browser test queued through the transport.
    auto test_dialog_answers = test_mode ? std::make_shared<shell::DialogAnswers>() : nullptr;
    if (shell::display_available()) {
        shell::ShellOptions shell_options;
        shell_options.recordings_dir = paths->recordings_dir;
        if (auto dir = engine::audio::program_dir()) shell_options.icon_dir = *dir / "resources" / "icons";
        shell_options.test_dialog_answers = test_dialog_answers;
        shell_options.test_window_control = test_mode;
        if (const char* shot = std::getenv("VORTELL_TEST_SCREENSHOT"); shot != nullptr && *shot != '\0') {
            shell_options.test_screenshot = shot;
        }
        shell::ShellHooks shell_hooks;
        shell_hooks.keep_in_tray = [&state_for_hooks] {
            return state_for_hooks ? state_for_hooks->settings().keep_in_tray : false;
        };
        shell_hooks.ui_language = [] { return static_cast<int>(i18n::current()); };
        desktop = std::make_unique<shell::Desktop>(std::move(shell_options), gate, std::move(shell_hooks));
    } else {
        logger().warn("pornire: niciun ecran disponibil; nicio fereastră nu poate fi afișată, serviciile rulează");
    }

    // The updater's restart names the program to run once this process has stopped.
    std::mutex restart_mu;
    std::optional<std::filesystem::path> restart_into;  // GUARDED_BY(restart_mu)
    // Ends the process now, into the new version when a restart was asked for.
    auto end_now = [&](int exit_status) {
        std::optional<std::filesystem::path> restart;
        {
            std::lock_guard lock(restart_mu);
            restart = restart_into;
        }
        log::flush();
        if (restart) exit_status = exec_restart(*restart, argc, argv);
        end_process_now(exit_status);
    };
    // What shutdown is doing, for the line the deadline leaves when it cuts it short.
    std::atomic<const char*> stop_step{"comenzile în curs"};
    // Armed by every stop request: whatever still runs at its limit, the process ends there.
    StopDeadline stop_deadline([&] {
        const int left = gate.running();
        logger().error("oprire: oprirea nu s-a încheiat în {} s (pasul: {}); ies fără să aștept {}", kStopLimit.count(),
                       stop_step.load(),
                       left > 0 ? fmt::format("{} comenzi încă în curs: {}", left, gate.running_names())
                                : std::string("ce mai rulează"));
        end_now(0);
    });

    // Stop requests are kept from here on and honoured once start-up is done. A stop signal
    // caught since `main` began (app/stop.h) is seen at the runtime's first turn.
    std::promise<int> stop_requested;
    std::atomic<bool> stop_seen{false};
    asio::posix::stream_descriptor stop_signals(rt.context());
    if (const int fd = stop_signal_fd() < 0 ? -1 : ::dup(stop_signal_fd()); fd >= 0) {
        stop_signals.assign(fd);
        stop_signals.async_wait(asio::posix::descriptor_base::wait_read, [&](const boost::system::error_code& ec) {
            if (ec || stop_seen.exchange(true)) return;
            const int signal_number = first_stop_signal();
            logger().info("oprire: semnalul {} primit", signal_number);
            stop_deadline.arm();
            // Remembered by the window when its loop has not started yet: it then never starts.
            if (desktop) desktop->quit(0);
            stop_requested.set_value(signal_number);
        });
    } else {
        // Not caught without being watched: a stop signal then ends the process as by default.
        release_stop_signals();
        logger().warn("oprire: semnalele de oprire nu pot fi urmărite; SIGTERM încheie procesul pe loc");
    }
    test_pause_at("runtime", test_mode);
    rt.start();

    // 3. Database, vault, state, UI language.
    AppStateOptions state_options;
    state_options.autostart = AutostartConfig::from_process(paths->install_dir());
    auto opened = open_core(
        *paths, [](const std::string& folder) { return platform::keyring::open_vault({.folder = folder}); },
        std::move(state_options));
    if (!opened) return startup_failed(opened.error());
    AppStatePtr state = *opened;
    state_for_hooks = state;

    Dispatcher dispatcher(state, rt);
    if (hooks.register_commands) {
        if (auto registered = hooks.register_commands(dispatcher); !registered) return startup_failed(registered.error());
    }
    DesktopHost host(state, desktop.get(), rt.blocking_pool().get_executor());
    state->hooks.open_url = [d = desktop.get()](const std::string& url) -> Result<void> {
        if (!d) return fail(AppError::shell("no window to open the browser from"));
        return d->open_url(url);
    };
    state->hooks.notify_error = [&host](const std::string& title, const std::string& body) {
        (void)host.notify_later(NotifyKind::error, title, body);
    };
    // The updater's restart: quit as usual, then run the new version's launcher in this process
    // (after shutdown, so the data folder's lock, the ports and the database are free).
    state->hooks.restart = [&](const std::filesystem::path& program) -> Result<void> {
        if (::access(program.c_str(), X_OK) != 0)
            return fail(AppError::io(program.string() + ": " + std::strerror(errno)));
        {
            std::lock_guard lock(restart_mu);
            restart_into = program;
        }
        logger().info("oprire: repornesc în {}", program.string());
        stop_deadline.arm();
        if (desktop) {
            desktop->quit(0);
        } else if (!stop_seen.exchange(true)) {
            stop_requested.set_value(0);
        }
        return {};
    };
    if (hooks.install_telephony) hooks.install_telephony(*state, rt);
    // The owner's test goes through the notices' one queue like every other notice, and waits
    // for the notification server's answer (25 s when it hangs) holding no thread: pressed again
    // and again, it holds one blocking-pool thread at most.
    Command notification_test_command;
    notification_test_command.async = [&host](CommandContext&, json::Value) -> boost::asio::awaitable<bridge::CommandReply> {
        static constexpr i18n::Text kBody{
            "Notificările funcționează. Așa vei afla când un agent transferă un apel.",
            "Notifications are working. This is how you'll know when an agent transfers a call.",
            "Le notifiche funzionano. Così saprai quando un agente trasferisce una chiamata.",
            "Las notificaciones funcionan. Así sabrás cuándo un agente transfiere una llamada.",
        };
        // Named before the co_await: g++ 12 destroys a temporary of the awaited expression twice.
        auto showing = host.notify_test("Vortell", kBody.str());
        auto shown = co_await std::move(showing);
        if (!shown) co_return bridge::CommandReply::failed(shown.error());
        co_return bridge::CommandReply::ok(nullptr);
    };
    auto notification_test = dispatcher.register_command("notification_test", std::move(notification_test_command));
    if (!notification_test) return startup_failed(notification_test.error());
    if (test_mode) {
        if (auto stuck = register_stuck_job_command(dispatcher); !stuck) return startup_failed(stuck.error());
    }
    // Commands flow: page -> the shell's router (its own `shell_*` commands) -> gate -> dispatcher.
    gate.attach(&dispatcher);
    if (!desktop) headless = shell::make_headless_router(gate, test_dialog_answers);
    bridge::CommandBridge& front = desktop ? desktop->router() : *headless;
    if (desktop) state->events.subscribe(desktop->event_sink());

    // The browser test transport, only when asked for.
    std::unique_ptr<shell::TestBridge> test_bridge;
    std::vector<std::string> page_origins{std::string(shell::kAppOrigin)};
    if (test_mode) {
        shell::TestBridgeOptions bridge_options;
        bridge_options.recordings_dir = paths->recordings_dir;
        bridge_options.dialog_answers = test_dialog_answers;
        // Tests push the events the services would send (calls, availability) through the same
        // fan-out, so the window and every page see them.
        bridge_options.emit_event = [events = &state->events](std::string_view name, const std::string& payload) {
            events->emit_text(name, payload);
        };
        auto started = shell::TestBridge::start(front, std::move(bridge_options));
        if (!started) return startup_failed(started.error());
        test_bridge = std::move(*started);
        state->events.subscribe(test_bridge->event_sink());
        page_origins.push_back(page_origin(test_bridge->page_url()));
        std::printf("test-bridge: %s\n", test_bridge->page_url().c_str());
        std::fflush(stdout);
    }

    // 4. Tray, login item, statistics, retention, update marker, hidden start.
    const auto settings = state->settings();
    if (auto tray = host.set_tray_enabled(settings.keep_in_tray); !tray) return startup_failed(tray.error());
    host.follow_settings();
    if (hooks.sync_login_item) hooks.sync_login_item(*state);
    if (hooks.warm_up_system) hooks.warm_up_system();
    const auto retention_loop = start_retention(state, rt);
    const bool update_restart = take_restart_marker(*paths);
    const bool hidden = autostart && settings.keep_in_tray && !update_restart;
    if (desktop) desktop->set_start_hidden(hidden);
    // From here on no return skips the shutdown below, which stops the answering before the
    // window and the gate go.
    // A later start on this data folder: shown the window, or its command run here.
    if (instance_server) {
        InstanceHandlers handlers;
        handlers.show = [d = desktop.get()](const std::string& token) {
            ShowAnswer answer;
            if (d == nullptr) return answer;
            auto presented = std::make_shared<std::promise<shell::PresentResult>>();
            auto answered = presented->get_future();
            d->present_main(token, [presented](shell::PresentResult p) { presented->set_value(p); });
            // A main thread held up by a long piece of work is not waited for without end: the
            // later start is told so and ends.
            if (answered.wait_for(kPresentWait) != std::future_status::ready) {
                answer.outcome = ShowOutcome::busy;
                return answer;
            }
            const shell::PresentResult result = answered.get();
            if (result.outcome == shell::Presented::no_window) return answer;
            answer.outcome = ShowOutcome::presented;
            answer.active = result.outcome == shell::Presented::active;
            answer.in_tray = result.in_tray;
            return answer;
        };
        handlers.invoke = [&gate](std::string cmd, json::Value args, bridge::ReplyFn reply) {
            gate.invoke(std::move(cmd), std::move(args), std::move(reply));
        };
        (*instance_server)->serve(std::move(handlers));
    }

    // 5. Background tasks (the call engine's context first); 6. the update state.
    make_engine(state, rt, [&host](NotifyKind kind, const std::string& title, const std::string& body) -> Result<bool> {
        return host.notify_later(kind, title, body);
    });
    start_background_tasks(rt, hooks, state, page_origins, detector);
    start_heap_trim(rt);
    if (hooks.start_updates) {
        hooks.start_updates(*state);
    } else {
        logger().info("actualizări: dezactivate (fără cheie publică în plugins.updater)");
    }
    logger().info("pornire: gata ({} fire de lucru)", rt.worker_threads());
    test_pause_at("loop", test_mode);

    // Until asked to stop.
    int status = 0;
    if (desktop) {
        status = desktop->run();
    } else {
        stop_requested.get_future().wait();
    }

    // Shutdown, in order and bounded: no new commands, live ones get a few seconds; then the
    // services (engine, tool servers, telephony, local models, local server) and the runtime.
    // Whatever still runs when the deadline passes is not waited for (app/stop.h).
    stop_deadline.arm();
    logger().info("oprire: încep");
    // No caller rings on after the application has gone: the calls still being set up are
    // refused now, not once the commands and the calls' sessions have had their time.
    if (hooks.refuse_calls) hooks.refuse_calls(*state);
    if (instance_server) (*instance_server)->stop_accepting();
    if (const int left = gate.close_and_drain(kDrainTime); left > 0) {
        logger().warn("oprire: {} comenzi încă rulau după {} s: {}", left, kDrainTime.count(), gate.running_names());
    }
    stop_step = "cererile altor porniri";
    if (instance_server) (*instance_server)->stop();
    stop_step = "motorul de apeluri";
    stop_engine(*state);
    for (std::string_view service : {"serverele de unelte", "telefonia", "modelele locale", "serverul local"}) {
        stop_step = service.data();
        if (service == "serverele de unelte" && hooks.stop_tool_servers) {
            hooks.stop_tool_servers(*state);
            logger().info("oprire: serverele de unelte s-au oprit");
            continue;
        }
        if (service == "telefonia" && hooks.stop_telephony) {
            hooks.stop_telephony(*state);
            logger().info("oprire: telefonia s-a oprit");
            continue;
        }
        if (service == "modelele locale" && hooks.stop_local_models) {
            hooks.stop_local_models(*state);
            logger().info("oprire: modelele locale s-au oprit");
            continue;
        }
        if (service == "serverul local" && hooks.stop_local_server) {
            hooks.stop_local_server(*state);
            logger().info("oprire: serverul local s-a oprit");
            continue;
        }
        logger().info("oprire: {}: nimic de oprit", service);
    }
    stop_step = "transportul de test";
    if (test_bridge) test_bridge->stop();
    stop_signals.cancel();
    // Commands still running now had their grace period: they are not waited for much longer.
    // Other blocking work (an indexing pass, a model's inference) may use the deadline's time.
    const int stuck = gate.running();
    const auto join_until = stuck > 0 ? std::min(stop_deadline.deadline(), std::chrono::steady_clock::now() + kAbandonWait)
                                      : stop_deadline.deadline();
    stop_step = "lucrările în curs";
    rt.stop();
    if (!joined_by(rt, join_until)) {
        logger().warn("oprire: ies fără să aștept lucrările încă în curs{}{}",
                      stuck > 0 ? fmt::format(" ({} comenzi: ", stuck) : std::string(),
                      stuck > 0 ? gate.running_names() + ")" : std::string());
        end_now(status);
    }
    stop_step = "fereastra";
    desktop.reset();
    if (detector.loading()) {
        // Nothing waits for the model any more, and nothing of it is written: the process ends
        // around its load rather than wait for it or run the destructors it still uses.
        logger().info("oprire: gata (fără să aștept încărcarea detectorului de vorbire)");
        end_now(status);
    }
    logger().info("oprire: gata");
    log::flush();
    std::optional<std::filesystem::path> restart;
    {
        std::lock_guard lock(restart_mu);
        restart = restart_into;
    }
    if (restart) return exec_restart(*restart, argc, argv);
    return status;
}

}  // namespace vortell::app
