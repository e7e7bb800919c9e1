/*
 * Shows the native file chooser for the page and reports files dragged onto the view. A dialog is
 * set up from the page's options and shown without blocking; its response signal later answers the
 * command with paths, or with null when nothing was chosen. Drags arrive as a series of GTK
 * signals, which two flags turn into enter, over, leave and drop events for the page. The drag
 * handlers watch without claiming the drag, so the view's own handling continues.
 */
#include "platform/shell/desktop_impl.h"

#include <string>

#include "bridge/reply_text.h"
#include "core/path_text.h"

namespace vortell::platform::shell {
namespace fs = std::filesystem;

// The parameter hides the shell's own options member, which is why that one is reached through
// this. Without a window the answer is null, the same as for a cancelled dialog.
void Desktop::Impl::file_dialog(bool save, const json::Value& options, bridge::ReplyFn reply) {
    // The test mode: the answer a test queued, never a dialog nobody could click.
    if (const auto& answers = this->options.test_dialog_answers) return reply(bridge::CommandReply::ok(answers->take(save)));
    if (window == nullptr) return reply(bridge::CommandReply::ok(nullptr));
    // A missing key and a value that is not a string both read as empty text, which the code below
    // treats as not given.
    auto str = [&](const char* key) -> std::string {
        return options.contains(key) && options[key].is_string() ? options[key].get<std::string>() : std::string();
    };
    const bool directory = options.contains("directory") && options["directory"].is_boolean() && options["directory"].get<bool>();
    const bool multiple = options.contains("multiple") && options["multiple"].is_boolean() && options["multiple"].get<bool>();
    const std::string title = str("title");
    // Saving wins over directory: with both set, a save dialog is shown.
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
            // A malformed filter is skipped and the rest still apply.
            if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            const std::string name = f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "";
            if (!name.empty()) gtk_file_filter_set_name(filter, name.c_str());
            for (const auto& ext : f["extensions"]) {
                if (!ext.is_string()) continue;
                // Extensions come without their dot: "wav" becomes "*.wav".
                const std::string pattern = "*." + ext.get<std::string>();
                gtk_file_filter_add_pattern(filter, pattern.c_str());
            }
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }
    // Paths go to the page and come back in the form of core/path_text.h, which keeps a name's
    // bytes that are not UTF-8.
    const std::string def = path_text::bytes(str("default_path"));
    if (!def.empty()) {
        const fs::path p(def);
        // When saving, "/rec/take.wav" opens in "/rec" with "take.wav" filled in, and a bare
        // "take.wav" sets just the name. When opening, the whole path is taken as the folder to
        // start in.
        if (save) {
            if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        } else {
            gtk_file_chooser_set_current_folder(chooser, def.c_str());
        }
    }
    // The answer comes after this function has returned, so the reply moves to the heap. The
    // signal connection owns it and deletes it through its destroy notifier, so the handler itself
    // must not.
    auto* held_reply = new bridge::ReplyFn(std::move(reply));
    // The handler is a plain C callback and cannot capture, so the kind of dialog travels on the
    // dialog object.
    g_object_set_data_full(G_OBJECT(dialog), "save", GINT_TO_POINTER(save ? 1 : 0), nullptr);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            auto* rep = static_cast<bridge::ReplyFn*>(data);
            const bool is_save = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "save")) != 0;
            // Stays null for a cancel, a closed dialog or any response other than accept.
            json::Ordered result = nullptr;
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                json::Ordered list = json::Ordered::array();
                for (GSList* it = files; it != nullptr; it = it->next) {
                    list.push_back(path_text::text(std::string_view(static_cast<char*>(it->data))));
                    // The list and its strings are separate allocations: each name is freed here,
                    // the list's nodes after the loop.
                    g_free(it->data);
                }
                g_slist_free(files);
                // Saving answers with one string, "/rec/a.wav"; opening answers with an array even
                // for a single file, ["/rec/a.wav"].
                if (is_save) result = list.empty() ? json::Ordered(nullptr) : list.front();
                else result = list.empty() ? json::Ordered(nullptr) : list;
            }
            (*rep)(bridge::CommandReply::ok(std::move(result)));
            *rep = nullptr;
            // Gives back the reference from creating the dialog. This may destroy the dialog and
            // the held reply with it, so it must stay last.
            g_object_unref(d);
        }),
        held_reply, [](gpointer data, GClosure*) { delete static_cast<bridge::ReplyFn*>(data); }, GConnectFlags(0));
    // Showing returns at once. The response handler has to be connected by now, and the reference
    // held since creation keeps the dialog alive until it responds.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void Desktop::Impl::emit_drop(const char* kind, json::Ordered paths, int x, int y) {
    json::Ordered payload = json::Ordered::object();
    payload["kind"] = kind;
    payload["paths"] = std::move(paths);
    payload["x"] = x;
    payload["y"] = y;
    // Delivered directly rather than through the sink, as the drag signals already run on the main
    // thread. A payload that cannot be written as JSON is sent as null.
    deliver_event(bridge::event_text("shell:file_drop", bridge::json_text(payload).value_or("null")));
}

gboolean Desktop::Impl::on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // The first motion of a drag is "enter" and later ones are "over", until a leave or a drop
    // clears the flag.
    impl->emit_drop(impl->drag_inside ? "over" : "enter", json::Ordered::array(), x, y);
    impl->drag_inside = true;
    return FALSE;
}

void Desktop::Impl::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Once a drop is pending, a leave belongs to that drop and is not reported. The 0, 0 of a real
    // leave is a filler, not a position.
    if (impl->drag_inside && !impl->drop_pending) impl->emit_drop("leave", json::Ordered::array(), 0, 0);
    impl->drag_inside = false;
}

gboolean Desktop::Impl::on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) {
    // The files are not known yet; the flag tells the data handler that the next data belongs to a
    // drop.
    static_cast<Impl*>(self)->drop_pending = true;
    return FALSE;
}

void Desktop::Impl::on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                         gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Data may also be fetched while a drag is still hovering; without a pending drop it is not
    // reported.
    if (!impl->drop_pending) return;
    // Cleared before the event goes out, so data delivered a second time for the same drop is
    // ignored.
    impl->drop_pending = false;
    impl->drag_inside = false;
    json::Ordered paths = json::Ordered::array();
    gchar** uris = gtk_selection_data_get_uris(data);
    for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
        // A file name need not be UTF-8: the page gets it in the form that keeps its bytes.
        gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
        // A URI that names no local file, such as an http link, gives no path and is skipped. The
        // drop is reported even if the list ends up empty.
        if (path != nullptr) paths.push_back(path_text::text(std::string_view(path)));
        g_free(path);
    }
    g_strfreev(uris);
    impl->emit_drop("drop", std::move(paths), x, y);
}

}  // namespace vortell::platform::shell
