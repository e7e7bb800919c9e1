#include "platform/shell/tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <string>

#include "core/i18n.h"
#include "core/log.h"
#include "platform/shell/log_impl.h"

namespace vortell::platform::shell {
namespace {

constexpr i18n::Text kShowLabel{"Deschide Vortell", "Open Vortell", "Apri Vortell", "Abrir Vortell"};
constexpr i18n::Text kQuitLabel{"Închide Vortell", "Quit Vortell", "Esci da Vortell", "Salir de Vortell"};

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";

constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

}  // namespace

struct Tray::Impl {
    Callbacks callbacks;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint object_id = 0;
    guint name_id = 0;
    guint watch_id = 0;
    std::string bus_name;
    DbusmenuServer* menu_server = nullptr;
    DbusmenuMenuitem* show_item = nullptr;
    DbusmenuMenuitem* quit_item = nullptr;
    bool host_missing_logged = false;
    bool host_present = false;  // a tray host (the watcher) is on the bus

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // A left click (released) in the host: bring the window back.
        if (g_strcmp0(method, "Activate") == 0 && impl->callbacks.show) impl->callbacks.show();
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError** error, gpointer) {
        if (g_strcmp0(name, "Category") == 0) return g_variant_new_string("ApplicationStatus");
        if (g_strcmp0(name, "Id") == 0) return g_variant_new_string("vortell");
        if (g_strcmp0(name, "Title") == 0) return g_variant_new_string("Vortell");
        if (g_strcmp0(name, "Status") == 0) return g_variant_new_string("Active");
        if (g_strcmp0(name, "IconName") == 0) return g_variant_new_string("audio-input-microphone");
        if (g_strcmp0(name, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
        if (g_strcmp0(name, "Menu") == 0) return g_variant_new_object_path(kMenuPath);
        if (g_strcmp0(name, "ToolTip") == 0) {
            return g_variant_new_parsed("('', @a(iiay) [], 'Vortell', '')");
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", name);
        return nullptr;
    }

    static void on_watcher_appeared(GDBusConnection* conn, const gchar*, const gchar*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->host_present = true;
        g_dbus_connection_call(conn, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", impl->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                               nullptr, nullptr, nullptr);
        tray_logger().info("tray: iconița a fost înregistrată la gazda din bara de sistem");
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->host_present = false;
        if (!impl->host_missing_logged) {
            impl->host_missing_logged = true;
            tray_logger().warn("tray: nu există gazdă pentru iconiță în bara de sistem ({}); continui fără ea", kWatcher);
        }
    }

    static void on_menu_item(DbusmenuMenuitem* item, guint, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        const int id = dbusmenu_menuitem_get_id(item);
        if (id == kTrayMenuShow && impl->callbacks.show) impl->callbacks.show();
        if (id == kTrayMenuQuit && impl->callbacks.quit) impl->callbacks.quit();
    }

    void set_labels(int lang) {
        const auto l = static_cast<std::uint8_t>(lang);
        dbusmenu_menuitem_property_set(show_item, DBUSMENU_MENUITEM_PROP_LABEL, std::string(kShowLabel.in(l)).c_str());
        dbusmenu_menuitem_property_set(quit_item, DBUSMENU_MENUITEM_PROP_LABEL, std::string(kQuitLabel.in(l)).c_str());
    }
};

Tray::Tray(Callbacks callbacks) : impl_(std::make_unique<Impl>()) { impl_->callbacks = std::move(callbacks); }

Tray::~Tray() { remove(); }

bool Tray::present() const { return impl_->object_id != 0; }

bool Tray::shown() const { return present() && impl_->host_present; }

Result<void> Tray::build(int lang) {
    if (present()) return {};
    auto& m = *impl_;
    GError* err = nullptr;
    m.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (m.bus == nullptr) {
        AppError e{ErrorCode::internal, std::string("no session bus: ") + (err ? err->message : "?")};
        g_clear_error(&err);
        return std::unexpected(std::move(e));
    }
    m.node = g_dbus_node_info_new_for_xml(kIntrospection, &err);
    static const GDBusInterfaceVTable vtable = {Impl::on_method, Impl::on_property, nullptr, {}};
    m.object_id = g_dbus_connection_register_object(m.bus, kItemPath, m.node->interfaces[0], &vtable, &m, nullptr, &err);
    if (m.object_id == 0) {
        AppError e{ErrorCode::internal, std::string("cannot export the tray item: ") + (err ? err->message : "?")};
        g_clear_error(&err);
        g_dbus_node_info_unref(m.node);
        m.node = nullptr;
        g_clear_object(&m.bus);
        return std::unexpected(std::move(e));
    }

    // The menu: show, separator, quit, with fixed ids.
    DbusmenuMenuitem* root = dbusmenu_menuitem_new_with_id(0);
    m.show_item = dbusmenu_menuitem_new_with_id(kTrayMenuShow);
    DbusmenuMenuitem* separator = dbusmenu_menuitem_new_with_id(2);
    dbusmenu_menuitem_property_set(separator, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    m.quit_item = dbusmenu_menuitem_new_with_id(kTrayMenuQuit);
    m.set_labels(lang);
    for (auto* item : {m.show_item, m.quit_item}) {
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(Impl::on_menu_item), &m);
    }
    dbusmenu_menuitem_child_append(root, m.show_item);
    dbusmenu_menuitem_child_append(root, separator);
    dbusmenu_menuitem_child_append(root, m.quit_item);
    m.menu_server = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(m.menu_server, root);
    g_object_unref(separator);
    g_object_unref(root);

    m.bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    m.name_id = g_bus_own_name_on_connection(m.bus, m.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                             nullptr, nullptr);
    m.watch_id = g_bus_watch_name_on_connection(m.bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                Impl::on_watcher_appeared, Impl::on_watcher_vanished, &m, nullptr);
    tray_logger().info("tray: iconița este exportată ca {}", m.bus_name);
    return {};
}

void Tray::remove() {
    auto& m = *impl_;
    if (m.object_id == 0) return;
    if (m.watch_id != 0) g_bus_unwatch_name(m.watch_id);
    if (m.name_id != 0) g_bus_unown_name(m.name_id);
    g_dbus_connection_unregister_object(m.bus, m.object_id);
    g_clear_object(&m.menu_server);
    g_clear_object(&m.show_item);
    g_clear_object(&m.quit_item);
    if (m.node != nullptr) g_dbus_node_info_unref(m.node);
    g_clear_object(&m.bus);
    m = Impl{std::move(m.callbacks)};
    tray_logger().info("tray: iconița a fost retrasă");
}

void Tray::relabel(int lang) {
    if (!present()) return;
    impl_->set_labels(lang);
}

}  // namespace vortell::platform::shell
