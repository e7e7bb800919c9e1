#include "platform/keyring/keyring.h"

#include <libsecret/secret.h>

#include <memory>

#include <fmt/format.h>

#include "core/i18n.h"
#include "secrets/errors.h"

namespace vortell::platform::keyring {
namespace {

constexpr i18n::Text kLocked{"inelul de chei este blocat", "the keyring is locked",
                             "il portachiavi è bloccato", "el depósito de claves está bloqueado"};
constexpr i18n::Text kUnreadable{"elementul nu a putut fi citit", "the item could not be read",
                                 "l'elemento non è stato letto", "el elemento no se pudo leer"};

// Items are found by their two attributes only, whatever schema name they were stored with.
const SecretSchema kSchema = {"ro.vortell.app.Secret",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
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

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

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

// The attribute table refers to the two strings; they must outlive it.
HashPtr attributes(const std::string& service, const std::string& account) {
    GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return HashPtr(t);
}

// Searches with unlock: the service may prompt for the collection's password. Items that are
// still locked afterwards make the search fail, so a refused prompt is never taken for absence.
Result<ItemList> search(SecretService* service, const std::string& service_attr,
                        const std::string& account, int flags) {
    auto attrs = attributes(service_attr, account);
    GError* error = nullptr;
    GList* found = secret_service_search_sync(
        service, &kSchema, attrs.get(),
        static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK), nullptr, &error);
    ItemList items(found);
    if (error) return fail(layer_error(error));
    for (GList* l = items.get(); l; l = l->next) {
        if (secret_item_get_locked(SECRET_ITEM(l->data))) {
            return fail(secrets::keyring_error(kLocked.str()));
        }
    }
    return items;
}

}  // namespace

KeyringBackend::KeyringBackend(KeyringOptions options) : options_(std::move(options)) {}

Result<std::optional<std::string>> KeyringBackend::get(std::string_view name) {
    auto service = connect();
    if (!service) return fail(std::move(service).error());
    const std::string account(name);
    auto items = search(service->get(), options_.service, account, SECRET_SEARCH_LOAD_SECRETS);
    if (!items) return fail(std::move(items).error());
    if (!*items) return std::optional<std::string>{};
    ValuePtr value(secret_item_get_secret(SECRET_ITEM(items->get()->data)));
    if (!value) return fail(secrets::keyring_error(kUnreadable.str()));
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return std::optional<std::string>{std::string(data ? data : "", data ? length : 0)};
}

Result<void> KeyringBackend::set(std::string_view name, std::string_view text) {
    auto service = connect();
    if (!service) return fail(std::move(service).error());
    const std::string account(name);
    auto items = search(service->get(), options_.service, account, SECRET_SEARCH_ALL);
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
    auto attrs = attributes(options_.service, account);
    const std::string label = fmt::format("{}: {}", options_.label, account);
    if (!secret_service_store_sync(service->get(), &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                   label.c_str(), value.get(), nullptr, &error)) {
        return fail(layer_error(error));
    }
    return {};
}

Result<void> KeyringBackend::remove(std::string_view name) {
    auto service = connect();
    if (!service) return fail(std::move(service).error());
    const std::string account(name);
    auto items = search(service->get(), options_.service, account, SECRET_SEARCH_ALL);
    if (!items) return fail(std::move(items).error());
    for (GList* l = items->get(); l; l = l->next) {
        GError* error = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &error)) {
            return fail(layer_error(error));
        }
    }
    return {};
}

secrets::Secrets open_vault(KeyringOptions options) {
    return secrets::Secrets(std::make_shared<KeyringBackend>(std::move(options)));
}

}  // namespace vortell::platform::keyring
