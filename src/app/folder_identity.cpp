#include "app/folder_identity.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "app/log_impl.h"
#include "app/secret_index.h"
#include "core/json.h"
#include "core/log.h"
#include "db/settings.h"

namespace vortell::app {
namespace {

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

}  // namespace

Result<std::string> folder_identity(db::Db& db) {
    return db.tx([](db::Conn& c) -> Result<std::string> {
        if (auto stored = VT_TRY(db::settings::get_raw_text(c, kFolderIdKey))) {
            auto value = json::parse(*stored);
            if (!value || !value->is_string() || !usable(value->get<std::string>())) {
                // Logged only (the vault's own refusal is what the owner reads): one form.
                return fail(ErrorCode::db, std::string("identitatea dosarului de date este deteriorată"));
            }
            return value->get<std::string>();
        }
        std::string id = new_identity();
        VT_CHECK(db::settings::set_raw_text(c, kFolderIdKey, json::dump(json::Value(id))));
        VT_CHECK(db::settings::delete_raw(c, kSecretsIndexKey));
        logger().info("secrete: dosarul de date a primit o identitate proprie pentru seiful din keyring");
        return id;
    });
}

}  // namespace vortell::app
