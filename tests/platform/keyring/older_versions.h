// The keyring code of the versions before this one, as they ran it, for tests that run an older
// version beside this one without building it: the same schema, attributes, search flags and
// writes, through libsecret.
//
//   - shared form (the versions that kept one vault for every data folder): items named by
//     service = "ro.vortell.app" and account = the item name;
//   - folder form (the versions after them): the same two attributes and folder = the data
//     folder's identity.
// Both search with unlock and take every item the search finds: `set` replaces the secret of each
// one (creating an item in the default collection when there is none), `remove` deletes each one.
// A search finds every item that has at least the attributes searched for, whatever others it
// carries.
#pragma once

#include <optional>
#include <string>

namespace vortell::platform::keyring::test {

struct OlderVersion {
    // Empty: the shared form; else the folder form for this identity.
    std::string folder;

    // The item's text; none when no item is found. Errors (a locked keyring) as "error: ...".
    std::optional<std::string> get(const std::string& name, std::string* error = nullptr) const;
    bool set(const std::string& name, const std::string& text, std::string* error = nullptr) const;
    bool remove(const std::string& name, std::string* error = nullptr) const;
};

}  // namespace vortell::platform::keyring::test
