/*
 * Gives SQL statements the program's own text functions, so that migrations, triggers and searches
 * compute keys and folded text with the same code as C++. Registration wraps each function in a
 * lambda that turns SQL NULL into an absent or empty argument. The two phone keys share one path:
 * the number is normalised, refused if it holds a letter or too few digits, then reduced to
 * digits. The profile builder stands apart and reports no errors, answering an empty list instead.
 */
#include "db/functions.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "core/json.h"
#include "core/phrase.h"
#include "core/util.h"
#include "db/agent_services.h"
#include "db/encoding.h"
#include "db/templates.h"
#include "models/phone.h"

namespace vortell::db {
namespace {

// Decodes whole code points, so a name in any script counts, not just A-Z. U8_NEXT moves i past
// ill-formed bytes too, so the loop ends on damaged text.
bool has_letter(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < n) {
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        if (c < 0) continue;  // an ill-formed sequence is no letter
        if (u_isalpha(c)) return true;
    }
    return false;
}

std::string digits_of(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c >= '0' && c <= '9') out.push_back(c);
    }
    return out;
}

}  // namespace

std::optional<std::string> match_key(const std::optional<std::string_view>& number) {
    if (!number) return std::nullopt;
    const std::string n = phone::normalize_phone(*number);
    if (has_letter(n)) return std::nullopt;
    std::string d = digits_of(n);
    // Counted after normalisation and on digits alone: 5 digits give nothing, 6 give a key.
    if (d.size() <= 5) return std::nullopt;
    return d;
}

std::optional<std::string> caller_key(const std::optional<std::string_view>& from,
                                      const std::optional<std::string_view>& to,
                                      std::string_view source,
                                      const std::optional<std::string_view>& home) {
    // Only a gate here: the digits match_key returns are dropped and the key is built again below.
    if (!from || !match_key(from)) return std::nullopt;
    std::optional<std::string> e164;
    if (to) e164 = phone::to_e164(*from, *to);
    // Home is tried both when `to` is absent and when `to` yields no E.164 form.
    if (!e164 && home) e164 = phone::to_e164(*from, *home);

    std::string key;
    if (e164) {
        std::string_view v = *e164;
        while (!v.empty() && v.front() == '+') v.remove_prefix(1);
        key = std::string(v);
    } else {
        key = digits_of(phone::normalize_phone(*from));
        // Digits 0012345678 become 12345678, so the same number written with and without leading
        // zeros shares a key.
        const auto first = key.find_first_not_of('0');
        key = first == std::string::npos ? std::string() : key.substr(first);
    }
    // Six zeros pass the gate above but strip to nothing; without this check a test source would
    // return a bare "t:".
    if (key.empty()) return std::nullopt;
    if (source == "test_chat" || source == "test_voice") return "t:" + key;
    return key;
}

// Starts from a blank agent and lays over it each part that reads, so one damaged column costs
// only its own part.
std::string legacy_language_profiles(std::string_view language, std::string_view stt,
                                     std::string_view tts, std::string_view advanced) {
    try {
        models::AgentInput def = templates::blank_input("-");
        auto lang = enum_from_str<models::AgentLanguage>(language);
        def.language = (!lang || *lang == models::AgentLanguage::auto_) ? models::AgentLanguage::ro_ro
                                                                           : *lang;
        if (auto s = from_json<models::StageConfig>(stt)) def.stt = std::move(*s);
        if (auto t = from_json<models::StageConfig>(tts)) def.tts = std::move(*t);
        // Only the fallbacks are read from the advanced settings; damage in another member that is
        // still valid JSON does not matter.
        if (auto adv = json::parse(advanced); adv && adv->is_object()) {
            if (auto it = adv->find("fallbacks"); it != adv->end()) {
                if (auto fb = json::read<models::StageFallbacks>(*it)) def.fallbacks = std::move(*fb);
            }
        }
        auto out = to_json(legacy_profiles(def));
        return out ? std::move(*out) : std::string("[]");
    } catch (...) {
        return "[]";
    }
}

Result<void> register_functions(Conn& conn) {
    VT_CHECK(conn.create_function("caller_key", 4, true, [](SqlTextArgs a) {
        // A NULL source counts as a non-test one, while the other three stay absent.
        return caller_key(a[0], a[1], a[2].value_or(std::string_view{}), a[3]);
    }));
    VT_CHECK(conn.create_function("ro_fold", 1, true, [](SqlTextArgs a) -> std::optional<std::string> {
        if (!a[0]) return std::nullopt;
        return util::ro_fold(*a[0]);
    }));
    // SQLite's own lower() changes only A-Z; searches that must match "Ș" with "ș" use this.
    VT_CHECK(conn.create_function("fold_case", 1, true, [](SqlTextArgs a) -> std::optional<std::string> {
        if (!a[0]) return std::nullopt;
        return util::fold_case(*a[0]);
    }));
    // Depends on the UI language of the moment, so never deterministic: a search over a text a
    // store keeps as a stored phrase looks at the sentence the window shows, not at its encoding.
    VT_CHECK(conn.create_function("shown", 1, false, [](SqlTextArgs a) -> std::optional<std::string> {
        if (!a[0]) return std::nullopt;
        return i18n::shown(*a[0]);
    }));
    VT_CHECK(conn.create_function("legacy_language_profiles", 4, false, [](SqlTextArgs a) {
        auto v = [&](int i) { return a[i].value_or(std::string_view{}); };
        return std::optional<std::string>(legacy_language_profiles(v(0), v(1), v(2), v(3)));
    }));
    return {};
}

}  // namespace vortell::db
