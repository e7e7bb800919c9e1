// The data folder's identity: what names the folder's own vault in the keyring.
//
// Every data folder has a vault of its own (items labelled with this identity), so two folders of
// one user never see, replace or clean up each other's keys. The identity is made once, at the
// first start of a folder, from 128 random bits, and kept in the folder's database under the keyed
// setting "secrets.folder_id" as a JSON string; it never travels in a backup (an imported backup
// keeps the importing folder's identity, and so its own vault). A folder copied whole carries its
// database and so the identity: the copy and the original then share one vault, as they share
// everything else they held when copied.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "db/db.h"

namespace vortell::app {

inline constexpr std::string_view kFolderIdKey = "secrets.folder_id";

// The stored identity, made and stored first when there is no row. Making it also drops the
// vault's index: an index written before the folder had an identity described the vault every
// folder shared, not necessarily this folder's.
//
// The stored value is read whatever its storage type: a BLOB (or any other type) whose bytes are
// the identity's JSON string is that identity, and is written back as text. A row whose value
// does not read as a non-empty JSON string of at most 64 printable ASCII characters (NULL
// included) is refused and left as it is, never replaced: the keyring still holds that folder's
// items under the identity it had, and a new one would cut the folder off from them for good.
// The refusal has code `secrets` and says, in the UI language of the moment it is made, that the
// keys cannot be read and where to read how to restore the identity; a database that cannot be
// read fails with its own error, and so does one that refuses to store a new identity (a disk
// without room, a file that waits for its upgrade: `make_folder_identity` is then the work that
// makes it once there is room). A value stored as another type than text is written back as text
// now, or once there is room (`db::Db::when_room`).
Result<std::string> folder_identity(db::Db& db);

// The identity made and stored, in a transaction of its own, where the folder has none (as
// `folder_identity` makes it); one that is stored, damaged or not, is left as it is (a damaged one
// fails with its refusal). A work for `db::Db::when_room`: it may run again after a failure.
Result<void> make_folder_identity(db::Conn& c);

// The refusal of a damaged identity, in the UI language of now.
AppError identity_damaged();
// What the vault of a folder whose database could not give its identity says: that the keys
// cannot be read, and the database's own error.
AppError identity_unread(const AppError& cause);

}  // namespace vortell::app
