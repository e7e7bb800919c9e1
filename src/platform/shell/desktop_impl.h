// Private to the desktop shell: the state of the one desktop and the helpers its files share.
// The files split it by concern:
//   desktop.cpp           life cycle, posting to the main thread, the test hooks
//   desktop_window.cpp    window and view, the navigation lock, permissions, screenshots
//   desktop_schemes.cpp   the page's own scheme (vortell://app) and the recordings (asset://)
//   desktop_bridge.cpp    commands from the page, replies and events to it
//   desktop_commands.cpp  the page's own shell_* commands
//   desktop_dialogs.cpp   file dialogs and file drops
//
// Threads: everything here runs on the main thread, except `post`, `post_main` and the event
// sink, which only post to it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "core/json.h"
#include "platform/shell/shell.h"
#include "platform/shell/tray.h"

namespace vortell::platform::shell {

spdlog::logger& desktop_log();

// An address of the application's own page ("vortell://app/...").
bool is_app_uri(const char* uri);
// http, https, mailto and tel leave the application for the system's handler; nothing else does.
bool is_external_address(std::string_view url);
// Runs `fn` on the main thread (the default main context's owner).
void post_main(std::function<void()> fn);
std::string error_text(GError* err);

// Shared with the event sink and the posted closures, which may outlive the desktop.
struct Alive {
    std::mutex mu;
    Desktop::Impl* impl = nullptr;  // GUARDED_BY(mu); read only on the main thread
};

struct Desktop::Impl : bridge::CommandBridge {
    ShellOptions options;
    bridge::CommandBridge& bridge;
    ShellHooks hooks;
    std::filesystem::path recordings_root;
    std::shared_ptr<Alive> alive = std::make_shared<Alive>();
    std::shared_ptr<bridge::EventSink> sink;

    GtkApplication* app = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    bool page_ready = false;
    bool screenshot_done = false;
    int screenshot_waits = 0;
    int exit_status = 0;
    bool held = false;
    Tray tray;

    // The last button press on the page, for a drag the page asks for.
    double press_x = 0, press_y = 0;
    guint32 press_time = 0;
    bool drag_inside = false;
    bool drop_pending = false;
    std::function<void(const std::string&)> test_page_loaded;

    Impl(ShellOptions o, bridge::CommandBridge& b, ShellHooks h);
    int ui_language() const { return hooks.ui_language ? hooks.ui_language() : 0; }

    // ---- main-thread posting that stops once the desktop is gone (desktop.cpp)
    void post(std::function<void(Impl&)> fn);
    // A quit, as `Desktop::quit` is asked for it (any thread), before it reaches the loop: the
    // status last asked for (as `quit_now` keeps it), none before.
    void ask_quit(int status) {
        std::lock_guard lock(quit_mu);
        quit_asked = status;
    }
    std::optional<int> asked_quit() {
        std::lock_guard lock(quit_mu);
        return quit_asked;
    }
    std::mutex quit_mu;
    std::optional<int> quit_asked;  // GUARDED_BY(quit_mu)

    // ---- window and view (desktop_window.cpp)
    void show_main_now();
    // See `Desktop::present_main`.
    void present_now(const std::string& activation_token, std::function<void(PresentResult)> done);
    // A present's wait for the window to become active: every waiter is answered once it is, or
    // once `kActivationWait` has passed since the last present (a second present joins the wait).
    void wait_for_activation(std::function<void(PresentResult)> done);
    void end_activation_wait(bool active);
    static void on_active_changed(GObject*, GParamSpec*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
    static gboolean on_activation_timeout(gpointer self);
    std::vector<std::function<void(PresentResult)>> activation_waiters;
    guint activation_timer = 0;
    gulong activation_handlers[2] = {0, 0};
    void quit_now(int status);
    void create_window();
    void set_window_icon();
    // The application was activated: creates the window, or shows it again.
    static void on_activate(GApplication*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    // The navigation lock: the view never leaves the application's origin.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer);
    // An address outside the application: a link the user followed to http(s), mailto or tel
    // opens in the system's handler; anything else (and any navigation a script started on its
    // own) is refused.
    static void leave_app(WebKitNavigationAction* action, const char* uri);
    static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    // The page's process ended on its own (it crashed, or went past its memory limit): the page
    // is loaded again where it was, at once the first time and `kPageReloadPause` after the last
    // reload when it ends again sooner, so a page that keeps failing costs a start now and then.
    static void on_page_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    void reload_page();
    static constexpr guint kPageReloadPause = 10;  // [s]
    std::string page_to_reload;                    // the page's address when its process ended
    gint64 last_page_reload = 0;                   // [µs] monotonic; 0 before the first
    guint page_reload_timer = 0;
    void take_screenshot();
    static gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer self);

    // ---- the page's scheme and the recordings (desktop_schemes.cpp)
    static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
    static void finish_error(WebKitURISchemeRequest* request, const char* why);
    static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer self);

    // ---- commands from the page and events to it (desktop_bridge.cpp)
    struct PendingReply {
        WebKitScriptMessageReply* reply;
        JSCContext* js;
    };
    static gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer self);
    static void deliver_reply(PendingReply& p, const bridge::CommandReply& r);
    // The router: the shell's own commands run on the main thread; the rest go to the bridge.
    void invoke(std::string cmd, json::Value args, bridge::ReplyFn reply) override;
    // Hands one event (its JSON text) to the page's `window.__vortellEvent`.
    void deliver_event(const std::string& text);

    // ---- the shell_* commands (desktop_commands.cpp)
    void shell_command(const std::string& cmd, const json::Value& args, bridge::ReplyFn reply);
    // The test mode's window commands (see ShellOptions::test_window_control).
    void test_command(const std::string& cmd, const json::Value& args, bridge::ReplyFn reply);
    bool test_click(double x, double y);
    // Runs `body` as the body of an async function in the page; `done` gets the JSON text of its
    // result, or the exception's message (or "no view") as an error (desktop.cpp).
    void run_script(const std::string& body, std::function<void(Result<std::string>)> done);
    // Shows files in the file manager (org.freedesktop.FileManager1); without one, opens the
    // folder of the first file.
    void reveal(const std::vector<std::string>& paths);

    // ---- file dialogs and drops (desktop_dialogs.cpp)
    void file_dialog(bool save, const json::Value& options, bridge::ReplyFn reply);
    void emit_drop(const char* kind, json::Ordered paths, int x, int y);
    // File drops are reported to the page with their paths; the view's own handling goes on (a
    // drop that would navigate to the file is refused by the navigation lock).
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
    static void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                             gpointer self);
};

// The sink that hands events to the page (desktop_bridge.cpp).
std::shared_ptr<bridge::EventSink> make_page_sink(std::shared_ptr<Alive> alive);

}  // namespace vortell::platform::shell
