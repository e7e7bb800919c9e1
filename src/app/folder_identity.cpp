#include "app/folder_identity.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "app/log_impl.h"
#include "app/secret_index.h"
#include "core/i18n.h"
#include "core/json.h"
#include "core/log.h"
#include "db/settings.h"

namespace vortell::app {
namespace {

constexpr i18n::Text kDamaged{
    "Cheile acestui dosar de date nu pot fi citite: identitatea seifului său (secrets.folder_id în "
    "vortell.sqlite) este deteriorată. Nu s-a schimbat și nu s-a înlocuit nimic; partea despre dosarele "
    "de date din README arată cum o refaci.",
    "This data folder's keys can't be read: its vault identity (secrets.folder_id in vortell.sqlite) is "
    "damaged. Nothing was changed or replaced; the README's part on data folders says how to restore it.",
    "Le chiavi di questa cartella dei dati non si possono leggere: l'identità della sua cassaforte "
    "(secrets.folder_id in vortell.sqlite) è danneggiata. Non è stato cambiato né sostituito nulla; la parte "
    "del README sulle cartelle dei dati spiega come ripristinarla.",
    "Las claves de esta carpeta de datos no se pueden leer: la identidad de su caja fuerte (secrets.folder_id "
    "en vortell.sqlite) está dañada. No se cambió ni se reemplazó nada; la parte del README sobre las "
    "carpetas de datos explica cómo restaurarla."};
constexpr i18n::Text kUnread{
    "Cheile acestui dosar de date nu pot fi citite: baza lui de date nu a dat identitatea seifului ({}).",
    "This data folder's keys can't be read: its database did not give the vault's identity ({}).",
    "Le chiavi di questa cartella dei dati non si possono leggere: il suo database non ha dato l'identità "
    "della cassaforte ({}).",
    "Las claves de esta carpeta de datos no se pueden leer: su base de datos no dio la identidad de la caja "
    "fuerte ({})."};

constexpr std::size_t kMaxLength = 64;

bool usable(std::string_view id) {
    return !id.empty() && id.size() <= kMaxLength &&
           std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::string new_identity() {
    // sodium_init is idempotent and thread-safe; randombytes_buf reads the kernel's source.
    static const int sodium_ready = sodium_init();
    (void)sodium_ready;
    std::array<unsigned char, 16> raw{};
    randombytes_buf(raw.data(), raw.size());
    std::array<char, raw.size() * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
    return std::string(hex.data(), raw.size() * 2);
}

// The identity the stored bytes give, none when they give none.
std::optional<std::string> identity_of(const db::settings::RawValue& stored) {
    if (stored.storage == db::StorageClass::null) return std::nullopt;
    auto value = json::parse(stored.bytes);
    if (!value || !value->is_string()) return std::nullopt;
    std::string id = value->get<std::string>();
    if (!usable(id)) return std::nullopt;
    return id;
}

const char* storage_name(db::StorageClass c) {
    switch (c) {
        case db::StorageClass::null: return "NULL";
        case db::StorageClass::integer: return "INTEGER";
        case db::StorageClass::real: return "REAL";
        case db::StorageClass::text: return "TEXT";
        case db::StorageClass::blob: return "BLOB";
    }
    return "?";
}

}  // namespace

AppError identity_damaged() { return AppError::make(ErrorCode::secrets, i18n::Phrase(kDamaged)); }

AppError identity_unread(const AppError& cause) {
    return AppError::make(ErrorCode::secrets, i18n::Phrase(kUnread, cause.said()));
}

namespace {

struct Found {
    std::string id;
    db::StorageClass storage = db::StorageClass::text;
};

// The stored identity, or a new one stored (and the index rows of before it dropped); a damaged one
// refused. REQUIRES: inside a transaction of the caller's.
Result<Found> identity_in(db::Conn& c) {
    if (auto stored = VT_TRY(db::settings::get_raw_value(c, kFolderIdKey))) {
        auto id = identity_of(*stored);
        if (!id) {
            logger().error("secrete: identitatea dosarului de date ({}) este deteriorată; rămâne cum este",
                           storage_name(stored->storage));
            return fail(identity_damaged());
        }
        return Found{std::move(*id), stored->storage};
    }
    std::string id = new_identity();
    VT_CHECK(db::settings::set_raw_text(c, kFolderIdKey, json::dump(json::Value(id))));
    VT_CHECK(db::settings::delete_raw(c, kSecretsIndexKey));
    VT_CHECK(db::settings::delete_raw(c, kOlderSecretsIndexKey));
    VT_CHECK(db::settings::delete_raw(c, kLeftByOlderKey));
    logger().info("secrete: dosarul de date a primit o identitate proprie pentru seiful din keyring");
    return Found{std::move(id)};
}

// `work` in a transaction of its own on `c`, rolled back when it fails.
template <class F>
Result<void> in_own_transaction(db::Conn& c, F&& work) {
    VT_CHECK(c.exec("BEGIN IMMEDIATE"));
    auto done = [&]() -> Result<void> {
        VT_CHECK(work());
        return c.exec("COMMIT");
    }();
    if (!done) c.rollback_quietly();
    return done;
}

}  // namespace

Result<void> make_folder_identity(db::Conn& c) {
    return in_own_transaction(c, [&]() -> Result<void> {
        VT_CHECK(identity_in(c));
        return {};
    });
}

Result<std::string> folder_identity(db::Db& db) {
    auto found = VT_TRY(db.tx(identity_in));
    if (found.storage != db::StorageClass::text) {
        // Written back as the text it should have been, so that no reader (an older version among
        // them, which takes such a row for none) misses it again; on a disk without room, once
        // there is room (this version reads it all the same meanwhile). Only while the row still
        // holds this identity in another type: the owner may have written it back since.
        auto write_back = [id = found.id](db::Conn& c) -> Result<void> {
            return in_own_transaction(c, [&]() -> Result<void> {
                const auto stored = VT_TRY(db::settings::get_raw_value(c, kFolderIdKey));
                if (!stored || stored->storage == db::StorageClass::text || identity_of(*stored) != id) return {};
                return db::settings::set_raw_text(c, kFolderIdKey, json::dump(json::Value(id)));
            });
        };
        auto healed = db.when_room("rescrierea identității seifului ca text", write_back);
        logger().warn("secrete: identitatea dosarului de date era păstrată ca {}; {}", storage_name(found.storage),
                      !healed   ? "nu a putut fi rescrisă ca text: " + healed.error().text()
                      : *healed ? std::string("a fost rescrisă ca text")
                                : std::string("se rescrie ca text când discul datelor are loc"));
    }
    return std::move(found.id);
}

}  // namespace vortell::app
