// The data folder's identity: what names the folder's own vault in the keyring.
//
// Every data folder has a vault of its own (items labelled with this identity), so two folders of
// one user never see, replace or clean up each other's keys. The identity is made once, at the
// first start of a folder, from 128 random bits, and kept in the folder's database under the keyed
// setting "secrets.folder_id"; it never travels in a backup (an imported backup keeps the
// importing folder's identity, and so its own vault). A folder copied whole carries its database
// and so the identity: the copy and the original then share one vault, as they share everything
// else they held when copied.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "db/db.h"

namespace vortell::app {

inline constexpr std::string_view kFolderIdKey = "secrets.folder_id";

// The stored identity, made and stored first when there is none. Making it also drops the
// vault's index ("secrets.index"): an index written before the folder had an identity described
// the vault every folder shared, not necessarily this folder's. A stored value that is not a
// non-empty JSON string of at most 64 printable ASCII characters fails with `db` and is left as
// it is: replacing it would cut the folder off from the keys it stored.
Result<std::string> folder_identity(db::Db& db);

}  // namespace vortell::app
