#include "platform/keyring/keyring.h"

#include <libsecret/secret.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/i18n.h"
#include "secrets/errors.h"

namespace vortell::platform::keyring {
namespace {

constexpr i18n::Text kLocked{"inelul de chei este blocat", "the keyring is locked",
                             "il portachiavi è bloccato", "el depósito de claves está bloqueado"};
constexpr i18n::Text kUnreadable{"elementul nu a putut fi citit", "the item could not be read",
                                 "l'elemento non è stato letto", "el elemento no se pudo leer"};
constexpr i18n::Text kNoFolder{"identitatea seifului acestui dosar de date nu a putut fi citită",
                               "this data folder's vault identity could not be read",
                               "l'identità della cassaforte di questa cartella dei dati non è stata letta",
                               "la identidad de la caja fuerte de esta carpeta de datos no se pudo leer"};
constexpr i18n::Text kClaimBusy{"alt dosar de date preia seiful; încearcă din nou",
                                "another data folder is taking over the vault; try again",
                                "un'altra cartella dei dati sta rilevando la cassaforte; riprova",
                                "otra carpeta de datos está tomando la caja fuerte; inténtalo de nuevo"};

// The attribute that ties an item to its data folder; items of older versions lack it.
constexpr const char* kFolderAttribute = "folder";

// Items are found by their two attributes only, whatever schema name they were stored with.
const SecretSchema kSchema = {"ro.vortell.app.Secret",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

AppError layer_error(GError* raw) {
    ErrorPtr e(raw);
    return secrets::keyring_error(e && e->message ? e->message : "?");
}

Result<ServicePtr> connect() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) return fail(layer_error(error));
    if (error) g_error_free(error);
    return ServicePtr(service);
}

// The Secret Service for a backend of a named folder.
Result<ServicePtr> connect_for(const KeyringOptions& options) {
    if (options.folder.empty()) return fail(secrets::keyring_error(kNoFolder.str()));
    return connect();
}

// The attribute table refers to the strings; they must outlive it. An empty account is left out
// (a search for every item of a service).
HashPtr attributes(const std::string& service, const std::string* folder, const std::string& account) {
    GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    if (folder) g_hash_table_insert(t, const_cast<char*>(kFolderAttribute), const_cast<char*>(folder->c_str()));
    if (!account.empty()) g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return HashPtr(t);
}

// Searches, with unlock unless `unlock` is false: the service may then prompt for the
// collection's password. Items that are still locked afterwards make the search fail, so a refused
// prompt is never taken for absence.
Result<ItemList> search(SecretService* service, GHashTable* attrs, int flags, bool unlock = true) {
    GError* error = nullptr;
    if (unlock) flags |= SECRET_SEARCH_UNLOCK;
    GList* found = secret_service_search_sync(service, &kSchema, attrs, static_cast<SecretSearchFlags>(flags),
                                              nullptr, &error);
    ItemList items(found);
    if (error) return fail(layer_error(error));
    for (GList* l = items.get(); l; l = l->next) {
        if (secret_item_get_locked(SECRET_ITEM(l->data))) {
            return fail(secrets::keyring_error(kLocked.str()));
        }
    }
    return items;
}

// ---- taking over the items of older versions ------------------------------------------------------

// The bus name that makes one process at a time take over unowned items. The Secret Service has
// no compare-and-set: two folders that both saw an unowned vault would both label it theirs. A
// bus name is owned by one connection at a time and freed by the bus when its owner dies, and
// its scope is exactly that of the Secret Service the items live in: the session bus.
constexpr const char* kClaimName = "ro.vortell.app.VaultClaim";
// How long a take-over waits for another folder's. Theirs is a few calls without a prompt, so a
// name held this long belongs to a process that hangs.
constexpr std::chrono::seconds kClaimWait{10};
constexpr std::chrono::milliseconds kClaimPoll{10};
// Bus name requests (org.freedesktop.DBus): DO_NOT_QUEUE, and the answers that give the name.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
constexpr guint32 kExists = 3;

// Threads of one process share one bus connection, for which the name is already owned: they are
// kept apart by this lock.
std::mutex claim_mutex;

class ClaimLock {
  public:
    static Result<ClaimLock> take(GDBusConnection* bus) {
        const auto deadline = std::chrono::steady_clock::now() + kClaimWait;
        for (;;) {
            GError* error = nullptr;
            VariantPtr reply(g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", kClaimName, kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, &error));
            if (!reply) return fail(layer_error(error));
            guint32 answer = 0;
            g_variant_get(reply.get(), "(u)", &answer);
            if (answer == kPrimaryOwner || answer == kAlreadyOwner) return ClaimLock(bus);
            if (answer != kExists || std::chrono::steady_clock::now() >= deadline) {
                return fail(secrets::keyring_error(kClaimBusy.str()));
            }
            std::this_thread::sleep_for(kClaimPoll);
        }
    }
    ClaimLock(ClaimLock&& other) noexcept : bus_(std::exchange(other.bus_, nullptr)) {}
    ClaimLock(const ClaimLock&) = delete;
    ClaimLock& operator=(const ClaimLock&) = delete;
    ClaimLock& operator=(ClaimLock&&) = delete;
    ~ClaimLock() {
        if (!bus_) return;
        // A name that cannot be given back is freed by the bus when this process ends.
        VariantPtr reply(g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "ReleaseName",
                                                     g_variant_new("(s)", kClaimName), G_VARIANT_TYPE("(u)"),
                                                     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    }

  private:
    explicit ClaimLock(GDBusConnection* bus) : bus_(bus) {}
    GDBusConnection* bus_;
};

// The item's attributes as the service holds them now: the proxy's copy may predate another
// folder's take-over, and only what the service says may decide whether the item is still unowned.
Result<HashPtr> current_attributes(SecretService* service, SecretItem* item) {
    GError* error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), g_dbus_proxy_get_name(G_DBUS_PROXY(service)),
        g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    if (!reply) return fail(layer_error(error));
    VariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
    VariantPtr dict(g_variant_get_variant(boxed.get()));
    if (!g_variant_is_of_type(dict.get(), G_VARIANT_TYPE("a{ss}"))) {
        return fail(secrets::keyring_error(kUnreadable.str()));
    }
    HashPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    GVariantIter iter;
    g_variant_iter_init(&iter, dict.get());
    gchar* key = nullptr;
    gchar* value = nullptr;
    while (g_variant_iter_next(&iter, "{ss}", &key, &value)) g_hash_table_replace(table.get(), key, value);
    return table;
}

}  // namespace

KeyringBackend::KeyringBackend(KeyringOptions options) : options_(std::move(options)) {}

Result<std::optional<std::string>> KeyringBackend::get(std::string_view name) {
    auto service = connect_for(options_);
    if (!service) return fail(std::move(service).error());
    const std::string account(name);
    auto attrs = attributes(options_.service, &options_.folder, account);
    auto items = search(service->get(), attrs.get(), SECRET_SEARCH_LOAD_SECRETS);
    if (!items) return fail(std::move(items).error());
    if (!*items) return std::optional<std::string>{};
    ValuePtr value(secret_item_get_secret(SECRET_ITEM(items->get()->data)));
    if (!value) return fail(secrets::keyring_error(kUnreadable.str()));
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return std::optional<std::string>{std::string(data ? data : "", data ? length : 0)};
}

Result<void> KeyringBackend::set(std::string_view name, std::string_view text) {
    auto service = connect_for(options_);
    if (!service) return fail(std::move(service).error());
    const std::string account(name);
    auto attrs = attributes(options_.service, &options_.folder, account);
    auto items = search(service->get(), attrs.get(), SECRET_SEARCH_ALL);
    if (!items) return fail(std::move(items).error());
    ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    GError* error = nullptr;
    if (*items) {
        for (GList* l = items->get(); l; l = l->next) {
            if (!secret_item_set_secret_sync(SECRET_ITEM(l->data), value.get(), nullptr, &error)) {
                return fail(layer_error(error));
            }
        }
        return {};
    }
    const std::string label = fmt::format("{}: {}", options_.label, account);
    if (!secret_service_store_sync(service->get(), &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                   label.c_str(), value.get(), nullptr, &error)) {
        return fail(layer_error(error));
    }
    return {};
}

Result<void> KeyringBackend::remove(std::string_view name) {
    auto service = connect_for(options_);
    if (!service) return fail(std::move(service).error());
    const std::string account(name);
    auto attrs = attributes(options_.service, &options_.folder, account);
    auto items = search(service->get(), attrs.get(), SECRET_SEARCH_ALL);
    if (!items) return fail(std::move(items).error());
    for (GList* l = items->get(); l; l = l->next) {
        GError* error = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &error)) {
            return fail(layer_error(error));
        }
    }
    return {};
}

Result<std::size_t> KeyringBackend::adopt_unowned() {
    auto service = connect_for(options_);
    if (!service) return fail(std::move(service).error());
    const std::string everything;
    auto attrs = attributes(options_.service, nullptr, everything);
    // First with unlock and outside the claim: a prompt may take as long as the owner likes, and
    // no other folder should wait for it.
    auto seen = search(service->get(), attrs.get(), SECRET_SEARCH_ALL);
    if (!seen) return fail(std::move(seen).error());
    auto unowned = [](GHashTable* a) { return !g_hash_table_contains(a, kFolderAttribute); };
    bool any = false;
    for (GList* l = seen->get(); l && !any; l = l->next) {
        HashPtr a(secret_item_get_attributes(SECRET_ITEM(l->data)));
        any = a && unowned(a.get());
    }
    if (!any) return std::size_t{0};

    std::lock_guard in_process(claim_mutex);
    auto claim = ClaimLock::take(g_dbus_proxy_get_connection(G_DBUS_PROXY(service->get())));
    if (!claim) return fail(std::move(claim).error());
    auto items = search(service->get(), attrs.get(), SECRET_SEARCH_ALL, false);
    if (!items) return fail(std::move(items).error());
    std::size_t taken = 0;
    for (GList* l = items->get(); l; l = l->next) {
        SecretItem* item = SECRET_ITEM(l->data);
        auto current = current_attributes(service->get(), item);
        if (!current) return fail(std::move(current).error());
        if (!unowned(current->get())) continue;
        g_hash_table_replace(current->get(), g_strdup(kFolderAttribute), g_strdup(options_.folder.c_str()));
        // No schema: the attributes go back as they were plus the folder, whatever schema name an
        // older version stored them under.
        GError* error = nullptr;
        if (!secret_item_set_attributes_sync(item, nullptr, current->get(), nullptr, &error)) {
            return fail(layer_error(error));
        }
        ++taken;
    }
    return taken;
}

secrets::Secrets open_vault(KeyringOptions options) {
    return secrets::Secrets(std::make_shared<KeyringBackend>(std::move(options)));
}

}  // namespace vortell::platform::keyring
