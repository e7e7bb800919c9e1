// A vault over the in-memory keyring and index store, with helpers to look at what they hold.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "core/json.h"
#include "secrets/memory_backend.h"
#include "secrets/vault.h"
#include "secrets/vault_format.h"

namespace vortell::secrets {

class VaultFixture : public ::testing::Test {
  protected:
    using Op = MemoryBackend::Op;

    std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
    std::shared_ptr<MemoryIndexStore> store = std::make_shared<MemoryIndexStore>();
    i18n::ScopedLanguage english{i18n::UiLanguage::en};

    // A new handle, as a new run of the application makes it.
    Secrets open(VaultOptions options = {}, bool with_index = true) {
        Secrets s(backend, options);
        if (with_index) s.attach_index(store);
        return s;
    }

    void seed(const SecretMap& vault) { backend->put(kHeadItem, vault_text(vault).value()); }

    // The vault as the keyring holds it in the inline form.
    SecretMap stored() {
        auto head = backend->peek(kHeadItem);
        if (!head) return {};
        return json::from_text<VaultFile>(*head).value().secrets;
    }

    std::optional<SecretMap> stored_index() {
        auto text = store->text();
        if (!text) return std::nullopt;
        return json::from_text<SecretMap>(*text).value();
    }

    std::size_t backend_calls() { return backend->calls().size(); }

    static AppError refused() { return AppError::make(ErrorCode::secrets, "refused"); }
};

}  // namespace vortell::secrets
