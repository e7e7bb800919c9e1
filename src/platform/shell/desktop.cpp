#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/i18n.h"
#include "core/log.h"
#include "platform/shell/assets.h"
#include "platform/shell/recordings.h"
#include "platform/shell/shell.h"
#include "platform/shell/test_hooks.h"
#include "platform/shell/tray.h"

namespace vortell::platform::shell {
namespace fs = std::filesystem;
namespace {

spdlog::logger& logger() {
    static spdlog::logger& l = log::get("shell");
    return l;
}

constexpr std::string_view kAppPrefix = "vortell://app/";

bool is_app_uri(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(kAppPrefix); }

// http, https, mailto and tel leave the application for the system's handler; nothing else does.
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

// Runs `fn` on the main thread (the default main context's owner).
void post_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string error_text(GError* err) { return err != nullptr && err->message != nullptr ? err->message : "?"; }

}  // namespace

// Shared with the event sink and the posted closures, which may outlive the desktop.
struct Alive {
    std::mutex mu;
    Desktop::Impl* impl = nullptr;  // GUARDED_BY(mu); read only on the main thread
};

struct Desktop::Impl : app::CommandBridge {
    ShellOptions options;
    app::CommandBridge& bridge;
    ShellHooks hooks;
    fs::path recordings_root;
    std::shared_ptr<Alive> alive = std::make_shared<Alive>();
    std::shared_ptr<app::EventSink> sink;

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

    Impl(ShellOptions o, app::CommandBridge& b, ShellHooks h)
        : options(std::move(o)), bridge(b), hooks(std::move(h)),
          tray(Tray::Callbacks{[this] { show_main_now(); }, [this] { quit_now(0); }}) {
        std::error_code ec;
        if (!options.recordings_dir.empty()) recordings_root = fs::canonical(options.recordings_dir, ec);
        if (ec || recordings_root.empty()) {
            logger().warn("shell: dosarul înregistrărilor nu poate fi rezolvat; înregistrările nu se pot reda");
        }
    }

    int ui_language() const { return hooks.ui_language ? hooks.ui_language() : 0; }

    // ---- main-thread posting that stops once the desktop is gone
    void post(std::function<void(Impl&)> fn) {
        post_main([alive = alive, fn = std::move(fn)] {
            Impl* impl = nullptr;
            {
                std::lock_guard lock(alive->mu);
                impl = alive->impl;
            }
            if (impl != nullptr) fn(*impl);
        });
    }

    // ---- window
    void show_main_now() {
        if (window == nullptr) return;
        gtk_widget_show(GTK_WIDGET(window));
        gtk_window_deiconify(window);
        gtk_window_present(window);
        logger().info("fereastra principală afișată");
    }

    void quit_now(int status) {
        exit_status = status;
        logger().info("shell: ies din aplicație (stare {})", status);
        if (app != nullptr) g_application_quit(G_APPLICATION(app));
    }

    void create_window() {
        context = webkit_web_context_new();
        auto* security = webkit_web_context_get_security_manager(context);
        for (const char* scheme : {"vortell", "asset"}) {
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
        }
        webkit_web_context_register_uri_scheme(context, "vortell", on_app_scheme, this, nullptr);
        webkit_web_context_register_uri_scheme(context, "asset", on_asset_scheme, this, nullptr);

        auto* content = webkit_user_content_manager_new();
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

        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, "website-policies", policies, nullptr));
        g_object_unref(content);
        g_object_unref(settings);
        g_object_unref(policies);

        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view, "create", G_CALLBACK(on_create), this);
        g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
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
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);

        webkit_web_view_load_uri(view, "vortell://app/index.html");
        gtk_widget_realize(GTK_WIDGET(window));
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
        logger().info("fereastra principală creată ({}×{} px fizici)", w * scale, h * scale);
        gtk_widget_show(GTK_WIDGET(view));
        if (options.start_hidden) {
            logger().info("fereastra principală pornește ascunsă (pornire automată, păstrare în bară)");
        } else {
            show_main_now();
        }
    }

    static void on_activate(GApplication*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->window == nullptr) {
            impl->create_window();
        } else {
            // Another launch of the application, or the system re-opening it.
            impl->show_main_now();
        }
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->hooks.keep_in_tray && impl->hooks.keep_in_tray()) {
            gtk_widget_hide(GTK_WIDGET(impl->window));
            logger().info("fereastra principală ascunsă (păstrare în bară)");
            return TRUE;
        }
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->window = nullptr;
        impl->view = nullptr;
        impl->page_ready = false;
        // The window was closed without keep-in-tray: the application ends.
        impl->quit_now(0);
    }

    // ---- the page's own scheme
    static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        if (!is_app_uri(uri)) {
            finish_error(request, "unknown host");
            return;
        }
        auto asset = resolve_asset(embedded_assets(), webkit_uri_scheme_request_get_path(request));
        if (!asset) {
            logger().error("shell: {}", asset.error().text());
            finish_error(request, asset.error().message.c_str());
            return;
        }
        (void)impl;
        auto* bytes = g_bytes_new(asset->body.data(), asset->body.size());
        auto* stream = g_memory_input_stream_new_from_bytes(bytes);
        auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // The type goes into the headers: setting headers drops a type given separately, and
        // scripts without their type are refused under nosniff.
        soup_message_headers_replace(headers, "Content-Type", asset->content_type.c_str());
        soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_replace(headers, "Cache-Control", "no-cache");
        if (asset->is_html) {
            soup_message_headers_replace(headers, "Content-Security-Policy", std::string(embedded_policy()).c_str());
        }
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static void finish_error(WebKitURISchemeRequest* request, const char* why) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
    }

    // ---- recordings
    static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<std::string> range;
        if (auto* h = webkit_uri_scheme_request_get_http_headers(request)) {
            if (const char* r = soup_message_headers_get_one(h, "Range")) range = r;
        }
        RecordingAnswer a;
        if (impl->recordings_root.empty() || !std::string_view(uri).starts_with("asset://localhost/")) {
            a.status = 404;
        } else {
            a = answer_recording(impl->recordings_root, uri, range ? std::optional<std::string_view>(*range) : std::nullopt);
        }
        if (a.status >= 400) logger().warn("shell: înregistrare refuzată ({}): {}", a.status, uri);

        GInputStream* stream = nullptr;
        if (a.status == 200 || a.status == 206) {
            GFile* file = g_file_new_for_path(a.file.c_str());
            GError* err = nullptr;
            GFileInputStream* in = g_file_read(file, nullptr, &err);
            g_object_unref(file);
            if (in == nullptr) {
                logger().warn("shell: înregistrarea nu poate fi citită: {}", error_text(err));
                g_clear_error(&err);
                a.status = 404;
            } else if (a.status == 206) {
                // A bounded range is read whole: the stream must end where the range ends.
                std::string buf(a.length, '\0');
                gsize got = 0;
                const bool ok = g_seekable_seek(G_SEEKABLE(in), static_cast<goffset>(a.offset), G_SEEK_SET, nullptr, &err) &&
                                g_input_stream_read_all(G_INPUT_STREAM(in), buf.data(), buf.size(), &got, nullptr, &err);
                g_object_unref(in);
                g_clear_error(&err);
                if (!ok || got != a.length) {
                    a.status = 404;
                } else {
                    GBytes* bytes = g_bytes_new(buf.data(), buf.size());
                    stream = g_memory_input_stream_new_from_bytes(bytes);
                    g_bytes_unref(bytes);
                }
            } else {
                stream = G_INPUT_STREAM(in);
            }
        }
        if (stream == nullptr) stream = g_memory_input_stream_new();
        const gint64 length = (a.status == 200 || a.status == 206) ? static_cast<gint64>(a.length) : 0;
        auto* response = webkit_uri_scheme_response_new(stream, length);
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type",
                                     a.content_type.empty() ? "application/octet-stream" : a.content_type.c_str());
        soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
        soup_message_headers_replace(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
        soup_message_headers_replace(headers, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
        soup_message_headers_replace(headers, "Content-Length", std::to_string(length).c_str());
        if (a.content_range) soup_message_headers_replace(headers, "Content-Range", a.content_range->c_str());
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status), nullptr);
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // ---- commands from the page
    struct PendingReply {
        WebKitScriptMessageReply* reply;
        JSCContext* js;
    };

    static gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        // Only the application's own page may call commands.
        const char* current = impl->view != nullptr ? webkit_web_view_get_uri(impl->view) : nullptr;
        if (!is_app_uri(current)) {
            logger().warn("shell: mesaj ignorat de la o pagină străină");
            webkit_script_message_reply_return_error_message(reply, "refused: not the application's page");
            return TRUE;
        }
        char* text = jsc_value_to_json(value, 0);
        auto parsed = json::parse(text != nullptr ? text : "");
        g_free(text);
        if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
            webkit_script_message_reply_return_error_message(reply, "malformed command message");
            return TRUE;
        }
        std::string cmd = (*parsed)["cmd"].get<std::string>();
        json::Value args = parsed->contains("args") ? (*parsed)["args"] : json::Value::object();

        auto pending = std::make_shared<PendingReply>(
            PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
        auto alive = impl->alive;
        impl->invoke(std::move(cmd), std::move(args), [pending, alive](app::CommandReply r) {
            post_main([pending, alive, r = std::move(r)] {
                deliver_reply(*pending, r);
                webkit_script_message_reply_unref(pending->reply);
                g_object_unref(pending->js);
            });
        });
        return TRUE;
    }

    static void deliver_reply(PendingReply& p, const app::CommandReply& r) {
        switch (r.kind) {
            case app::CommandReply::Kind::result: {
                const std::string text = r.result.dump();
                JSCValue* v = jsc_value_new_from_json(p.js, text.c_str());
                if (v == nullptr) {
                    webkit_script_message_reply_return_error_message(p.reply, "result is not valid JSON");
                    return;
                }
                webkit_script_message_reply_return_value(p.reply, v);
                g_object_unref(v);
                return;
            }
            case app::CommandReply::Kind::error:
                webkit_script_message_reply_return_error_message(p.reply, r.error.to_json().dump().c_str());
                return;
            case app::CommandReply::Kind::rejected:
                webkit_script_message_reply_return_error_message(p.reply, r.rejection.c_str());
                return;
        }
    }

    // The router: the shell's own commands run on the main thread; the rest go to the bridge.
    void invoke(std::string cmd, json::Value args, app::ReplyFn reply) override {
        if (!cmd.starts_with("shell_")) {
            bridge.invoke(std::move(cmd), std::move(args), std::move(reply));
            return;
        }
        post([cmd = std::move(cmd), args = std::move(args), reply = std::move(reply)](Impl& impl) mutable {
            impl.shell_command(cmd, args, std::move(reply));
        });
    }

    void shell_command(const std::string& cmd, const json::Value& args, app::ReplyFn reply) {
        auto refuse = [&](std::string text) { reply(app::CommandReply::refused(std::move(text))); };
        auto string_arg = [&](const char* key) -> std::optional<std::string> {
            if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
            return args[key].get<std::string>();
        };
        if (cmd == "shell_open_url") {
            auto url = string_arg("url");
            if (!url) return refuse("shell_open_url: missing argument url");
            if (!is_external_address(*url)) return refuse("shell_open_url: only http, https, mailto and tel addresses open");
            GError* err = nullptr;
            if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &err)) {
                AppError e = AppError::shell("cannot open the address: " + error_text(err));
                g_clear_error(&err);
                return reply(app::CommandReply::failed(std::move(e)));
            }
            return reply(app::CommandReply::ok(nullptr));
        }
        if (cmd == "shell_reveal") {
            if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array()) {
                return refuse("shell_reveal: missing argument paths");
            }
            std::vector<std::string> paths;
            for (const auto& p : args["paths"]) {
                if (!p.is_string() || !fs::path(p.get<std::string>()).is_absolute()) {
                    return refuse("shell_reveal: paths must be absolute");
                }
                paths.push_back(p.get<std::string>());
            }
            reveal(paths);
            return reply(app::CommandReply::ok(nullptr));
        }
        if (cmd == "shell_open_dialog" || cmd == "shell_save_dialog") {
            const json::Value options = args.is_object() && args.contains("options") && args["options"].is_object()
                                            ? args["options"]
                                            : json::Value::object();
            return file_dialog(cmd == "shell_save_dialog", options, std::move(reply));
        }
        if (cmd == "shell_set_theme") {
            auto theme = string_arg("theme");
            if (!theme || (*theme != "light" && *theme != "dark" && *theme != "system")) {
                return refuse("shell_set_theme: theme must be light, dark or system");
            }
            if (auto* s = gtk_settings_get_default()) {
                g_object_set(s, "gtk-application-prefer-dark-theme", *theme == "dark" ? TRUE : FALSE, nullptr);
            }
            return reply(app::CommandReply::ok(nullptr));
        }
        if (cmd == "shell_window_drag") {
            if (window != nullptr && press_time != 0) {
                gtk_window_begin_move_drag(window, 1, static_cast<int>(press_x), static_cast<int>(press_y), press_time);
            }
            return reply(app::CommandReply::ok(nullptr));
        }
        if (cmd == "shell_window_toggle_maximize") {
            if (window != nullptr) {
                if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
                else gtk_window_maximize(window);
            }
            return reply(app::CommandReply::ok(nullptr));
        }
        bridge.invoke(cmd, args, std::move(reply));
    }

    // Shows files in the file manager (org.freedesktop.FileManager1); without one, opens the
    // folder of the first file.
    void reveal(const std::vector<std::string>& paths) {
        if (paths.empty()) return;
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        for (const auto& p : paths) {
            gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
            if (uri != nullptr) g_variant_builder_add(&uris, "s", uri);
            g_free(uri);
        }
        auto* folder = new std::string(fs::path(paths.front()).parent_path().string());
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        auto open_folder = [](const std::string& dir) {
            gchar* uri = g_filename_to_uri(dir.c_str(), nullptr, nullptr);
            GError* err = nullptr;
            if (uri == nullptr || !g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
                logger().warn("shell: dosarul nu poate fi deschis: {}", error_text(err));
            }
            g_clear_error(&err);
            g_free(uri);
        };
        if (bus == nullptr) {
            g_variant_builder_clear(&uris);
            open_folder(*folder);
            delete folder;
            return;
        }
        g_dbus_connection_call(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                auto* dir = static_cast<std::string*>(data);
                GError* err = nullptr;
                GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
                if (r != nullptr) {
                    g_variant_unref(r);
                } else {
                    g_clear_error(&err);
                    gchar* uri = g_filename_to_uri(dir->c_str(), nullptr, nullptr);
                    GError* e2 = nullptr;
                    if (uri == nullptr || !g_app_info_launch_default_for_uri(uri, nullptr, &e2)) {
                        logger().warn("shell: dosarul nu poate fi deschis: {}", error_text(e2));
                    }
                    g_clear_error(&e2);
                    g_free(uri);
                }
                delete dir;
            },
            folder);
        g_object_unref(bus);
    }

    void file_dialog(bool save, const json::Value& options, app::ReplyFn reply) {
        if (window == nullptr) return reply(app::CommandReply::ok(nullptr));
        auto str = [&](const char* key) -> std::string {
            return options.contains(key) && options[key].is_string() ? options[key].get<std::string>() : std::string();
        };
        const bool directory = options.contains("directory") && options["directory"].is_boolean() && options["directory"].get<bool>();
        const bool multiple = options.contains("multiple") && options["multiple"].is_boolean() && options["multiple"].get<bool>();
        const std::string title = str("title");
        const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                            : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), window, action, nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        if (!save) gtk_file_chooser_set_select_multiple(chooser, multiple);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (options.contains("filters") && options["filters"].is_array()) {
            for (const auto& f : options["filters"]) {
                if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
                GtkFileFilter* filter = gtk_file_filter_new();
                const std::string name = f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "";
                if (!name.empty()) gtk_file_filter_set_name(filter, name.c_str());
                for (const auto& ext : f["extensions"]) {
                    if (!ext.is_string()) continue;
                    const std::string pattern = "*." + ext.get<std::string>();
                    gtk_file_filter_add_pattern(filter, pattern.c_str());
                }
                gtk_file_chooser_add_filter(chooser, filter);
            }
        }
        const std::string def = str("default_path");
        if (!def.empty()) {
            const fs::path p(def);
            if (save) {
                if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
                gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
            } else {
                gtk_file_chooser_set_current_folder(chooser, def.c_str());
            }
        }
        auto* held_reply = new app::ReplyFn(std::move(reply));
        g_object_set_data_full(G_OBJECT(dialog), "save", GINT_TO_POINTER(save ? 1 : 0), nullptr);
        g_signal_connect_data(
            dialog, "response",
            G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                auto* rep = static_cast<app::ReplyFn*>(data);
                const bool is_save = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "save")) != 0;
                json::Ordered result = nullptr;
                if (response == GTK_RESPONSE_ACCEPT) {
                    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                    json::Ordered list = json::Ordered::array();
                    for (GSList* it = files; it != nullptr; it = it->next) {
                        list.push_back(std::string(static_cast<char*>(it->data)));
                        g_free(it->data);
                    }
                    g_slist_free(files);
                    if (is_save) result = list.empty() ? json::Ordered(nullptr) : list.front();
                    else result = list.empty() ? json::Ordered(nullptr) : list;
                }
                (*rep)(app::CommandReply::ok(std::move(result)));
                *rep = nullptr;
                g_object_unref(d);
            }),
            held_reply, [](gpointer data, GClosure*) { delete static_cast<app::ReplyFn*>(data); }, GConnectFlags(0));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    // ---- events to the page
    void deliver_event(const std::string& text) {
        if (view == nullptr || !page_ready) return;
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "payload", "s", text.c_str());
        webkit_web_view_call_async_javascript_function(
            view, "if (typeof window.__vortellEvent === 'function') window.__vortellEvent(payload); return null;", -1,
            g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void emit_drop(const char* kind, json::Ordered paths, int x, int y) {
        json::Ordered payload = json::Ordered::object();
        payload["kind"] = kind;
        payload["paths"] = std::move(paths);
        payload["x"] = x;
        payload["y"] = y;
        json::Ordered message = json::Ordered::object();
        message["event"] = "shell:file_drop";
        message["payload"] = std::move(payload);
        deliver_event(message.dump());
    }

    // ---- navigation lock
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        leave_app(action, uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        leave_app(action, uri);
        return nullptr;
    }

    // An address outside the application: a link the user followed to http(s), mailto or tel
    // opens in the system's handler; anything else (and any navigation a script started on its
    // own) is refused.
    static void leave_app(WebKitNavigationAction* action, const char* uri) {
        const std::string target = uri != nullptr ? uri : "";
        if (webkit_navigation_action_is_user_gesture(action) && is_external_address(target)) {
            GError* err = nullptr;
            if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &err)) {
                logger().warn("shell: adresa nu poate fi deschisă în navigator: {}", error_text(err));
            } else {
                logger().info("shell: adresă deschisă în navigatorul sistemului");
            }
            g_clear_error(&err);
            return;
        }
        logger().warn("shell: navigare refuzată către {}", target.substr(0, 200));
    }

    static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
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

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (event == WEBKIT_LOAD_STARTED) impl->page_ready = false;
        if (event != WEBKIT_LOAD_FINISHED) return;
        const char* uri = webkit_web_view_get_uri(view);
        impl->page_ready = is_app_uri(uri);
        logger().info("shell: pagina încărcată: {}", uri != nullptr ? uri : "");
        if (impl->test_page_loaded) impl->test_page_loaded(uri != nullptr ? uri : "");
        if (!impl->options.test_screenshot.empty() && !impl->screenshot_done) {
            impl->screenshot_done = true;
            // Give the page time to render its first screen.
            g_timeout_add(2000, [](gpointer self2) -> gboolean {
                static_cast<Impl*>(self2)->take_screenshot();
                return G_SOURCE_REMOVE;
            }, impl);
        }
    }

    void take_screenshot() {
        if (view == nullptr) return;
        // A hidden window has nothing to capture: wait (boundedly) until it is shown.
        if (!gtk_widget_get_visible(GTK_WIDGET(window))) {
            if (++screenshot_waits > 60) return;
            g_timeout_add(1000, [](gpointer self) -> gboolean {
                static_cast<Impl*>(self)->take_screenshot();
                return G_SOURCE_REMOVE;
            }, this);
            return;
        }
        webkit_web_view_get_snapshot(
            view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer self) {
                auto* impl = static_cast<Impl*>(self);
                GError* err = nullptr;
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
                if (surface == nullptr) {
                    logger().warn("shell: captura nu a reușit: {}", error_text(err));
                    g_clear_error(&err);
                    return;
                }
                const auto path = impl->options.test_screenshot.string();
                if (cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS) {
                    logger().info("shell: captură scrisă în {}", path);
                }
                cairo_surface_destroy(surface);
            },
            this);
    }

    static gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (ev->button == 1) {
            impl->press_x = ev->x_root;
            impl->press_y = ev->y_root;
            impl->press_time = ev->time;
        }
        return FALSE;
    }

    // ---- file drops: reported to the page with their paths; the view's own handling goes on
    // (a drop that would navigate to the file is refused by the navigation lock).
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->emit_drop(impl->drag_inside ? "over" : "enter", json::Ordered::array(), x, y);
        impl->drag_inside = true;
        return FALSE;
    }
    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->drag_inside && !impl->drop_pending) impl->emit_drop("leave", json::Ordered::array(), 0, 0);
        impl->drag_inside = false;
    }
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) {
        static_cast<Impl*>(self)->drop_pending = true;
        return FALSE;
    }
    static void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                             gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (!impl->drop_pending) return;
        impl->drop_pending = false;
        impl->drag_inside = false;
        json::Ordered paths = json::Ordered::array();
        gchar** uris = gtk_selection_data_get_uris(data);
        for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
            gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
            if (path != nullptr) paths.push_back(std::string(path));
            g_free(path);
        }
        g_strfreev(uris);
        impl->emit_drop("drop", std::move(paths), x, y);
    }
};

namespace {

class PageSink final : public app::EventSink {
public:
    explicit PageSink(std::shared_ptr<Alive> alive) : alive_(std::move(alive)) {}

    Result<void> emit(std::string_view event, const std::string& payload_json) override {
        {
            std::lock_guard lock(alive_->mu);
            if (alive_->impl == nullptr) return fail(AppError::shell("the window is closed"));
        }
        // {"event": ..., "payload": ...} with the payload's text as it came.
        std::string text = R"({"event":)";
        text += json::Value(std::string(event)).dump();
        text += R"(,"payload":)";
        text += payload_json.empty() ? "null" : payload_json;
        text += '}';
        post_main([alive = alive_, text = std::move(text)] {
            Desktop::Impl* impl = nullptr;
            {
                std::lock_guard lock(alive->mu);
                impl = alive->impl;
            }
            if (impl != nullptr) impl->deliver_event(text);
        });
        return {};
    }

private:
    std::shared_ptr<Alive> alive_;
};

}  // namespace

bool display_available() { return gtk_init_check(nullptr, nullptr) != FALSE; }

Desktop::Desktop(ShellOptions options, app::CommandBridge& bridge, ShellHooks hooks)
    : impl_(std::make_unique<Impl>(std::move(options), bridge, std::move(hooks))) {
    {
        std::lock_guard lock(impl_->alive->mu);
        impl_->alive->impl = impl_.get();
    }
    impl_->sink = std::make_shared<PageSink>(impl_->alive);
    const GApplicationFlags flags = impl_->options.unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
    impl_->app = gtk_application_new(impl_->options.app_id.c_str(), flags);
    g_signal_connect(impl_->app, "activate", G_CALLBACK(Impl::on_activate), impl_.get());
}

Desktop::~Desktop() {
    {
        std::lock_guard lock(impl_->alive->mu);
        impl_->alive->impl = nullptr;
    }
    impl_->tray.remove();
    if (impl_->window != nullptr) {
        g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
        gtk_widget_destroy(GTK_WIDGET(impl_->window));
    }
    g_clear_object(&impl_->context);
    g_clear_object(&impl_->app);
}

bool Desktop::hand_over_to_running_instance() {
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &err)) {
        logger().warn("shell: aplicația nu s-a putut înregistra pe magistrala sesiunii: {}", error_text(err));
        g_clear_error(&err);
        return false;
    }
    if (!g_application_get_is_remote(G_APPLICATION(impl_->app))) return false;
    logger().info("shell: Vortell rulează deja; îi cer să-și arate fereastra");
    g_application_activate(G_APPLICATION(impl_->app));
    return true;
}

void Desktop::set_start_hidden(bool hidden) { impl_->options.start_hidden = hidden; }

int Desktop::run() {
    // The application stays alive with its window hidden in the tray.
    g_application_hold(G_APPLICATION(impl_->app));
    impl_->held = true;
    const int status = g_application_run(G_APPLICATION(impl_->app), 0, nullptr);
    if (impl_->hooks.on_exit) impl_->hooks.on_exit();
    return status != 0 ? status : impl_->exit_status;
}

void Desktop::quit(int status) {
    impl_->post([status](Impl& impl) { impl.quit_now(status); });
}

void Desktop::show_main() {
    impl_->post([](Impl& impl) { impl.show_main_now(); });
}

Result<void> Desktop::set_tray_enabled(bool on) {
    impl_->post([on](Impl& impl) {
        if (!on) {
            impl.tray.remove();
            return;
        }
        if (impl.tray.present()) return;
        if (auto built = impl.tray.build(impl.ui_language()); !built) {
            logger().warn("tray: iconița nu a putut fi creată: {}", built.error().text());
        }
    });
    return {};
}

void Desktop::relabel_tray() {
    impl_->post([](Impl& impl) { impl.tray.relabel(impl.ui_language()); });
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

std::shared_ptr<app::EventSink> Desktop::event_sink() { return impl_->sink; }

app::CommandBridge& Desktop::router() { return *impl_; }

void test_on_page_loaded(Desktop& desktop, std::function<void(const std::string&)> fn) {
    static_cast<Desktop::Impl&>(desktop.router()).test_page_loaded = std::move(fn);
}

std::string test_page_uri(Desktop& desktop) {
    auto& impl = static_cast<Desktop::Impl&>(desktop.router());
    const char* uri = impl.view != nullptr ? webkit_web_view_get_uri(impl.view) : nullptr;
    return uri != nullptr ? uri : "";
}

void test_run_javascript(Desktop& desktop, const std::string& body, std::function<void(Result<std::string>)> done) {
    auto& impl = static_cast<Desktop::Impl&>(desktop.router());
    if (impl.view == nullptr) {
        done(fail(AppError::shell("no view")));
        return;
    }
    auto* held = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        impl.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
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
