#include "secrets/accounts.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/catalog.h"
#include "core/util.h"

namespace vortell::secrets {
namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

// Number of characters (Unicode scalar values) of well-formed UTF-8; continuation bytes do not
// start a character.
std::size_t count_chars(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char ch) {
        return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    }));
}

// The last `n` characters of well-formed UTF-8.
std::string_view last_chars(std::string_view s, std::size_t n) {
    std::size_t pos = s.size();
    while (pos > 0 && n > 0) {
        --pos;
        if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) --n;
    }
    return s.substr(pos);
}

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
    return fmt::format("mcp:{}:header:{}", server_id, ascii_lower(util::trim(header)));
}
std::string agent_webhook_auth_account(std::string_view agent_id) {
    return fmt::format("agent:{}:webhook_auth", agent_id);
}
std::string tool_header_account(std::string_view agent_id, std::string_view tool_id,
                                std::string_view header) {
    return fmt::format("agent:{}:tool:{}:header:{}", agent_id, tool_id, ascii_lower(header));
}

std::vector<std::string> fixed_legacy_accounts() {
    std::vector<std::string> out;
    for (const auto& spec : catalog::all()) out.push_back(provider_account(spec.id));
    out.emplace_back(kTwilioAuthToken);
    out.emplace_back(kChatGptRegistration);
    out.emplace_back(kChatGptHostId);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string mask_value(std::string_view value) {
    const std::string_view t = util::trim(value);
    std::string out(kBullets);
    if (count_chars(t) >= kMinCharsToReveal) out += last_chars(t, kRevealedChars);
    return out;
}

bool is_blank(std::string_view value) {
    return util::trim(value).empty();
}

SecretMap masks_of(const SecretMap& vault) {
    SecretMap index;
    for (const auto& [account, value] : vault) {
        if (!is_blank(value)) index.emplace(account, mask_value(value));
    }
    return index;
}

}  // namespace vortell::secrets
