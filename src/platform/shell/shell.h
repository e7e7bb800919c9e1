// The desktop shell on Linux: one GtkApplication (not registered as unique on the session bus:
// one application per data folder is the data folder's own lock, see app/instance.h), the main
// window with its web view, the tray icon (StatusNotifierItem over D-Bus), desktop
// notifications (libnotify), and the page's own shell commands (`shell_*`: open an address,
// reveal files, file dialogs, window theme, drag and maximise).
//
// The page is served from `vortell://app/` out of the embedded assets with the content security
// policy; recordings from `asset://localhost/<encoded path>`, limited to the recordings folder.
// Commands reach the `CommandBridge` through the script-message handler "invoke" with reply;
// events reach the page as the JSON text argument of `window.__vortellEvent`. The view never
// leaves the app origin: http(s), mailto and tel addresses open in the system's handler,
// everything else is refused; no second view is ever created.
//
// Threads: `run` and everything GTK happen on the thread that called `run` (the main thread).
// The methods marked "any thread" post to it and never wait for it.
#pragma once

#include <filesystem>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "core/error.h"
#include "platform/shell/dialog_answers.h"

namespace vortell::platform::shell {

inline constexpr std::string_view kAppScheme = "vortell";
inline constexpr std::string_view kAppOrigin = "vortell://app";

struct ShellOptions {
    std::string app_id = "ro.vortell.app";
    std::filesystem::path recordings_dir;  // made canonical when the shell starts
    // The icon's PNG sizes (32x32.png, 128x128.png, 128x128@2x.png), resources/icons beside the
    // program; empty or missing: the icon theme's icon named `app_id` (an install puts it there).
    std::filesystem::path icon_dir;
    bool start_hidden = false;             // the login item with keep-in-tray on
    // Test hook: after the first page load, a PNG of the window's web view is written here.
    std::filesystem::path test_screenshot;
    // Test mode only: file dialogs answer from this queue and never open (dialog_answers.h).
    std::shared_ptr<DialogAnswers> test_dialog_answers;
    // Test mode only: the commands "shell_test_script" {body} (runs `body` as an async function in
    // the window's page and answers its result) and "shell_test_click" {x, y} (a press and release
    // of the first button on the web view at page pixel x, y, delivered as window-system events:
    // to the page it is a click of the user's, unlike one made by a script). They let a browser
    // test drive the real window where only a real gesture will do (the clipboard).
    bool test_window_control = false;
};

// What the shell asks of the application; called on the main thread.
struct ShellHooks {
    std::function<bool()> keep_in_tray;  // a close request only hides the window
    std::function<int()> ui_language;    // 0 ro, 1 en, 2 it, 3 es (tray labels)
    std::function<void()> on_exit;       // the event loop ended; before `run` returns
};

// How the window's pages are painted. WebKit paints them with Skia through OpenGL; on a machine
// without a graphics processor that is Mesa's software renderer (llvmpipe), and Skia's painting
// threads on it were seen to crash the page's process now and then (a segfault in swrast_dri.so
// under "SkiaGPUWorker"): the page reloads and what the user was typing goes. There Skia paints on
// the processor (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1), which is also the faster there; WebKit still
// composites the painted tiles as before, so the page looks the same.
enum class PageDrawing {
    graphics_processor,  // a render node the process may use: WebKit's own choice
    processor,           // none: Skia paints on the processor
    as_user_set,         // the environment already says (WEBKIT_SKIA_ENABLE_CPU_RENDERING)
};
// The choice for a machine whose render nodes are in `dri_dir` (/dev/dri), given the value the
// environment holds for WEBKIT_SKIA_ENABLE_CPU_RENDERING (null when unset). A render node the
// process cannot open counts as none.
PageDrawing page_drawing_for(const std::filesystem::path& dri_dir, const char* cpu_rendering);
// Chooses for this machine and, painted on the processor, sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
// in the environment the page's processes inherit. Before any other thread exists (it changes the
// environment); `page_drawing()` then tells what was chosen.
PageDrawing choose_page_drawing();
PageDrawing page_drawing();

// Whether a display can be opened (initialises GTK when it can). Main thread.
bool display_available();

// Ends the launcher's startup notification `startup_id` (its busy cursor) for a start that shows
// no window of its own, and flushes it to the display before the process ends. Main thread,
// after `display_available`.
void complete_startup_notification(const std::string& startup_id);

// Shows `text` in a message window and returns once it is closed (a start that cannot go on and
// has no terminal to say why). Main thread, after `display_available`.
void show_message(const std::string& title, const std::string& text);

// What a request to bring the main window to the front came to.
enum class Presented {
    no_window,   // there is no window (yet) to present
    active,      // the window is the active window (it has the focus)
    not_active,  // shown, but the desktop did not give it the focus in time
};
struct PresentResult {
    Presented outcome = Presented::no_window;
    bool in_tray = false;  // the tray icon is shown by a tray host (a way back to the window)
};
// How long a present waits for the desktop to make the window active. A compositor or window
// manager answers within milliseconds; the rest is for a starved machine.
inline constexpr std::chrono::milliseconds kActivationWait{2000};

class Desktop {
public:
    Desktop(ShellOptions options, bridge::CommandBridge& bridge, ShellHooks hooks);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Whether the window starts hidden (decided by start-up after the settings are read). Main
    // thread, before `run`.
    void set_start_hidden(bool hidden);

    // Runs the event loop until `quit`; creates the window at activation. Main thread.
    int run();

    // Any thread.
    void quit(int status);
    void show_main();
    // Shows, un-minimises and asks the desktop to focus the main window for a later start with
    // the launcher's activation token (`activation_token`, empty for none; a checked, printable
    // token): on Wayland the compositor raises and focuses the window only with a token it
    // accepts (xdg-activation), on X11 it ends the launcher's startup notification and carries
    // the click's time, which the window manager's focus-stealing prevention compares. Either may
    // still leave the window where it was, so `done` runs on the main thread once it is known
    // what happened: no window to present, the window became the active one (at most
    // `kActivationWait` later), or it did not. Never, when the desktop is gone first.
    void present_main(std::string activation_token, std::function<void(PresentResult)> done);
    // Switches the tray icon on or off; fails only when the operation cannot be posted.
    Result<void> set_tray_enabled(bool on);
    // Rebuilds the tray menu in the current UI language.
    void relabel_tray();
    // Shows a desktop notification now (libnotify). Fails (`internal`) when no notification
    // server accepts it.
    Result<void> notify(const std::string& title, const std::string& body);
    // Opens an http(s) address in the system's default browser. Any thread. Fails (`shell`) for
    // another kind of address or when no browser takes it.
    Result<void> open_url(const std::string& url);

    // The sink that hands events to the page; subscribe it to the application's events.
    std::shared_ptr<bridge::EventSink> event_sink();
    // The shell's own commands in front of `bridge`; used by the test transport too.
    bridge::CommandBridge& router();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// What the test transport serves besides the page and the commands.
struct TestBridgeOptions {
    // Recordings under `/asset/<URL-encoded absolute path>?token=<token>`, with every check of the
    // recordings scheme (see recordings.h) plus the token. Empty: every such request gets 404.
    std::filesystem::path recordings_dir;
    // The test-only command "test_emit_event" {name, payload}: hands the event to this function
    // (the application's event fan-out), so browser tests can push what the services would. The
    // command exists only inside the transport; unset, the name goes to the bridge like any other.
    // Called on the transport's thread; must not block.
    std::function<void(std::string_view name, const std::string& payload_json)> emit_event;
    // The test-only command "test_dialog_answer" {paths}: queues the next answer of the file
    // dialogs (dialog_answers.h). Unset, the name goes to the bridge like any other.
    std::shared_ptr<DialogAnswers> dialog_answers;
    // The unread bytes past which a client is closed (`TestBridge::kMaxUnreadBytes`); lowered by
    // tests, which would otherwise spend seconds making answers to fill it.
    std::size_t max_unread_bytes = 0;
};

// The browser test transport (only when VORTELL_TEST_BRIDGE=1): the same page, the same commands
// and events over a WebSocket on 127.0.0.1 with a random port and a per-run token.
class TestBridge {
public:
    // A client that leaves more than 4,096 messages or this many bytes unread (answers and events
    // queued for it) is closed: one answer can be several MB, and a page that asks without reading
    // must cost a bounded amount of memory, not all of it.
    static constexpr std::size_t kMaxUnreadMessages = 4096;
    static constexpr std::size_t kMaxUnreadBytes = std::size_t{64} << 20;

    // Starts listening; `bridge` must outlive the transport.
    static Result<std::unique_ptr<TestBridge>> start(bridge::CommandBridge& bridge, TestBridgeOptions options = {});
    virtual ~TestBridge() = default;
    // "http://127.0.0.1:<port>/?token=<token>"
    virtual std::string page_url() const = 0;
    virtual std::shared_ptr<bridge::EventSink> event_sink() = 0;
    // Closes the listener and every connection, and joins its thread.
    virtual void stop() = 0;
};

}  // namespace vortell::platform::shell

namespace vortell::platform::shell {

// The page's shell commands when no window exists (browser tests without a display): dialogs
// answer as cancelled (null), or from `test_dialog_answers` when given (the test mode); window and
// theme commands do nothing, addresses and files are not opened. Every other command goes to
// `bridge`.
std::unique_ptr<bridge::CommandBridge> make_headless_router(bridge::CommandBridge& bridge,
                                                            std::shared_ptr<DialogAnswers> test_dialog_answers = {});

}  // namespace vortell::platform::shell
