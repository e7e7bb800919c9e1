/*
 * Carries out the commands the page gives to the shell itself: opening addresses, showing files,
 * dialogs, the theme and the window. Each command checks its arguments first and refuses bad ones
 * with plain text, while an action that was tried and did not work answers as a failure. The
 * simple ones answer before returning; dialogs and test scripts take the reply function along and
 * answer through it later. The test commands sit behind an option and drive the page by script or
 * by synthetic mouse events.
 */
#include "platform/shell/desktop_impl.h"

#include <optional>
#include <string>
#include <vector>

#include "core/path_text.h"

namespace vortell::platform::shell {
namespace fs = std::filesystem;

void Desktop::Impl::shell_command(const std::string& cmd, const json::Value& args, bridge::ReplyFn reply) {
    // Works on the caller's reply by reference, so it must not be used once reply has been moved
    // into another call.
    auto refuse = [&](std::string text) { reply(bridge::CommandReply::refused(std::move(text))); };
    auto string_arg = [&](const char* key) -> std::optional<std::string> {
        // A wrong type counts as absent: {"url": 5} is answered with "missing argument url", just
        // like {}.
        if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
        return args[key].get<std::string>();
    };
    if (cmd == "shell_open_url") {
        auto url = string_arg("url");
        if (!url) return refuse("shell_open_url: missing argument url");
        // Must come before the launch, which would pass other schemes, such as file:, to whatever
        // handler the system has for them.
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
        // The whole list is checked before anything is shown: ["/rec/a.wav", "b.wav"] is refused
        // because of its second entry, and the first is not revealed either. An empty list passes
        // and does nothing.
        for (const auto& p : args["paths"]) {
            // In the page's form of a path (core/path_text.h): back to its own bytes.
            if (!p.is_string() || !path_text::path(p.get<std::string>()).is_absolute()) {
                return refuse("shell_reveal: paths must be absolute");
            }
            paths.push_back(path_text::bytes(p.get<std::string>()));
        }
        reveal(paths);
        // Sent without waiting for the file manager; if showing the files fails later, that
        // reaches the log and not the page.
        return reply(bridge::CommandReply::ok(nullptr));
    }
    if (cmd == "shell_open_dialog" || cmd == "shell_save_dialog") {
        // Missing or malformed options become an empty object, so the dialog can look up keys
        // without checking the type again. Within this block the name hides the shell's own
        // options member.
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
            // GTK has just this one switch here: "dark" turns the preference on, "light" and
            // "system" both turn it off.
            g_object_set(s, "gtk-application-prefer-dark-theme", *theme == "dark" ? TRUE : FALSE, nullptr);
        }
        return reply(bridge::CommandReply::ok(nullptr));
    }
    if (cmd == "shell_window_drag") {
        // GTK starts a move from the button press that caused it, so the stored press supplies the
        // time and the position, which GTK reads as root window coordinates. A time of 0 means no
        // press has been recorded, and the page still gets an ok.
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
    // With the option off, a shell_test_ name falls through to the bridge like any other name not
    // handled above.
    if (options.test_window_control && cmd.starts_with("shell_test_")) return test_command(cmd, args, std::move(reply));
    bridge.invoke(cmd, args, std::move(reply));
}

// A press and release of the first button at page pixel x, y, handed to GTK's own event handling
// as the window system's events are: the view cannot tell them from the user's.
bool Desktop::Impl::test_click(double x, double y) {
    // The caller must have made sure that the view exists. A view that is not realized yet has no
    // GDK window, and the click then reports false.
    GtkWidget* widget = GTK_WIDGET(view);
    GdkWindow* target = gtk_widget_get_window(widget);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (target == nullptr || pointer == nullptr) return false;
    // A view without a window of its own draws into its parent's, at its allocation.
    int wx = 0, wy = 0;
    if (!gtk_widget_get_has_window(widget)) {
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        wx = a.x;
        wy = a.y;
    }
    int root_x = 0, root_y = 0;
    gdk_window_get_origin(target, &root_x, &root_y);
    // GDK event times are 32-bit milliseconds, so the microsecond clock is divided by 1000 and cut
    // to that width.
    const guint32 time = static_cast<guint32>(g_get_monotonic_time() / 1000);
    // Motion and button events are different structs with the same field names, hence the generic
    // parameter. With the view at (0, 40) in a parent whose origin is (100, 200), page pixel (10,
    // 5) gives x, y = (10, 45) and root (110, 245).
    auto place = [&](auto& e, guint32 at) {
        e.window = GDK_WINDOW(g_object_ref(target));  // released with the event
        e.time = at;
        e.x = wx + x;
        e.y = wy + y;
        e.x_root = root_x + wx + x;
        e.y_root = root_y + wy + y;
    };
    auto send = [&](GdkEventType type, guint32 at) {
        GdkEvent* ev = gdk_event_new(type);
        if (type == GDK_MOTION_NOTIFY) {
            place(ev->motion, at);
        } else {
            place(ev->button, at);
            ev->button.button = 1;
            // The state describes the buttons as they were just before the event: none held at the
            // press, the first one held at the release.
            ev->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
        }
        gdk_event_set_device(ev, pointer);
        gtk_main_do_event(ev);
        gdk_event_free(ev);
    };
    // The motion comes first so that the pointer is already at the spot when the button goes down;
    // the rising times keep the three in order.
    send(GDK_MOTION_NOTIFY, time);
    send(GDK_BUTTON_PRESS, time + 1);
    send(GDK_BUTTON_RELEASE, time + 2);
    return true;
}

void Desktop::Impl::test_command(const std::string& cmd, const json::Value& args, bridge::ReplyFn reply) {
    auto refuse = [&](std::string text) { reply(bridge::CommandReply::refused(std::move(text))); };
    if (cmd == "shell_test_script") {
        if (!args.is_object() || !args.contains("body") || !args["body"].is_string()) {
            return refuse("shell_test_script: missing argument body");
        }
        if (!page_ready) return reply(bridge::CommandReply::failed(AppError::shell("the page is not loaded")));
        // The reply moves into the callback and is answered when the script finishes, so refuse is
        // of no use past this point.
        return run_script(args["body"].get<std::string>(), [reply = std::move(reply)](Result<std::string> r) {
            if (!r) return reply(bridge::CommandReply::failed(r.error()));
            auto value = json::parse_ordered(*r);
            // A result that does not parse as JSON is answered as null, not as a failure.
            reply(bridge::CommandReply::ok(value ? std::move(*value) : json::Ordered(nullptr)));
        });
    }
    if (cmd == "shell_test_click") {
        const bool numbers = args.is_object() && args.contains("x") && args["x"].is_number() && args.contains("y") &&
                             args["y"].is_number();
        if (!numbers) return refuse("shell_test_click: x and y must be numbers");
        if (view == nullptr || !page_ready) return refuse("shell_test_click: the page is not shown");
        if (!test_click(args["x"].get<double>(), args["y"].get<double>())) {
            return reply(bridge::CommandReply::failed(AppError::shell("the click could not be delivered")));
        }
        return reply(bridge::CommandReply::ok(nullptr));
    }
    refuse("Command " + cmd + " not found");
}

void Desktop::Impl::reveal(const std::vector<std::string>& paths) {
    // The fallback folder is taken from the first path, so the list must not be empty below this
    // line.
    if (paths.empty()) return;
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& p : paths) {
        gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
        // A path that cannot be turned into a URI is left out, and the others are still shown.
        if (uri != nullptr) g_variant_builder_add(&uris, "s", uri);
        g_free(uri);
    }
    // For "/rec/a.wav" this is "/rec". It lives on the heap because the D-Bus callback needs it
    // after this function has returned; either that callback or the branch without a bus deletes
    // it.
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
        // Without a call to consume the builder, its contents have to be released by hand.
        g_variant_builder_clear(&uris);
        open_folder(*folder);
        delete folder;
        return;
    }
    // Asynchronous, so a slow file manager does not block the window; after 5000 ms the call
    // counts as failed. Building the "(ass)" value uses up the URI builder.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* dir = static_cast<std::string*>(data);
            GError* err = nullptr;
            GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
            // A null result covers an absent service, an error and a timeout alike, and each leads
            // to opening the folder instead.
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
    // The pending call keeps its own reference to the connection, so ours can go now.
    g_object_unref(bus);
}

}  // namespace vortell::platform::shell
