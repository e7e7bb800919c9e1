/*
 * Builds the main window with its web view and runs its life: showing, hiding to the tray, focus
 * reporting, navigation, page reloads and shutdown. The first activation creates the window; later
 * ones just show it. Requests to present the window queue a callback, which is answered once by a
 * focus signal, by the timeout or by the window's destruction. A page process that dies is
 * reloaded at once or after a pause, depending on the last reload. The GTK callbacks receive the
 * Impl as user data and share its window and view pointers, which become null on destruction, so
 * code that runs later checks them first.
 */
#include "platform/shell/desktop_impl.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vortell::platform::shell {
namespace {

// The time of the click that launched a start, from an X11 startup id's "_TIME<n>" (the last
// one, as GTK reads it); none without one.
std::optional<guint32> startup_id_time(std::string_view id) {
    // For "host_TIME12345" the digits start five characters after the match and give 12345.
    // Reading stops at the first other character, so "_TIME12ab" gives 12.
    const auto at = id.rfind("_TIME");
    if (at == std::string_view::npos) return std::nullopt;
    std::uint64_t time = 0;
    std::size_t digits = 0;
    for (char c : id.substr(at + 5)) {
        if (c < '0' || c > '9') break;
        time = time * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit sum cannot overflow however long the id is.
        // 4294967295 still passes, 4294967296 gives none.
        if (time > UINT32_MAX) return std::nullopt;
        ++digits;
    }
    // GDK_CURRENT_TIME is 0, GDK's mark for "no time known", so "_TIME0" counts as having no time.
    if (digits == 0 || time == GDK_CURRENT_TIME) return std::nullopt;
    return static_cast<guint32>(time);
}

// Told by type name: <gdk/gdkx.h> brings Xlib's macros (None, Status, Bool) into every file of
// this area's unity batch.
bool is_x11_display(GdkDisplay* display) {
    return display != nullptr && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display";
}

// The window has the focus: GTK's own view of it (keyboard focus), or the desktop's (the
// compositor's "activated" state on Wayland, _NET_WM_STATE_FOCUSED on X11), which a seat without
// a keyboard still reports.
bool window_is_active(GtkWindow* window) {
    // A window that is not mapped is never active, whatever state its surface last reported.
    if (window == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window))) return false;
    if (gtk_window_is_active(window)) return true;
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    return surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FOCUSED) != 0;
}

}  // namespace

// Calls done exactly once unless the wait is still open: immediately with no_window, immediately
// when the window already has the focus, or later from end_activation_wait.
void Desktop::Impl::present_now(const std::string& activation_token, std::function<void(PresentResult)> done) {
    if (window == nullptr) {
        done({Presented::no_window, tray.shown()});
        return;
    }
    if (activation_token.empty()) {
        show_main_now();
        wait_for_activation(std::move(done));
        return;
    }
    // Before the window is shown: X11 takes the click's time from the id as the window's user
    // time (the window manager's focus-stealing check) and sends the launcher's "remove" once the
    // window is mapped (at once when it already is); on Wayland the present's focus request hands
    // the id to xdg_activation_v1.activate. The time goes with the present on X11 only: it is that
    // server's clock, and on Wayland the token is handed over by a present without a time.
    gtk_window_set_startup_id(window, activation_token.c_str());
    std::optional<guint32> time;
    if (is_x11_display(gtk_widget_get_display(GTK_WIDGET(window)))) time = startup_id_time(activation_token);
    gtk_window_deiconify(window);
    if (time) {
        gtk_window_present_with_time(window, *time);
    } else {
        gtk_window_present(window);
    }
    // The token itself stays out of the log: it is the launcher's one-time right to take the focus.
    desktop_log().info("fereastra principală afișată (cu jetonul de activare al lansatorului{})",
                       time ? fmt::format(", ora clicului {}", *time) : std::string());
    wait_for_activation(std::move(done));
}

void Desktop::Impl::wait_for_activation(std::function<void(PresentResult)> done) {
    // Queued before the check, so that end_activation_wait answers this caller together with those
    // already waiting.
    activation_waiters.push_back(std::move(done));
    if (window_is_active(window)) {
        end_activation_wait(true);
        return;
    }
    // The timer id also tells whether the two handlers are connected, as they start and end
    // together. A second present during a wait therefore renews only the timer; connecting again
    // would overwrite the handler ids and leave the first pair attached.
    if (activation_timer == 0) {
        // Both signals are needed because window_is_active accepts either of two sources: GTK's
        // own property, or the focused bit in the GDK window state.
        activation_handlers[0] = g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), this);
        activation_handlers[1] = g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
    } else {
        g_source_remove(activation_timer);  // a later present waits its own full time
    }
    activation_timer = g_timeout_add(static_cast<guint>(kActivationWait.count()), on_activation_timeout, this);
}

// Closes the wait for all callers at once. Timer and handlers are taken down before any callback
// runs, so a callback that presents the window again starts a new wait from a clean state.
void Desktop::Impl::end_activation_wait(bool active) {
    if (activation_timer != 0) {
        g_source_remove(activation_timer);
        activation_timer = 0;
    }
    for (gulong& id : activation_handlers) {
        if (id != 0 && window != nullptr) g_signal_handler_disconnect(window, id);
        id = 0;
    }
    // Moved to a local list because a waiter may call present_now, which appends to
    // activation_waiters; doing that to the list being looped over would invalidate the loop.
    auto waiters = std::move(activation_waiters);
    activation_waiters.clear();
    if (!active) desktop_log().info("fereastra principală nu a devenit activă: desktopul nu i-a dat focalizarea");
    const PresentResult result{active ? Presented::active : Presented::not_active, tray.shown()};
    for (auto& waiter : waiters) waiter(result);
}

void Desktop::Impl::on_active_changed(GObject*, GParamSpec*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // The property also changes when focus is lost, so the state is checked again rather than
    // taking the signal as a yes.
    if (window_is_active(impl->window)) impl->end_activation_wait(true);
}

gboolean Desktop::Impl::on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (window_is_active(impl->window)) impl->end_activation_wait(true);
    // FALSE lets the other handlers of this event run, GTK's own included.
    return FALSE;
}

gboolean Desktop::Impl::on_activation_timeout(gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->activation_timer = 0;  // the source ends with this call
    // The focus is checked one last time, so a window that became active without either signal is
    // still reported as active.
    impl->end_activation_wait(window_is_active(impl->window));
    return G_SOURCE_REMOVE;
}

void Desktop::Impl::show_main_now() {
    if (window == nullptr) return;
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_deiconify(window);
    gtk_window_present(window);
    desktop_log().info("fereastra principală afișată");
}

void Desktop::Impl::quit_now(int status) {
    // Stored before the quit, so the status is already in place when the main loop ends.
    exit_status = status;
    desktop_log().info("shell: ies din aplicație (stare {})", status);
    if (app != nullptr) g_application_quit(G_APPLICATION(app));
}

void Desktop::Impl::set_window_icon() {
    GList* sizes = nullptr;
    if (!options.icon_dir.empty()) {
        for (const char* name : {"32x32.png", "128x128.png", "128x128@2x.png"}) {
            // A size that cannot be loaded is skipped, and one readable file is enough to use the
            // list. With none, the icon theme is asked for an icon named after the application id.
            if (GdkPixbuf* icon = gdk_pixbuf_new_from_file((options.icon_dir / name).c_str(), nullptr)) {
                sizes = g_list_append(sizes, icon);
            }
        }
    }
    if (sizes != nullptr) {
        gtk_window_set_icon_list(window, sizes);
        // The window keeps its own references to the icons, so the list and the references made by
        // loading are released here.
        g_list_free_full(sizes, g_object_unref);
    } else {
        gtk_window_set_icon_name(window, options.app_id.c_str());
    }
}

// The order matters: schemes and the script message handler are registered before the first load,
// so the page finds them from its first request on.
void Desktop::Impl::create_window() {
    context = webkit_web_context_new();
    auto* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {"vortell", "asset"}) {
        // Secure keeps mixed-content checks from blocking these schemes; CORS-enabled lets pages
        // make cross-origin requests to them, as the application page does for "asset" addresses.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context, "vortell", on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(context, "asset", on_asset_scheme, this, nullptr);

    auto* content = webkit_user_content_manager_new();
    // Connected before the name is registered, so no message can arrive while nobody listens.
    g_signal_connect(content, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "invoke", nullptr);

    auto* settings = webkit_settings_new();
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (std::getenv("VORTELL_TEST_MOCK_CAPTURE") != nullptr) {
        webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    }
    // Realtime audio (voice test, live monitor) must not wait for a gesture.
    auto* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

    // The context, content manager and website policies can be given only at construction, hence
    // g_object_new with properties. The view takes its own references, and those of this function
    // are dropped right after.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        content, "settings", settings, "website-policies", policies, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_object_unref(policies);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_page_process_ended), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), this);

    window = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(window, "Vortell");
    gtk_window_set_default_size(window, 1280, 800);
    gtk_widget_set_size_request(GTK_WIDGET(window), 1024, 680);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    set_window_icon();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);

    webkit_web_view_load_uri(view, "vortell://app/index.html");
    // Realizing creates the window's surface without showing it, so the scale can be read even for
    // a hidden start. At scale 2, a 1280×800 window is logged as 2560×1600.
    gtk_widget_realize(GTK_WIDGET(window));
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    desktop_log().info("fereastra principală creată ({}×{} px fizici)", w * scale, h * scale);
    if (page_drawing() == PageDrawing::processor) {
        desktop_log().info("fereastra: paginile sunt pictate de procesor (niciun procesor grafic)");
    }
    // show_main_now shows the window alone, not its children, so the view is made visible here for
    // both kinds of start.
    gtk_widget_show(GTK_WIDGET(view));
    // A hidden start still has its window and loads its page; a later activation or present only
    // has to show it.
    if (options.start_hidden) {
        desktop_log().info("fereastra principală pornește ascunsă (pornire automată, păstrare în bară)");
    } else {
        show_main_now();
    }
}

void Desktop::Impl::on_activate(GApplication*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->window == nullptr) {
        impl->create_window();
    } else {
        // Another launch of the application, or the system re-opening it.
        impl->show_main_now();
    }
}

// TRUE stops the close, so the hidden window keeps its page. FALSE lets GTK destroy the window,
// which leads to on_destroy and ends the application. An unset hook counts as no.
gboolean Desktop::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->hooks.keep_in_tray && impl->hooks.keep_in_tray()) {
        gtk_widget_hide(GTK_WIDGET(impl->window));
        desktop_log().info("fereastra principală ascunsă (păstrare în bară)");
        return TRUE;
    }
    return FALSE;
}

void Desktop::Impl::on_destroy(GtkWidget*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Must run while window is still set: end_activation_wait disconnects its handlers only from a
    // non-null window. Callers still waiting get not_active.
    if (!impl->activation_waiters.empty()) impl->end_activation_wait(false);
    if (impl->page_reload_timer != 0) g_source_remove(std::exchange(impl->page_reload_timer, 0));
    impl->window = nullptr;
    impl->view = nullptr;
    impl->page_ready = false;
    // The window was closed without keep-in-tray: the application ends.
    impl->quit_now(0);
}

gboolean Desktop::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    // Responses are left to WebKit's default handling. They must leave here, since only the
    // navigation and new-window decisions can be cast to the navigation type below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Application pages load only in this view: a new-window request for one falls through to
    // leave_app like any foreign address, and the decision is ignored.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    leave_app(action, uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* Desktop::Impl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    leave_app(action, uri);
    // Null means no new view is made, so window.open never yields a second window. The address may
    // still open in the system browser through leave_app.
    return nullptr;
}

void Desktop::Impl::leave_app(WebKitNavigationAction* action, const char* uri) {
    const std::string target = uri != nullptr ? uri : "";
    // Both conditions are needed: a script or redirect without a user gesture cannot start the
    // browser, and a click cannot open an address that is_external_address turns down.
    if (webkit_navigation_action_is_user_gesture(action) && is_external_address(target)) {
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &err)) {
            desktop_log().warn("shell: adresa nu poate fi deschisă în navigator: {}", error_text(err));
        } else {
            desktop_log().info("shell: adresă deschisă în navigatorul sistemului");
        }
        g_clear_error(&err);
        return;
    }
    desktop_log().warn("shell: navigare refuzată către {}", target.substr(0, 200));
}

// Grants only microphone use, and only to an application page. A request for microphone and camera
// together is denied whole, as is every other kind of permission. TRUE tells WebKit that the
// request has been answered.
gboolean Desktop::Impl::on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        if (webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media) && is_app_uri(webkit_web_view_get_uri(view))) {
            webkit_permission_request_allow(request);
            return TRUE;
        }
    }
    webkit_permission_request_deny(request);
    return TRUE;
}

void Desktop::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // page_ready holds only between a finished load of an application page and the next start, so
    // it is cleared here even when the same page loads again.
    if (event == WEBKIT_LOAD_STARTED) impl->page_ready = false;
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    impl->page_ready = is_app_uri(uri);
    desktop_log().info("shell: pagina încărcată: {}", uri != nullptr ? uri : "");
    if (impl->test_page_loaded) impl->test_page_loaded(uri != nullptr ? uri : "");
    if (!impl->options.test_screenshot.empty() && !impl->screenshot_done) {
        // Set before the timer starts, so reloads and later pages do not schedule a second
        // capture.
        impl->screenshot_done = true;
        // Give the page time to render its first screen.
        g_timeout_add(2000, [](gpointer self2) -> gboolean {
            static_cast<Impl*>(self2)->take_screenshot();
            return G_SOURCE_REMOVE;
        }, impl);
    }
}

void Desktop::Impl::on_page_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Ended on the application's own request: nothing to bring back.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || impl->view == nullptr) return;
    impl->page_ready = false;
    // Read now: a view whose page has gone may not keep its address until the reload.
    const char* uri = webkit_web_view_get_uri(impl->view);
    // Another address, or none, leaves the last remembered application page in place for the
    // reload.
    if (uri != nullptr && is_app_uri(uri)) impl->page_to_reload = uri;
    const char* why =
        reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "a depășit limita de memorie" : "s-a oprit neașteptat";
    // A reload is already scheduled and will use the address just stored, so a second timer is not
    // needed.
    if (impl->page_reload_timer != 0) {
        desktop_log().warn("shell: procesul paginii {} din nou; pagina se va încărca din nou", why);
        return;
    }
    const gint64 since = g_get_monotonic_time() - impl->last_page_reload;
    const gint64 pause = static_cast<gint64>(kPageReloadPause) * G_USEC_PER_SEC;
    // Zero means no reload has happened yet, so the first failure reloads at once. Later ones do
    // so only after the full pause, which keeps a page that crashes on loading from looping
    // without rest.
    if (impl->last_page_reload == 0 || since >= pause) {
        desktop_log().warn("shell: procesul paginii {}; pagina se încarcă din nou", why);
        impl->reload_page();
        return;
    }
    desktop_log().warn(
        "shell: procesul paginii {} la scurt timp după ultima reîncărcare; pagina se încarcă din nou peste {} s", why,
        (pause - since + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC);
    impl->page_reload_timer = g_timeout_add(
        static_cast<guint>((pause - since) / 1000),
        [](gpointer self2) -> gboolean {
            auto* impl2 = static_cast<Impl*>(self2);
            impl2->page_reload_timer = 0;  // the source ends with this call
            impl2->reload_page();
            return G_SOURCE_REMOVE;
        },
        impl);
}

void Desktop::Impl::reload_page() {
    if (view == nullptr) return;
    // Stamped when the load begins, not when it finishes, so a process that dies during loading is
    // also measured against the pause.
    last_page_reload = g_get_monotonic_time();
    // Where the page was (its route is in the address), or its start if it never got anywhere.
    webkit_web_view_load_uri(view, page_to_reload.empty() ? "vortell://app/index.html" : page_to_reload.c_str());
}

void Desktop::Impl::take_screenshot() {
    // This check covers the window as well, since on_destroy sets both pointers to null together.
    if (view == nullptr) return;
    // A hidden window has nothing to capture: wait (boundedly) until it is shown.
    if (!gtk_widget_get_visible(GTK_WIDGET(window))) {
        // Checks once a second: the first 60 hidden checks each set another timer and the 61st
        // gives up, after about a minute.
        if (++screenshot_waits > 60) return;
        g_timeout_add(1000, [](gpointer self) -> gboolean {
            static_cast<Impl*>(self)->take_screenshot();
            return G_SOURCE_REMOVE;
        }, this);
        return;
    }
    // The snapshot arrives later on the main loop; the callback owns the surface it gets and must
    // destroy it.
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer self) {
            auto* impl = static_cast<Impl*>(self);
            GError* err = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
            if (surface == nullptr) {
                desktop_log().warn("shell: captura nu a reușit: {}", error_text(err));
                g_clear_error(&err);
                return;
            }
            const auto path = impl->options.test_screenshot.string();
            if (cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS) {
                desktop_log().info("shell: captură scrisă în {}", path);
            }
            cairo_surface_destroy(surface);
        },
        this);
}

gboolean Desktop::Impl::on_button_press(GtkWidget*, GdkEventButton* ev, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Remembers where, in screen coordinates, and when the primary button last went down. FALSE
    // passes the press on, so the page still receives it.
    if (ev->button == 1) {
        impl->press_x = ev->x_root;
        impl->press_y = ev->y_root;
        impl->press_time = ev->time;
    }
    return FALSE;
}

}  // namespace vortell::platform::shell
