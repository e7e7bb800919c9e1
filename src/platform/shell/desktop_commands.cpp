#include "platform/shell/desktop_impl.h"

#include <optional>
#include <string>
#include <vector>

namespace vortell::platform::shell {
namespace fs = std::filesystem;

void Desktop::Impl::shell_command(const std::string& cmd, const json::Value& args, bridge::ReplyFn reply) {
    auto refuse = [&](std::string text) { reply(bridge::CommandReply::refused(std::move(text))); };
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
            return reply(bridge::CommandReply::failed(std::move(e)));
        }
        return reply(bridge::CommandReply::ok(nullptr));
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
        return reply(bridge::CommandReply::ok(nullptr));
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
        return reply(bridge::CommandReply::ok(nullptr));
    }
    if (cmd == "shell_window_drag") {
        if (window != nullptr && press_time != 0) {
            gtk_window_begin_move_drag(window, 1, static_cast<int>(press_x), static_cast<int>(press_y), press_time);
        }
        return reply(bridge::CommandReply::ok(nullptr));
    }
    if (cmd == "shell_window_toggle_maximize") {
        if (window != nullptr) {
            if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
            else gtk_window_maximize(window);
        }
        return reply(bridge::CommandReply::ok(nullptr));
    }
    bridge.invoke(cmd, args, std::move(reply));
}

void Desktop::Impl::reveal(const std::vector<std::string>& paths) {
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
            desktop_log().warn("shell: dosarul nu poate fi deschis: {}", error_text(err));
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
                    desktop_log().warn("shell: dosarul nu poate fi deschis: {}", error_text(e2));
                }
                g_clear_error(&e2);
                g_free(uri);
            }
            delete dir;
        },
        folder);
    g_object_unref(bus);
}

}  // namespace vortell::platform::shell
