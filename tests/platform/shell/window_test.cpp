// The window with a real WebKit view (needs a display: run under xvfb-run dbus-run-session; skips
// without one): the page from the embedded assets, a command round trip with result, error and
// refusal, messages nested too deep refused, an event reaching the page intact, the recordings
// scheme with a Range request and an escape, and navigation away from the app refused; a page
// whose process dies is loaded again where it was; on a machine without a graphics processor the
// page is painted on the processor (no GPU painting thread in its process).
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/shell/shell.h"
#include "platform/shell/test_hooks.h"

namespace vortell::platform::shell {
namespace {
namespace fs = std::filesystem;

class EchoBridge final : public bridge::CommandBridge {
public:
    void invoke(std::string cmd, json::Value args, bridge::ReplyFn reply) override {
        if (cmd == "echo") return reply(bridge::CommandReply::ok(json::Ordered::parse(args.dump())));
        if (cmd == "fail") return reply(bridge::CommandReply::failed(AppError{ErrorCode::not_found, "Nu există."}));
        // What a row an older version left, or a tool server's output, may hold.
        if (cmd == "bad_result") {
            json::Ordered row = json::Ordered::object();
            row["agent_name"] = "Ana \xFF" "A";
            row["note"] = "x\xED\xA0\x80y";
            return reply(bridge::CommandReply::ok(std::move(row)));
        }
        if (cmd == "bad_error") {
            return reply(bridge::CommandReply::failed(AppError{ErrorCode::provider, "Ieșirea procesului: \xED\xA0\x80"}));
        }
        if (cmd == "bad_refusal") return reply(bridge::CommandReply::refused("Command \xC0\xAF not found"));
        reply(bridge::CommandReply::refused("Command " + cmd + " not found"));
    }
};

// A window of its own (`app_id`) and a close that quits, as the window tests need.
ShellOptions window_named(std::string app_id) {
    ShellOptions options;
    options.app_id = std::move(app_id);
    return options;
}
ShellHooks closing_quits() {
    ShellHooks hooks;
    hooks.keep_in_tray = [] { return false; };
    return hooks;
}
// A window test whose page never answers ends with status 3 after a minute, not at CTest's limit.
void quit_after_a_minute(Desktop& desktop) {
    g_timeout_add(60000, [](gpointer d) -> gboolean {
        static_cast<Desktop*>(d)->quit(3);
        return G_SOURCE_REMOVE;
    }, &desktop);
}

struct Step {
    std::string script;
    int delay_ms = 0;  // before the script runs
};

TEST(Window, PageCommandsEventsRecordingsNavigation) {
    if (std::getenv("DISPLAY") == nullptr || !display_available()) GTEST_SKIP() << "no display";

    const fs::path base = fs::temp_directory_path() / ("vortell-window-" + std::to_string(::getpid()));
    fs::create_directories(base / "recordings");
    std::ofstream(base / "recordings" / "abc12345.wav") << "RIFF0123456789";
    std::ofstream(base / "secret.txt") << "secret";
    const std::string root = fs::canonical(base / "recordings").string();

    EchoBridge bridge;
    ShellOptions options = window_named("ro.vortell.test.window");
    options.recordings_dir = root;
    Desktop desktop(options, bridge, closing_quits());

    const std::string call = "window.webkit.messageHandlers.invoke.postMessage";
    std::deque<Step> steps = {
        {"return await " + call + "({cmd: 'echo', args: {a: 1, s: '</script>\\u2028\"'}});"},
        {"try { await " + call + "({cmd: 'fail', args: {}}); return 'resolved'; } catch (e) { return e.message; }"},
        {"try { await " + call + "({cmd: 'nope'}); return 'resolved'; } catch (e) { return e.message; }"},
        // The page's own bridge sets its handler when it first talks to the application, which on
        // a starved machine may come after this step: the test's handler is kept in place for it.
        // The event is awaited, at most 20 s.
        {"window.__got = []; window.__gotOne = new Promise((r) => { const got = (t) => { window.__got.push(t); r(); }; "
         "Object.defineProperty(window, '__vortellEvent', {get: () => got, set: () => {}, configurable: true}); }); "
         "return true;"},
        {"await Promise.race([window.__gotOne, new Promise((r) => setTimeout(r, 20000))]); return window.__got;"},
        {"const r = await fetch('asset://localhost/' + encodeURIComponent('" + root +
         "/abc12345.wav'), {headers: {Range: 'bytes=0-3'}}); return [r.status, await r.text()];"},
        {"try { const r = await fetch('asset://localhost/' + encodeURIComponent('" + root +
         "/../secret.txt')); return r.status; } catch (e) { return 'refused'; }"},
        // A message nested past the reader's limit is refused with the UI language's sentence;
        // one far past it is refused too, and the next one runs. (Far deeper objects, some tens
        // of thousands of levels, already break WebKit's own page process while it hands them
        // over; the application's process is not touched by that.)
        {"let o = {}, c = o; for (let i = 0; i < 200; i++) { c.a = {}; c = c.a; } "
         "try { await " + call + "({cmd: 'echo', args: o}); return 'resolved'; } catch (e) { return e.message; }"},
        {"let o = {}, c = o; for (let i = 0; i < 5000; i++) { c.a = {}; c = c.a; } let first = 'resolved'; "
         "try { await " + call + "({cmd: 'echo', args: o}); } catch (e) { first = 'refused'; } "
         "return [first, await " + call + "({cmd: 'echo', args: {after: 1}})];"},
        // Bytes that are not UTF-8 in an event, a result, an error and a refusal: each arrives, replaced.
        {"for (let i = 0; i < 400 && window.__got.length < 2; i++) await new Promise((r) => setTimeout(r, 50)); "
         "return window.__got[1];"},
        {"return await " + call + "({cmd: 'bad_result'});"},
        {"try { await " + call + "({cmd: 'bad_error'}); return 'resolved'; } catch (e) { return e.message; }"},
        {"try { await " + call + "({cmd: 'bad_refusal'}); return 'resolved'; } catch (e) { return e.message; }"},
        {"location.href = 'file:///etc/hostname'; return 1;"},
        {"window.open('file:///etc/hostname'); return location.href;", 1000},
    };
    std::vector<std::string> results;
    bool started = false;
    std::string loaded_uri;

    std::function<void()> next = [&] {
        if (steps.empty()) {
            desktop.quit(0);
            return;
        }
        Step step = steps.front();
        steps.pop_front();
        if (results.size() == 4) {
            // The handler is installed: send an event with awkward text.
            (void)desktop.event_sink()->emit("data:changed", R"({"entity":"agents","id":"a\"b</script>\u2028"})");
        }
        if (results.size() == 9) (void)desktop.event_sink()->emit("mcp:status", "{\"error\":\"boom \xFF\"}");
        auto run = [&, script = step.script] {
            test_run_javascript(desktop, script, [&](Result<std::string> r) {
                results.push_back(r ? *r : "error: " + r.error().message);
                next();
            });
        };
        if (step.delay_ms == 0) {
            run();
        } else {
            auto* fn = new std::function<void()>(run);
            g_timeout_add(step.delay_ms, [](gpointer d) -> gboolean {
                std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(d));
                (*f)();
                return G_SOURCE_REMOVE;
            }, fn);
        }
    };
    test_on_page_loaded(desktop, [&](const std::string& uri) {
        if (started) return;
        started = true;
        loaded_uri = uri;
        next();
    });
    // Bounded: the whole exchange gets a minute.
    quit_after_a_minute(desktop);

    const int status = desktop.run();
    const std::string final_uri = test_page_uri(desktop);
    fs::remove_all(base);

    ASSERT_EQ(status, 0) << "timed out after " << results.size() << " steps";
    ASSERT_EQ(results.size(), 15u);
    EXPECT_EQ(loaded_uri, "vortell://app/index.html");
    EXPECT_EQ(json::Value::parse(results[0]), json::Value::parse(R"({"a":1,"s":"</script>\u2028\""})"));
    const auto rejection = json::Value::parse(json::Value::parse(results[1]).get<std::string>());
    EXPECT_EQ(rejection["code"], "not_found");
    EXPECT_EQ(rejection["message"], "Nu există.");
    EXPECT_EQ(json::Value::parse(results[2]), "Command nope not found");
    const auto events = json::Value::parse(results[4]);
    ASSERT_EQ(events.size(), 1u) << results[4];
    EXPECT_EQ(json::Value::parse(events[0].get<std::string>()),
              json::Value::parse(R"({"event":"data:changed","payload":{"entity":"agents","id":"a\"b</script>\u2028"}})"));
    EXPECT_EQ(json::Value::parse(results[5]), json::Value::parse(R"([206,"RIFF"])"));
    EXPECT_NE(results[6], "200");
    EXPECT_EQ(json::Value::parse(results[7]), "Mesajul comenzii are mai mult de 128 niveluri imbricate și nu a fost executat.");
    EXPECT_EQ(json::Value::parse(results[8]), json::Value::parse(R"(["refused",{"after":1}])"));
    EXPECT_EQ(json::Value::parse(json::Value::parse(results[9]).get<std::string>()),
              json::Value::parse(R"({"event":"mcp:status","payload":{"error":"boom \uFFFD"}})"));
    EXPECT_EQ(json::Value::parse(results[10]), json::Value::parse(R"({"agent_name":"Ana \uFFFDA","note":"x\uFFFD\uFFFD\uFFFDy"})"));
    const auto bad_error = json::Value::parse(json::Value::parse(results[11]).get<std::string>());
    EXPECT_EQ(bad_error["code"], "provider");
    EXPECT_EQ(bad_error["message"], "Ieșirea procesului: \uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(json::Value::parse(results[12]), "Command \uFFFD\uFFFD not found");
    EXPECT_EQ(json::Value::parse(results[14]), "vortell://app/index.html");
    EXPECT_EQ(final_uri, "vortell://app/index.html");
}

// The page processes this process started (WebKit may start them through a sandbox's launcher,
// so any of our descendants named so counts).
std::vector<pid_t> page_processes() {
    std::vector<pid_t> found;
    auto parent_of = [](pid_t pid, std::string* comm) -> pid_t {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(in, line)) return 0;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) return 0;
        if (comm != nullptr) *comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        return ppid;
    };
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        std::string comm;
        pid_t up = parent_of(pid, &comm);
        if (comm.rfind("WebKitWebProces", 0) != 0) continue;
        for (int depth = 0; depth < 4 && up > 1; ++depth, up = parent_of(up, nullptr)) {
            if (up == ::getpid()) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

TEST(Window, APageWhoseProcessDiesIsLoadedAgainWhereItWasAndNotInALoop) {
    if (std::getenv("DISPLAY") == nullptr || !display_available()) GTEST_SKIP() << "no display";

    EchoBridge bridge;
    Desktop desktop(window_named("ro.vortell.test.window.reload"), bridge, closing_quits());

    const std::string call = "window.webkit.messageHandlers.invoke.postMessage";
    int loads = 0;
    std::vector<std::string> results;
    std::vector<pid_t> killed;
    gint64 first_kill = 0, third_load = 0;
    auto run = [&](const std::string& script, std::function<void()> then) {
        test_run_javascript(desktop, script, [&, then = std::move(then)](Result<std::string> r) {
            results.push_back(r ? *r : "error: " + r.error().message);
            then();
        });
    };
    // Ends the page's process as a crash would (a signal it cannot catch).
    auto kill_page = [&] {
        const auto pids = page_processes();
        if (pids.empty()) {
            results.push_back("no page process");
            return desktop.quit(4);
        }
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        killed.insert(killed.end(), pids.begin(), pids.end());
    };
    test_on_page_loaded(desktop, [&](const std::string&) {
        ++loads;
        if (loads == 1) {
            // The user has gone somewhere in the page, which holds something of its own.
            run("location.hash = '#/calls'; window.__held = 1; return location.hash;", [&] {
                first_kill = g_get_monotonic_time();
                kill_page();
            });
        } else if (loads == 2) {
            // Loaded again at once, where it was, as a new page that talks to the application.
            run("return [location.hash, window.__held ?? null, await " + call + "({cmd: 'echo', args: {back: 1}})];",
                [&] { kill_page(); });
        } else {
            // Dead again soon after: loaded again only after the pause.
            third_load = g_get_monotonic_time();
            run("return location.hash;", [&] { desktop.quit(0); });
        }
    });
    quit_after_a_minute(desktop);

    const int status = desktop.run();
    ASSERT_EQ(status, 0) << "after " << loads << " loads: " << (results.empty() ? "" : results.back());
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(json::Value::parse(results[0]), "#/calls");
    EXPECT_EQ(json::Value::parse(results[1]), json::Value::parse(R"(["#/calls", null, {"back": 1}])"));
    EXPECT_EQ(json::Value::parse(results[2]), "#/calls");
    EXPECT_EQ(killed.size(), 2u);
    // The second reload waits its pause from the first, which came after the first death.
    EXPECT_GE(third_load - first_kill, 10 * G_USEC_PER_SEC);
}

// The threads of `pid` that paint through OpenGL: Skia's GPU painting threads, which on Mesa's
// software renderer crashed the page's process now and then. (The compositor still composites
// through OpenGL either way.)
std::vector<std::string> gpu_painting_threads_of(pid_t pid) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.find("SkiaGPU") != std::string::npos) found.push_back(name);
    }
    return found;
}

// Its own program (CMakeLists.txt): the choice is the environment's, read once by WebKit in the
// process, which no window may have opened before.
TEST(WindowDrawing, WithoutAGraphicsProcessorThePageIsPaintedOnTheProcessor) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
    if (choose_page_drawing() != PageDrawing::processor) GTEST_SKIP() << "this machine has a graphics processor, or the environment chose";
    ASSERT_TRUE(display_available());

    EchoBridge bridge;
    Desktop desktop(window_named("ro.vortell.test.window.drawing"), bridge, closing_quits());
    std::vector<pid_t> pages;
    std::vector<std::string> painting;
    std::string drawn;
    test_on_page_loaded(desktop, [&](const std::string&) {
        // Something drawn and shown first: a painting thread has had work to do.
        test_run_javascript(desktop,
                            "document.body.style.background = 'linear-gradient(red, blue)';"
                            "await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));"
                            "return document.visibilityState;",
                            [&](Result<std::string> r) {
                                drawn = r ? *r : "error: " + r.error().message;
                                pages = page_processes();
                                for (pid_t pid : pages) {
                                    for (auto& name : gpu_painting_threads_of(pid)) painting.push_back(std::move(name));
                                }
                                desktop.quit(0);
                            });
    });
    quit_after_a_minute(desktop);
    ASSERT_EQ(desktop.run(), 0) << drawn;
    EXPECT_EQ(drawn, "\"visible\"");
    ASSERT_FALSE(pages.empty());
    EXPECT_TRUE(painting.empty()) << "the page's process paints through OpenGL, in its threads " << ::testing::PrintToString(painting);
}

}  // namespace
}  // namespace vortell::platform::shell
