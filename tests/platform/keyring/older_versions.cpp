/*
 * Reads, writes and deletes text items in the desktop keyring through libsecret's blocking calls.
 * Each operation opens its own session and runs a common search by attributes, then works on the
 * items that search left in the session. The search fills in the service, schema, attribute table
 * and item list, so it has to succeed before an operation touches them. Failures come back as a
 * false or empty result with the message in the caller's optional string, and the session's
 * destructor releases what was acquired on every path.
 */
#include "older_versions.h"

#include <libsecret/secret.h>

namespace vortell::platform::keyring::test {
namespace {

// The older versions' schema: found by attributes only, whatever schema name an item carries.
const SecretSchema kShared = {"ro.vortell.app.Secret",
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
// libsecret checks the attributes of a search or store against the schema, so the form that sends
// "folder" needs a schema that declares it.
const SecretSchema kFolder = {"ro.vortell.app.Secret",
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

// Takes ownership of `error`: the message is copied out first, then the GError is freed, even when
// the caller passed no string. A null `error` yields the fallback text.
void note(std::string* out, GError* error, const char* fallback) {
    if (out) *out = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
}

// The table is created without destroy functions, so it only borrows its strings: the name and
// folder passed to the search must outlive the session.
struct Session {
    SecretService* service = nullptr;
    GHashTable* attrs = nullptr;
    GList* items = nullptr;
    const SecretSchema* schema = nullptr;
    ~Session() {
        if (items) g_list_free_full(items, g_object_unref);
        if (attrs) g_hash_table_unref(attrs);
        if (service) g_object_unref(service);
    }
};

// Connects and searches as the older versions did; false with `error` set on a failure or when a
// found item stays locked.
bool search(const OlderVersion& v, const std::string& name, int flags, Session& s, std::string* error) {
    GError* e = nullptr;
    s.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
    if (!s.service) {
        note(error, e, "no service");
        return false;
    }
    s.schema = v.folder.empty() ? &kShared : &kFolder;
    s.attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(s.attrs, const_cast<char*>("service"), const_cast<char*>("ro.vortell.app"));
    // Without a folder the search is wider, not separate: service and account alone also match
    // items that carry a folder, so a shared-form remove of "k" deletes the "k" of every folder
    // too.
    if (!v.folder.empty()) g_hash_table_insert(s.attrs, const_cast<char*>("folder"), const_cast<char*>(v.folder.c_str()));
    g_hash_table_insert(s.attrs, const_cast<char*>("account"), const_cast<char*>(name.c_str()));
    s.items = secret_service_search_sync(s.service, s.schema, s.attrs,
                                         static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK), nullptr, &e);
    // An empty list is also what a search without matches returns, so only `e` tells a failure
    // apart. No match counts as success.
    if (e) {
        note(error, e, "search failed");
        return false;
    }
    // Asking for unlock doesn't guarantee it, for instance when the user dismisses the prompt.
    for (GList* l = s.items; l; l = l->next) {
        if (secret_item_get_locked(SECRET_ITEM(l->data))) {
            note(error, nullptr, "the keyring is locked");
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> OlderVersion::get(const std::string& name, std::string* error) const {
    Session s;
    // Without SECRET_SEARCH_ALL libsecret returns at most one item, even when several match.
    if (!search(*this, name, SECRET_SEARCH_LOAD_SECRETS, s, error)) return std::nullopt;
    // `error` stays untouched here, which is how a caller tells "not found" from a failure.
    if (!s.items) return std::nullopt;
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(s.items->data));
    if (!value) {
        note(error, nullptr, "the item could not be read");
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // Copied by length, so embedded zero bytes survive, and before the unref, because `data`
    // belongs to `value`.
    std::string out(data ? data : "", data ? length : 0);
    secret_value_unref(value);
    return out;
}

bool OlderVersion::set(const std::string& name, const std::string& text, std::string* error) const {
    Session s;
    if (!search(*this, name, SECRET_SEARCH_ALL, s, error)) return false;
    SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    GError* e = nullptr;
    bool ok = true;
    if (s.items) {
        // Stops at the first failure without rolling back: if the second of three items fails, the
        // first holds the new text and the third the old.
        for (GList* l = s.items; l && ok; l = l->next) ok = secret_item_set_secret_sync(SECRET_ITEM(l->data), value, nullptr, &e);
    } else {
        const std::string label = "Vortell: " + name;
        // Stores under the same attributes that were searched for, so the next search finds the
        // new item.
        ok = secret_service_store_sync(s.service, s.schema, s.attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                       nullptr, &e);
    }
    secret_value_unref(value);
    if (!ok) note(error, e, "write failed");
    return ok;
}

bool OlderVersion::remove(const std::string& name, std::string* error) const {
    Session s;
    if (!search(*this, name, SECRET_SEARCH_ALL, s, error)) return false;
    // Nothing found means nothing to delete, and that is success. After a failure, items deleted
    // earlier in the loop stay deleted.
    for (GList* l = s.items; l; l = l->next) {
        GError* e = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &e)) {
            note(error, e, "delete failed");
            return false;
        }
    }
    return true;
}

}  // namespace vortell::platform::keyring::test
