#include "platform/shell/desktop_impl.h"

#include <libnotify/notify.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/log.h"
#include "platform/shell/test_hooks.h"

namespace vortell::platform::shell {
namespace fs = std::filesystem;

spdlog::logger& desktop_log() {
    static spdlog::logger& l = log::get("shell");
    return l;
}

namespace {
constexpr std::string_view kAppPrefix = "vortell://app/";
}  // namespace

bool is_app_uri(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(kAppPrefix); }

bool is_external_address(std::string_view url) {
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http" || scheme == "https") return url.substr(colon).starts_with("://") && url.size() > colon + 3;
    return (scheme == "mailto" || scheme == "tel") && url.size() > colon + 1;
}

void post_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    // Always queued, never run on the calling thread: `g_main_context_invoke` runs the function at
    // once on a thread that finds the default context unowned (before the loop runs, or after it
    // ended), so GTK was used from that thread, and the context it held meanwhile made the main
    // thread's `g_application_run` fail (status 1). Posts of one priority run in their order.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string error_text(GError* err) { return err != nullptr && err->message != nullptr ? err->message : "?"; }

Desktop::Impl::Impl(ShellOptions o, bridge::CommandBridge& b, ShellHooks h)
    : options(std::move(o)), bridge(b), hooks(std::move(h)),
      tray(Tray::Callbacks{[this] { show_main_now(); }, [this] { quit_now(0); }}) {
    std::error_code ec;
    if (!options.recordings_dir.empty()) recordings_root = fs::canonical(options.recordings_dir, ec);
    if (ec || recordings_root.empty()) {
        desktop_log().warn("shell: dosarul înregistrărilor nu poate fi rezolvat; înregistrările nu se pot reda");
    }
}

void Desktop::Impl::post(std::function<void(Impl&)> fn) {
    post_main([alive = alive, fn = std::move(fn)] {
        Impl* impl = nullptr;
        {
            std::lock_guard lock(alive->mu);
            impl = alive->impl;
        }
        if (impl != nullptr) fn(*impl);
    });
}

bool display_available() {
    // The window's class ("vortell", "Vortell") is what the launcher entry's StartupWMClass names;
    // fixed here, it does not follow the name the program was started under.
    g_set_prgname("vortell");
    return gtk_init_check(nullptr, nullptr) != FALSE;
}

void complete_startup_notification(const std::string& startup_id) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || startup_id.empty()) return;
    gdk_notify_startup_complete_with_id(startup_id.c_str());
    // The process ends right after: the message must have reached the display server.
    gdk_display_sync(display);
}

void show_message(const std::string& title, const std::string& text) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                               text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

Desktop::Desktop(ShellOptions options, bridge::CommandBridge& bridge, ShellHooks hooks)
    : impl_(std::make_unique<Impl>(std::move(options), bridge, std::move(hooks))) {
    {
        std::lock_guard lock(impl_->alive->mu);
        impl_->alive->impl = impl_.get();
    }
    impl_->sink = make_page_sink(impl_->alive);
    // Not unique on the bus: two data folders may run side by side (tests, two users of one
    // session), and a second start on one folder is turned away by that folder's lock.
    impl_->app = gtk_application_new(impl_->options.app_id.c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(impl_->app, "activate", G_CALLBACK(Impl::on_activate), impl_.get());
}

Desktop::~Desktop() {
    {
        std::lock_guard lock(impl_->alive->mu);
        impl_->alive->impl = nullptr;
    }
    impl_->tray.remove();
    // A present still waiting for the window's activation is not answered: the desktop is gone.
    if (impl_->activation_timer != 0) g_source_remove(impl_->activation_timer);
    if (impl_->page_reload_timer != 0) g_source_remove(impl_->page_reload_timer);
    if (impl_->window != nullptr) {
        // The view's page process ends with it: nothing is to be loaded again.
        if (impl_->view != nullptr) g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
        g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
        gtk_widget_destroy(GTK_WIDGET(impl_->window));
    }
    g_clear_object(&impl_->context);
    g_clear_object(&impl_->app);
}

void Desktop::set_start_hidden(bool hidden) { impl_->options.start_hidden = hidden; }

int Desktop::run() {
    // A quit asked for before the loop (a stop during start-up): the window is never made. One
    // asked for from here on is a post the loop runs.
    if (const auto asked = impl_->asked_quit(); asked) {
        if (impl_->hooks.on_exit) impl_->hooks.on_exit();
        return *asked;
    }
    // The application stays alive with its window hidden in the tray.
    g_application_hold(G_APPLICATION(impl_->app));
    impl_->held = true;
    const int status = g_application_run(G_APPLICATION(impl_->app), 0, nullptr);
    if (impl_->hooks.on_exit) impl_->hooks.on_exit();
    return status != 0 ? status : impl_->exit_status;
}

void Desktop::quit(int status) {
    impl_->ask_quit(status);
    impl_->post([status](Impl& impl) { impl.quit_now(status); });
}

void Desktop::show_main() {
    impl_->post([](Impl& impl) { impl.show_main_now(); });
}

void Desktop::present_main(std::string activation_token, std::function<void(PresentResult)> done) {
    impl_->post([token = std::move(activation_token), done = std::move(done)](Impl& impl) mutable {
        impl.present_now(token, done ? std::move(done) : [](PresentResult) {});
    });
}

Result<void> Desktop::set_tray_enabled(bool on) {
    impl_->post([on](Impl& impl) {
        if (!on) {
            impl.tray.remove();
            return;
        }
        if (impl.tray.present()) return;
        if (auto built = impl.tray.build(impl.ui_language()); !built) {
            desktop_log().warn("tray: iconița nu a putut fi creată: {}", built.error().text());
        }
    });
    return {};
}

void Desktop::relabel_tray() {
    impl_->post([](Impl& impl) { impl.tray.relabel(impl.ui_language()); });
}

Result<void> Desktop::open_url(const std::string& url) {
    if (!is_external_address(url) || !(url.starts_with("http://") || url.starts_with("https://")))
        return std::unexpected(AppError::shell("only http and https addresses open in the browser"));
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        AppError e = AppError::shell("cannot open the address: " + error_text(err));
        g_clear_error(&err);
        return std::unexpected(std::move(e));
    }
    return {};
}

Result<void> Desktop::notify(const std::string& title, const std::string& body) {
    static std::once_flag once;
    std::call_once(once, [] { notify_init("Vortell"); });
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* err = nullptr;
    const bool shown = notify_notification_show(n, &err);
    g_object_unref(n);
    if (!shown) {
        AppError e = AppError::shell(error_text(err));
        g_clear_error(&err);
        return std::unexpected(std::move(e));
    }
    return {};
}

std::shared_ptr<bridge::EventSink> Desktop::event_sink() { return impl_->sink; }

bridge::CommandBridge& Desktop::router() { return *impl_; }

void test_on_page_loaded(Desktop& desktop, std::function<void(const std::string&)> fn) {
    static_cast<Desktop::Impl&>(desktop.router()).test_page_loaded = std::move(fn);
}

std::string test_page_uri(Desktop& desktop) {
    auto& impl = static_cast<Desktop::Impl&>(desktop.router());
    const char* uri = impl.view != nullptr ? webkit_web_view_get_uri(impl.view) : nullptr;
    return uri != nullptr ? uri : "";
}

void test_run_javascript(Desktop& desktop, const std::string& body, std::function<void(Result<std::string>)> done) {
    static_cast<Desktop::Impl&>(desktop.router()).run_script(body, std::move(done));
}

void Desktop::Impl::run_script(const std::string& body, std::function<void(Result<std::string>)> done) {
    if (view == nullptr) {
        done(fail(AppError::shell("no view")));
        return;
    }
    auto* held = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::function<void(Result<std::string>)>> fn(
                static_cast<std::function<void(Result<std::string>)>*>(data));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
            if (v == nullptr) {
                AppError e = AppError::shell(error_text(err));
                g_clear_error(&err);
                (*fn)(fail(std::move(e)));
                return;
            }
            char* json = jsc_value_to_json(v, 0);
            std::string text = json != nullptr ? json : "undefined";
            g_free(json);
            g_object_unref(v);
            (*fn)(text);
        },
        held);
}

}  // namespace vortell::platform::shell
