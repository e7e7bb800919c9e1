/*
 * Builds the account names secrets are stored under and the masked forms that may be shown in
 * their place. The name builders only join their parts, so reading a secret back needs the same
 * ids and names as storing it. `masks_of` runs each vault value through `is_blank` and
 * `mask_value` to make the index.
 */
#include "secrets/accounts.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/catalog.h"
#include "core/utf8.h"
#include "core/util.h"

namespace vortell::secrets {
namespace {

constexpr std::size_t kMinCharsToReveal = 16;
constexpr std::size_t kRevealedChars = 4;

}  // namespace

std::string provider_account(std::string_view provider_id) {
    return fmt::format("provider:{}", provider_id);
}
std::string sip_password_account(std::string_view sip_account_id) {
    return fmt::format("sip:{}:password", sip_account_id);
}
std::string mcp_bearer_account(std::string_view server_id) {
    return fmt::format("mcp:{}:bearer", server_id);
}
std::string mcp_env_account(std::string_view server_id, std::string_view variable) {
    return fmt::format("mcp:{}:env:{}", server_id, util::trim(variable));
}
std::string mcp_header_account(std::string_view server_id, std::string_view header) {
    return fmt::format("mcp:{}:header:{}", server_id, util::lower_ascii(util::trim(header)));
}
std::string agent_webhook_auth_account(std::string_view agent_id) {
    return fmt::format("agent:{}:webhook_auth", agent_id);
}
std::string tool_header_account(std::string_view agent_id, std::string_view tool_id,
                                std::string_view header) {
    // Unlike `mcp_header_account`, white space around the header stays part of the name.
    return fmt::format("agent:{}:tool:{}:header:{}", agent_id, tool_id, util::lower_ascii(header));
}

std::vector<std::string> fixed_legacy_accounts() {
    std::vector<std::string> out;
    for (const auto& spec : catalog::all()) out.push_back(provider_account(spec.id));
    out.emplace_back(kTwilioAuthToken);
    out.emplace_back(kChatGptRegistration);
    out.emplace_back(kChatGptHostId);
    // `std::unique` drops only neighbouring equals, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string mask_value(std::string_view value) {
    const std::string_view t = util::trim(value);
    std::string out(kBullets);
    // Length is taken after trimming, so padding cannot reach the limit: "abcdefghijklmnop" (16)
    // shows "mnop" after the bullets, while 15 characters show bullets alone.
    if (utf8::scalar_count(t) >= kMinCharsToReveal) out += utf8::last_scalars(t, kRevealedChars);
    return out;
}

bool is_blank(std::string_view value) {
    return util::trim(value).empty();
}

SecretMap masks_of(const SecretMap& vault) {
    SecretMap index;
    for (const auto& [account, value] : vault) {
        // A blank value gets no entry, so the index treats its account as absent.
        if (!is_blank(value)) index.emplace(account, mask_value(value));
    }
    return index;
}

}  // namespace vortell::secrets
