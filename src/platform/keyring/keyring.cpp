#include "platform/keyring/keyring.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/log.h"
#include "core/phrase.h"
#include "secrets/errors.h"

namespace vortell::platform::keyring {
namespace {

constexpr i18n::Text kLocked{"inelul de chei este blocat", "the keyring is locked",
                             "il portachiavi è bloccato", "el depósito de claves está bloqueado"};
constexpr i18n::Text kNoService{"niciun serviciu de inel de chei nu răspunde în sesiunea desktopului",
                                "no keyring service answers in this desktop session",
                                "nessun servizio di portachiavi risponde in questa sessione del desktop",
                                "ningún servicio de depósito de claves responde en esta sesión del escritorio"};
constexpr i18n::Text kDismissed{"cererea parolei inelului de chei a fost închisă",
                                "the keyring's password prompt was dismissed",
                                "la richiesta della password del portachiavi è stata chiusa",
                                "la solicitud de contraseña del depósito de claves se cerró"};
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

spdlog::logger& logger() {
    static spdlog::logger& l = log::get("secrets");
    return l;
}

// This version's attributes.
constexpr const char* kApplicationAttribute = "application";
constexpr const char* kItemAttribute = "item";
// Both forms tie an item to its data folder with this one; the shared form of older versions
// lacks it.
constexpr const char* kFolderAttribute = "folder";
// The attributes of older versions: never written on an item of this version, since their
// searches match on them.
constexpr const char* kServiceAttribute = "service";
constexpr const char* kAccountAttribute = "account";

// Items are found by their attributes only, whatever schema name they were stored with.
const SecretSchema kSchema = {"ro.vortell.app.FolderSecret",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {
                                  {kApplicationAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {kFolderAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {kItemAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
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
// What older versions wrote (and still search for when they run).
const SecretSchema kOlderSchema = {"ro.vortell.app.Secret",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {
                                       {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {kFolderAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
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

AppError refused(const i18n::Text& why) { return secrets::keyring_error(i18n::Phrase(why)); }

// The failures an owner can act on are said in the application's words (and so in the UI
// language of the moment); any other in the keyring layer's own.
AppError layer_error(GError* raw) {
    ErrorPtr e(raw);
    if (!e) return secrets::keyring_error("?");
    if (g_error_matches(e.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return refused(kLocked);
    if (g_error_matches(e.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return refused(kDismissed);
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
                logger().warn("secrete: serviciul inelului de chei nu răspunde: {}", e->message ? e->message : "?");
                return refused(kNoService);
            default:
                break;
        }
    }
    return secrets::keyring_error(e->message ? e->message : "?");
}

Result<ServicePtr> connect() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service) {
        if (error) g_error_free(error);
        return ServicePtr(service);
    }
    ErrorPtr e(error);
    // No session bus to connect to, or no service on it, reads as no keyring service.
    const bool unreachable = e && !g_error_matches(e.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED) &&
                             (e->domain == G_IO_ERROR || e->domain == G_DBUS_ERROR || e->domain == G_SPAWN_ERROR);
    if (!unreachable) return fail(layer_error(e.release()));
    logger().warn("secrete: serviciul inelului de chei nu răspunde: {}", e->message ? e->message : "?");
    return fail(refused(kNoService));
}

// The Secret Service for a backend of a named folder.
Result<ServicePtr> connect_for(const KeyringOptions& options) {
    if (options.folder.empty()) return fail(refused(kNoFolder));
    return connect();
}

// This version's attributes of a folder's item: every item of the folder without `item`, every
// item of the application without `folder` either. The table refers to the strings; they must
// outlive it.
HashPtr own_attributes(const std::string& application, const std::string* folder, const std::string* item) {
    GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(t, const_cast<char*>(kApplicationAttribute), const_cast<char*>(application.c_str()));
    if (folder) g_hash_table_insert(t, const_cast<char*>(kFolderAttribute), const_cast<char*>(folder->c_str()));
    if (item) g_hash_table_insert(t, const_cast<char*>(kItemAttribute), const_cast<char*>(item->c_str()));
    return HashPtr(t);
}

// The older versions' search for every item of the service (of a folder, when one is given).
HashPtr older_attributes(const std::string& service, const std::string* folder) {
    GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(t, const_cast<char*>(kServiceAttribute), const_cast<char*>(service.c_str()));
    if (folder) g_hash_table_insert(t, const_cast<char*>(kFolderAttribute), const_cast<char*>(folder->c_str()));
    return HashPtr(t);
}

// Searches, with unlock unless `unlock` is false: the service may then prompt for the
// collection's password. Items that are still locked afterwards make the search fail, so a refused
// prompt is never taken for absence.
Result<ItemList> search(SecretService* service, const SecretSchema& schema, GHashTable* attrs, int flags,
                        bool unlock = true) {
    GError* error = nullptr;
    if (unlock) flags |= SECRET_SEARCH_UNLOCK;
    GList* found =
        secret_service_search_sync(service, &schema, attrs, static_cast<SecretSearchFlags>(flags), nullptr, &error);
    ItemList items(found);
    if (error) return fail(layer_error(error));
    for (GList* l = items.get(); l; l = l->next) {
        if (secret_item_get_locked(SECRET_ITEM(l->data))) return fail(refused(kLocked));
    }
    return items;
}

// An item's secret as text.
Result<std::string> secret_text(SecretItem* item) {
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return fail(refused(kUnreadable));
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return std::string(data ? data : "", data ? length : 0);
}

// An attribute of a table, none when absent.
std::optional<std::string> attribute(GHashTable* table, const char* name) {
    const auto* value = static_cast<const char*>(g_hash_table_lookup(table, name));
    if (!value) return std::nullopt;
    return std::string(value);
}

// ---- taking over the items of older versions ------------------------------------------------------

// The bus name that makes one process at a time take over older items. The Secret Service has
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
            if (answer != kExists || std::chrono::steady_clock::now() >= deadline) return fail(refused(kClaimBusy));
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
    if (!g_variant_is_of_type(dict.get(), G_VARIANT_TYPE("a{ss}"))) return fail(refused(kUnreadable));
    HashPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    GVariantIter iter;
    g_variant_iter_init(&iter, dict.get());
    gchar* key = nullptr;
    gchar* value = nullptr;
    while (g_variant_iter_next(&iter, "{ss}", &key, &value)) g_hash_table_replace(table.get(), key, value);
    return table;
}

// An item of an older form, as the service holds it now.
struct OlderItem {
    SecretItem* item = nullptr;             // owned by the search's list
    std::optional<std::string> folder;      // none: the shared form
    std::string account;
};

}  // namespace

KeyringBackend::KeyringBackend(KeyringOptions options) : options_(std::move(options)) {}

Result<std::optional<std::string>> KeyringBackend::get(std::string_view name) {
    auto service = connect_for(options_);
    if (!service) return fail(std::move(service).error());
    const std::string item(name);
    auto attrs = own_attributes(options_.application, &options_.folder, &item);
    auto items = search(service->get(), kSchema, attrs.get(), SECRET_SEARCH_LOAD_SECRETS);
    if (!items) return fail(std::move(items).error());
    if (!*items) return std::optional<std::string>{};
    auto text = secret_text(SECRET_ITEM(items->get()->data));
    if (!text) return fail(std::move(text).error());
    return std::optional<std::string>{std::move(*text)};
}

Result<void> KeyringBackend::set(std::string_view name, std::string_view text) {
    auto service = connect_for(options_);
    if (!service) return fail(std::move(service).error());
    const std::string item(name);
    auto attrs = own_attributes(options_.application, &options_.folder, &item);
    auto items = search(service->get(), kSchema, attrs.get(), SECRET_SEARCH_ALL);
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
    const std::string label = fmt::format("{}: {}", options_.label, item);
    if (!secret_service_store_sync(service->get(), &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.get(), nullptr, &error)) {
        return fail(layer_error(error));
    }
    return {};
}

Result<void> KeyringBackend::remove(std::string_view name) {
    auto service = connect_for(options_);
    if (!service) return fail(std::move(service).error());
    const std::string item(name);
    auto attrs = own_attributes(options_.application, &options_.folder, &item);
    auto items = search(service->get(), kSchema, attrs.get(), SECRET_SEARCH_ALL);
    if (!items) return fail(std::move(items).error());
    for (GList* l = items->get(); l; l = l->next) {
        GError* error = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &error)) return fail(layer_error(error));
    }
    return {};
}

Result<std::size_t> KeyringBackend::take_over_older() {
    auto service = connect_for(options_);
    if (!service) return fail(std::move(service).error());
    SecretService* svc = service->get();
    const std::string& app = options_.application;
    auto older_search = older_attributes(app, nullptr);
    // First with unlock and outside the claim: a prompt may take as long as the owner likes, and
    // no other folder should wait for it.
    auto seen = search(svc, kOlderSchema, older_search.get(), SECRET_SEARCH_ALL);
    if (!seen) return fail(std::move(seen).error());
    if (!*seen) return std::size_t{0};

    std::lock_guard in_process(claim_mutex);
    auto claim = ClaimLock::take(g_dbus_proxy_get_connection(G_DBUS_PROXY(svc)));
    if (!claim) return fail(std::move(claim).error());
    auto found = search(svc, kOlderSchema, older_search.get(), SECRET_SEARCH_ALL, false);
    if (!found) return fail(std::move(found).error());
    std::vector<OlderItem> older;
    for (GList* l = found->get(); l; l = l->next) {
        SecretItem* item = SECRET_ITEM(l->data);
        auto current = current_attributes(svc, item);
        if (!current) return fail(std::move(current).error());
        auto account = attribute(current->get(), kAccountAttribute);
        // An item without a name is nothing the vault ever wrote.
        if (!account) continue;
        older.push_back({item, attribute(current->get(), kFolderAttribute), std::move(*account)});
    }
    // Whether a folder has a vault of this version, asked once per folder.
    std::map<std::string, bool> has_vault;
    auto vault_of = [&](const std::string& folder) -> Result<bool> {
        if (auto it = has_vault.find(folder); it != has_vault.end()) return it->second;
        const std::string head = "vault";
        auto attrs = own_attributes(app, &folder, &head);
        auto heads = search(svc, kSchema, attrs.get(), SECRET_SEARCH_NONE);
        if (!heads) return fail(std::move(heads).error());
        return has_vault[folder] = static_cast<bool>(*heads);
    };
    // The shared vault is a folder's only on the first start after the upgrade from the versions
    // that kept one for every folder: once any folder has items of its own (of this version or
    // of the folder form), a shared vault was written by an older version after the upgrade, on
    // one folder that nothing here can name.
    bool owned = std::any_of(older.begin(), older.end(), [](const OlderItem& o) { return o.folder.has_value(); });
    if (!owned) {
        auto attrs = own_attributes(app, nullptr, nullptr);
        auto any = search(svc, kSchema, attrs.get(), SECRET_SEARCH_NONE);
        if (!any) return fail(std::move(any).error());
        owned = static_cast<bool>(*any);
    }
    std::size_t taken = 0;
    for (const auto& o : older) {
        std::string target;
        if (o.folder) {
            // Written after the upgrade by an older version run on that folder: left as it is.
            if (VT_TRY(vault_of(*o.folder))) continue;
            target = *o.folder;
        } else {
            if (owned || VT_TRY(vault_of(options_.folder))) continue;
            target = options_.folder;
        }
        // No schema: the attributes are replaced as they are given, whatever schema name the
        // older version stored the item under.
        auto attrs = own_attributes(app, &target, &o.account);
        GError* error = nullptr;
        if (!secret_item_set_attributes_sync(o.item, nullptr, attrs.get(), nullptr, &error)) {
            return fail(layer_error(error));
        }
        if (target == options_.folder) ++taken;
    }
    return taken;
}

Result<std::vector<secrets::OlderVault>> KeyringBackend::older_vaults() {
    auto service = connect_for(options_);
    if (!service) return fail(std::move(service).error());
    auto attrs = older_attributes(options_.application, nullptr);
    auto items = search(service->get(), kOlderSchema, attrs.get(), SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    if (!items) return fail(std::move(items).error());
    std::map<secrets::OlderOrigin, secrets::OlderVault> by_origin;
    for (GList* l = items->get(); l; l = l->next) {
        SecretItem* item = SECRET_ITEM(l->data);
        HashPtr table(secret_item_get_attributes(item));
        if (!table) continue;
        auto account = attribute(table.get(), kAccountAttribute);
        auto folder = attribute(table.get(), kFolderAttribute);
        if (!account || (folder && *folder != options_.folder)) continue;
        const auto origin = folder ? secrets::OlderOrigin::folder : secrets::OlderOrigin::shared;
        auto text = secret_text(item);
        if (!text) return fail(std::move(text).error());
        auto& vault = by_origin[origin];
        vault.origin = origin;
        vault.items[std::move(*account)] = std::move(*text);
    }
    std::vector<secrets::OlderVault> out;
    for (auto& [origin, vault] : by_origin) out.push_back(std::move(vault));
    return out;
}

Result<void> KeyringBackend::remove_older(secrets::OlderOrigin origin) {
    auto service = connect_for(options_);
    if (!service) return fail(std::move(service).error());
    const bool folder_form = origin == secrets::OlderOrigin::folder;
    auto attrs = older_attributes(options_.application, folder_form ? &options_.folder : nullptr);
    auto items = search(service->get(), kOlderSchema, attrs.get(), SECRET_SEARCH_ALL);
    if (!items) return fail(std::move(items).error());
    for (GList* l = items->get(); l; l = l->next) {
        SecretItem* item = SECRET_ITEM(l->data);
        auto current = current_attributes(service->get(), item);
        if (!current) return fail(std::move(current).error());
        // The shared form's search also finds every folder's older items: only those without one go.
        if (!folder_form && attribute(current->get(), kFolderAttribute)) continue;
        GError* error = nullptr;
        if (!secret_item_delete_sync(item, nullptr, &error)) return fail(layer_error(error));
    }
    return {};
}

secrets::Secrets open_vault(KeyringOptions options) {
    return secrets::Secrets(std::make_shared<KeyringBackend>(std::move(options)));
}

}  // namespace vortell::platform::keyring
