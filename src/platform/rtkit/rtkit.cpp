/*
 * Asks a system bus service to raise the priority of one thread and answers the value it accepted.
 * Both requests take the same path: open a bus connection, read the service's bound, clamp the
 * wanted value to it, then send the request. The real-time one must also bring the process's
 * RLIMIT_RTTIME down before it asks. Nothing is kept between calls; install hands both to the
 * runtime as its brokers and passes errors on as plain text.
 */
#include "platform/rtkit/rtkit.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/runtime/thread_priority.h"

namespace vortell::platform::rtkit {

namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
// What rtkit allows when it does not say (versions without the properties).
constexpr std::int64_t kDefaultRtTimeUsec = 200'000;

struct Unref {
    void operator()(GDBusConnection* c) const { g_object_unref(c); }
    void operator()(GVariant* v) const { g_variant_unref(v); }
    void operator()(GError* e) const { g_error_free(e); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;
using Variant = std::unique_ptr<GVariant, Unref>;
using Error = std::unique_ptr<GError, Unref>;

AppError failed(const char* what, GError* raw) {
    Error e(raw);
    return AppError::make(ErrorCode::internal, std::string("RealtimeKit: ") + what + ": " + (e ? e->message : "?"));
}

Result<Connection> system_bus() {
    GError* error = nullptr;
    std::unique_ptr<gchar, decltype(&g_free)> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error),
                                                      &g_free);
    if (!address) return fail(failed("magistrala sistemului", error));
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, &error);
    if (bus == nullptr) return fail(failed("magistrala sistemului", error));
    // With exit-on-close set, GLib would end the process when the bus drops the connection.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return Connection(bus);
}

// A property of the service, or none when it has no such property.
std::optional<Variant> property(GDBusConnection* bus, const char* name, int timeout_ms) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", kService, name), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    // Any failure, a timeout included, counts as no property, and the caller goes on with its
    // fallback.
    if (reply == nullptr) {
        Error drop(error);
        return std::nullopt;
    }
    Variant owned(reply);
    GVariant* inner = nullptr;
    // The v format hands over a reference of its own to the inner value, which therefore outlives
    // the reply freed at return.
    g_variant_get(reply, "(v)", &inner);
    return Variant(inner);
}

}  // namespace

Result<int> make_realtime(pid_t tid, int priority, std::chrono::milliseconds timeout) {
    const int timeout_ms = static_cast<int>(timeout.count());
    auto bus = VT_TRY(system_bus());

    // The fallback is the wanted priority itself, so without the property no upper limit is
    // applied on this side.
    int max_priority = priority;
    if (auto v = property(bus.get(), "MaxRealtimePriority", timeout_ms)) {
        if (g_variant_is_of_type(v->get(), G_VARIANT_TYPE_INT32)) max_priority = g_variant_get_int32(v->get());
    }
    std::int64_t rttime_usec = kDefaultRtTimeUsec;
    if (auto v = property(bus.get(), "RTTimeUSecMax", timeout_ms)) {
        if (g_variant_is_of_type(v->get(), G_VARIANT_TYPE_INT64)) rttime_usec = g_variant_get_int64(v->get());
    }
    // The inner max keeps the bounds of clamp in order, as it requires. Priority 30 with a maximum
    // of 20 asks for 20; with a maximum of 0 it asks for 1.
    const int asked = std::clamp(priority, 1, std::max(max_priority, 1));

    // The service grants nothing to a process whose real-time threads could run unbounded.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) {
        return fail(AppError::make(ErrorCode::internal, "RealtimeKit: RLIMIT_RTTIME nu se poate citi"));
    }
    const auto wanted = static_cast<rlim_t>(std::max<std::int64_t>(rttime_usec, 1));
    // Both limits only go down, since raising the hard one needs a privilege. Soft 150000 and hard
    // unlimited with 200000 wanted become 150000 and 200000. They belong to the whole process and
    // stay lowered if the request is then refused.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > wanted) {
        limit.rlim_cur = std::min(limit.rlim_cur, wanted);
        limit.rlim_max = std::min(limit.rlim_max, wanted);
        if (::setrlimit(RLIMIT_RTTIME, &limit) != 0) {
            return fail(AppError::make(ErrorCode::internal, "RealtimeKit: RLIMIT_RTTIME nu se poate stabili"));
        }
    }

    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), kService, kPath, kService, "MakeThreadRealtimeWithPID",
        g_variant_new("(ttu)", static_cast<guint64>(::getpid()), static_cast<guint64>(tid), static_cast<guint32>(asked)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (reply == nullptr) return fail(failed("cererea a fost refuzată", error));
    g_variant_unref(reply);
    return asked;
}

Result<int> make_high_priority(pid_t tid, int nice, std::chrono::milliseconds timeout) {
    const int timeout_ms = static_cast<int>(timeout.count());
    auto bus = VT_TRY(system_bus());
    int min_nice = nice;
    if (auto v = property(bus.get(), "MinNiceLevel", timeout_ms)) {
        if (g_variant_is_of_type(v->get(), G_VARIANT_TYPE_INT32)) min_nice = g_variant_get_int32(v->get());
    }
    // The result is never above 0: -15 with a minimum of -11 asks for -11, and 5 asks for 0. The
    // inner min keeps the bounds in order when the minimum is positive.
    const int asked = std::clamp(nice, std::min(min_nice, 0), 0);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), kService, kPath, kService, "MakeThreadHighPriorityWithPID",
        g_variant_new("(tti)", static_cast<guint64>(::getpid()), static_cast<guint64>(tid), static_cast<gint32>(asked)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (reply == nullptr) return fail(failed("cererea a fost refuzată", error));
    g_variant_unref(reply);
    return asked;
}

void install() {
    runtime::set_realtime_broker([](pid_t tid, int priority) -> std::expected<int, std::string> {
        // Runs with the default timeout of 2 s: two property reads and the request can hold the
        // asking thread for about 6 s once connected.
        auto granted = make_realtime(tid, priority);
        if (!granted) return std::unexpected(granted.error().message);
        return *granted;
    });
    runtime::set_priority_broker([](pid_t tid, int nice) -> std::expected<int, std::string> {
        auto granted = make_high_priority(tid, nice);
        if (!granted) return std::unexpected(granted.error().message);
        return *granted;
    });
}

}  // namespace vortell::platform::rtkit
