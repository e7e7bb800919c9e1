// The check and clean-up of an agent definition before it is stored, the names of copies and
// template agents, and the rules for secrets an agent sends to its own addresses.
#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/letters.h"
#include "core/utf8.h"
#include "core/util.h"
#include "db/agent_services.h"
#include "db/agents.h"
#include "db/text_bounds.h"
#include "models/phone.h"

namespace vortell::db::agents {
namespace {

using models::AgentInput;

// Each text below holds one message in Romanian, English, Italian and Spanish, in that order. The
// `{}` places are filled in the order the arguments are passed to `invalid`, so they must stand
// for the same values in the same order in each language.
constexpr i18n::Text kNoName{"Agentul trebuie să aibă un nume.", "The agent needs a name.",
                             "L'agente deve avere un nome.", "El agente necesita un nombre."};
// The bound the name passes and its count, as the name's field says them: its letters past
// `kAgentNameChars`, else its characters past `kAgentNameScalars` (both "characters" to the owner).
constexpr i18n::Text kNameTooLong{"Numele agentului poate avea cel mult {} de caractere: acesta are {}.",
                                  "The agent name can be at most {} characters long: this one has {}.",
                                  "Il nome dell'agente può avere al massimo {} caratteri: questo ne ha {}.",
                                  "El nombre del agente puede tener como máximo {} caracteres: este tiene {}."};
constexpr i18n::Text kChooseStage{"Alege furnizorul și modelul pentru pasul {}.",
                                  "Choose the provider and model for the {} step.",
                                  "Scegli il fornitore e il modello per il passaggio {}.",
                                  "Elige el proveedor y el modelo para el paso {}."};
constexpr i18n::Text kChooseProfile{"Alege vocea și transcrierea pentru {}.",
                                    "Choose the voice and the transcription for {}.",
                                    "Scegli la voce e la trascrizione per {}.",
                                    "Elige la voz y la transcripción para {}."};
constexpr i18n::Text kVad{"Sensibilitatea detecției vocii trebuie să fie între 0 și 1.",
                          "Voice detection sensitivity must be between 0 and 1.",
                          "La sensibilità del rilevamento vocale deve essere tra 0 e 1.",
                          "La sensibilidad de detección de voz debe estar entre 0 y 1."};
// The bounds named here are those `normalize` tests, 1 to 86400 seconds (24 × 3600); a change of
// one needs the other.
constexpr i18n::Text kMaxDuration{"Durata maximă a apelului trebuie să fie între 1 secundă și 24 de ore.",
                                  "The maximum call duration must be between 1 second and 24 hours.",
                                  "La durata massima della chiamata deve essere tra 1 secondo e 24 ore.",
                                  "La duración máxima de la llamada debe estar entre 1 segundo y 24 horas."};
constexpr i18n::Text kSilence{"Pauza de tăcere trebuie să fie de cel puțin o secundă.",
                              "The silence timeout must be at least one second.",
                              "Il tempo di silenzio deve essere di almeno un secondo.",
                              "El tiempo de silencio debe ser de al menos un segundo."};
constexpr i18n::Text kTransferMissing{"Introdu numărul către care se transferă apelul.",
                                      "Enter the number the call is transferred to.",
                                      "Inserisci il numero a cui trasferire la chiamata.",
                                      "Introduce el número al que se transfiere la llamada."};
constexpr i18n::Text kTransferFormat{
    "Numărul de transfer trebuie să fie în format internațional (ex. +40210000000).",
    "The transfer number must be in international format (e.g. +40210000000).",
    "Il numero di trasferimento deve essere in formato internazionale (es. +40210000000).",
    "El número de transferencia debe estar en formato internacional (p. ej. +40210000000)."};
constexpr i18n::Text kToolName{
    "Numele instrumentului „{}” poate conține doar litere mici, cifre și „_”.",
    "The tool name “{}” can only contain lowercase letters, digits and “_”.",
    "Il nome dello strumento «{}» può contenere solo lettere minuscole, cifre e «_».",
    "El nombre de la herramienta «{}» solo puede contener minúsculas, cifras y «_»."};
constexpr i18n::Text kToolReserved{"„{}” este rezervat pentru un instrument încorporat.",
                                   "“{}” is reserved for a built-in tool.",
                                   "«{}» è riservato a uno strumento integrato.",
                                   "«{}» está reservado para una herramienta integrada."};
constexpr i18n::Text kToolDuplicate{"Există deja un instrument numit „{}”.", "There's already a tool named “{}”.",
                                    "Esiste già uno strumento chiamato «{}».",
                                    "Ya existe una herramienta llamada «{}»."};
constexpr i18n::Text kToolUrl{"Instrumentul „{}” are nevoie de un URL http(s).", "The tool “{}” needs an http(s) URL.",
                              "Lo strumento «{}» ha bisogno di un URL http(s).",
                              "La herramienta «{}» necesita una URL http(s)."};
constexpr i18n::Text kParamName{
    "Parametrul „{}” al instrumentului „{}” poate conține doar litere mici, cifre și „_”.",
    "The parameter “{}” of the tool “{}” can only contain lowercase letters, digits and “_”.",
    "Il parametro «{}» dello strumento «{}» può contenere solo lettere minuscole, cifre e «_».",
    "El parámetro «{}» de la herramienta «{}» solo puede contener minúsculas, cifras y «_»."};
constexpr i18n::Text kWebhookField{"Adresa unui webhook", "A webhook address", "L'indirizzo di un webhook",
                                   "La dirección de un webhook"};
constexpr i18n::Text kWebhookUrl{"URL-urile webhook trebuie să înceapă cu http:// sau https://.",
                                 "Webhook URLs must start with http:// or https://.",
                                 "Gli URL dei webhook devono iniziare con http:// o https://.",
                                 "Las URL de webhook deben empezar por http:// o https://."};
constexpr i18n::Text kAfterCall{
    "Scrie instrucțiunea „După apel”: ce trebuie să facă modelul după ce citește conversația.",
    "Write the “After the call” instruction: what the model should do after reading the conversation.",
    "Scrivi l'istruzione «Dopo la chiamata»: cosa deve fare il modello dopo aver letto la conversazione.",
    "Escribe la instrucción «Después de la llamada»: qué debe hacer el modelo tras leer la conversación."};
constexpr i18n::Text kInsecureWebhook{
    "Cu un antet de autorizare, adresele webhook trebuie să folosească https:// (http:// doar către acest calculator).",
    "With an authorization header, webhook addresses must use https:// (http:// only to this computer).",
    "Con un'intestazione di autorizzazione, gli indirizzi webhook devono usare https:// (http:// solo verso questo computer).",
    "Con una cabecera de autorización, las direcciones de webhook deben usar https:// (http:// solo hacia este ordenador)."};
constexpr i18n::Text kInsecureTool{
    "Instrumentul „{}” trimite un antet secret: URL-ul lui trebuie să folosească https:// (http:// doar către acest calculator).",
    "The tool “{}” sends a secret header: its URL must use https:// (http:// only to this computer).",
    "Lo strumento «{}» invia un'intestazione segreta: il suo URL deve usare https:// (http:// solo verso questo computer).",
    "La herramienta «{}» envía una cabecera secreta: su URL debe usar https:// (http:// solo hacia este ordenador)."};
constexpr i18n::Text kForeignAuthRef{
    "Autorizarea webhook poate folosi doar secretul acestui agent.",
    "The webhook authorization can only use this agent's own secret.",
    "L'autorizzazione del webhook può usare solo il segreto di questo agente.",
    "La autorización del webhook solo puede usar el secreto de este agente."};
constexpr i18n::Text kCopy{"{} (copie)", "{} (copy)", "{} (copia)", "{} (copia)"};
constexpr i18n::Text kCopyN{"{} (copie {})", "{} (copy {})", "{} (copia {})", "{} (copia {})"};

// Names an agent's own tool may not take, compared exactly by `is_builtin_tool_name`. A name left
// out of this list can be stored for such a tool.
constexpr std::string_view kBuiltinTools[] = {"schimba_limba", "inchide_apelul", "transfera_apelul",
                                              "cauta_localitate", "cauta_in_documente"};

AppError invalid(const i18n::Text& t) { return AppError::invalid(t.str()); }
template <class... A>
AppError invalid(const i18n::Text& t, A&&... args) {
    return AppError::invalid(i18n::format(t, std::forward<A>(args)...));
}

std::string trimmed(std::string_view s) { return std::string(util::trim(s)); }
bool blank(std::string_view s) { return util::trim(s).empty(); }

// Trimmed, cut to `max_chars`, empties dropped, at most `max_items` kept, order kept.
void clean_phrases(std::vector<std::string>& list, std::size_t max_chars, std::size_t max_items) {
    std::vector<std::string> out;
    for (const auto& p : list) {
        if (out.size() == max_items) break;
        // Trimmed before the cut, so leading blanks do not use up the limit. The cut counts
        // Unicode scalar values, not bytes, and so does not split a UTF-8 character.
        std::string t(utf8::first_scalars(util::trim(p), max_chars));
        if (!t.empty()) out.push_back(std::move(t));
    }
    list = std::move(out);
}

// Drops servers with a blank id and repeats of an id, keeping the first entry with its tools and
// settings; repeated entries are not merged. `reset_preamble` puts the default preamble on the
// kept entries: `normalize` asks for it on the after-call servers and leaves the preambles of the
// agent's other servers alone.
void clean_mcp(std::vector<models::AgentMcpServer>& list, bool reset_preamble) {
    std::vector<models::AgentMcpServer> out;
    std::set<std::string> seen;
    for (auto& m : list) {
        if (blank(m.server_id) || !seen.insert(m.server_id).second) continue;
        std::vector<std::string> tools;
        std::set<std::string> seen_tools;
        for (auto& t : m.allowed_tools) {
            if (t.empty() || !seen_tools.insert(t).second) continue;
            tools.push_back(std::move(t));
        }
        m.allowed_tools = std::move(tools);
        if (reset_preamble) m.preamble = models::ToolPreamble{};
        out.push_back(std::move(m));
    }
    list = std::move(out);
}

bool starts_with_scheme(std::string_view url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

// The test for a fallback that would only repeat its primary stage. The voice counts, so the same
// speech model with another voice is a real fallback.
bool same_stage(const models::StageConfig& a, const models::StageConfig& b) {
    return a.kind == b.kind && a.provider == b.provider && a.model == b.model && a.voice == b.voice;
}

bool is_loopback_v4(std::string_view host) {
    int parts = 0;
    int first = -1;
    std::size_t i = 0;
    // The `<=` lets a trailing dot produce one more, empty part, which is refused: "127.0.0.1."
    // fails. An empty host fails the same way on its first part.
    while (i <= host.size()) {
        std::size_t j = host.find('.', i);
        if (j == std::string_view::npos) j = host.size();
        const auto part = host.substr(i, j - i);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        // One to three digits are left here, so `std::stoi` can neither throw nor overflow.
        const int v = std::stoi(std::string(part));
        if (v > 255) return false;
        if (parts == 0) first = v;
        ++parts;
        i = j + 1;
        if (j == host.size()) break;
    }
    return parts == 4 && first == 127;
}

}  // namespace

// Counts and compares bytes, so a letter such as "ș" fails. The length is 1 to 64 and a digit may
// not come first: "pas_2" passes, "2_pas" does not. `normalize` holds tools and their parameters
// to the same rule.
bool is_valid_tool_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    if (name.front() >= '0' && name.front() <= '9') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool is_builtin_tool_name(std::string_view name) {
    return std::find(std::begin(kBuiltinTools), std::end(kBuiltinTools), name) != std::end(kBuiltinTools);
}

bool secret_safe_url(std::string_view url) {
    const std::string u = util::lower_ascii(util::trim(url));
    if (u.starts_with("https://")) return true;
    if (!u.starts_with("http://")) return false;
    std::string_view rest = std::string_view(u).substr(7);
    // The host part ends at the first of these marks; the backslash counts because some URL
    // parsers read it as a slash.
    rest = rest.substr(0, rest.find_first_of("/?#\\"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string_view host;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(1, close - 1);
        return host == "::1";
    }
    host = rest.substr(0, rest.find(':'));
    return host == "localhost" || is_loopback_v4(host);
}

// Checks the secrets of a definition against the id of the agent it belongs to. `normalize` is
// given no id and so cannot make the account test. The address tests here also work on input that
// has not been through `normalize`: blank addresses are skipped and the tool name is trimmed for
// the message.
Result<void> check_secrets(std::string_view id, const AgentInput& input) {
    const auto& w = input.webhooks;
    if (w.auth_header_ref) {
        // The engine sends whatever account this names: only the agent's own webhook secret.
        if (*w.auth_header_ref != webhook_auth_account(id)) return fail(invalid(kForeignAuthRef));
        for (const auto* url : {&w.pre_call_url, &w.post_call_url}) {
            if (*url && !blank(**url) && !secret_safe_url(**url)) return fail(invalid(kInsecureWebhook));
        }
    }
    for (const auto& tool : input.tools) {
        if (tool.kind != models::ToolKind::http || blank(tool.url)) continue;
        const bool secret = std::any_of(tool.headers.begin(), tool.headers.end(), [](const auto& h) { return h.secret; });
        if (secret && !secret_safe_url(tool.url)) return fail(invalid(kInsecureTool, trimmed(tool.name)));
    }
    return {};
}

// Takes the definition by value, cleans it in place and returns it; the first broken rule ends the
// work with its message. Some values are repaired silently (clamped, cut, dropped) and others are
// refused. The order matters: profiles are filtered before their entries are checked, and blank
// webhook addresses are removed before the secret rule reads them.
Result<AgentInput> normalize(AgentInput in) {
    using models::PipelineStage;
    // 1. Name.
    in.name = trimmed(in.name);
    // A name of nothing but invisible characters (a zero-width space) is no name either.
    if (letters::invisible(in.name)) return fail(invalid(kNoName));
    VT_CHECK(check_name_length(in.name));

    // 2. Stages.
    const std::pair<PipelineStage, const models::StageConfig*> stages[] = {
        {PipelineStage::stt, &in.stt}, {PipelineStage::llm, &in.llm}, {PipelineStage::tts, &in.tts}};
    for (const auto& [stage, cfg] : stages) {
        if (blank(cfg->provider) || blank(cfg->model)) {
            return fail(invalid(kChooseStage, models::stage_label(stage)));
        }
    }

    // 3. Fallbacks.
    auto clean_fallback = [](std::optional<models::StageConfig>& fb, const models::StageConfig& primary,
                             bool drop_voice) {
        // An unfinished fallback, or one equal to its primary stage, becomes none instead of an
        // error. The fields are trimmed first, so a provider of blanks counts as empty.
        if (!fb) return;
        fb->provider = trimmed(fb->provider);
        fb->model = trimmed(fb->model);
        if (drop_voice) fb->voice.reset();
        if (fb->provider.empty() || fb->model.empty() || same_stage(*fb, primary)) fb.reset();
    };
    clean_fallback(in.fallbacks.stt, in.stt, true);
    clean_fallback(in.fallbacks.llm, in.llm, true);
    clean_fallback(in.fallbacks.tts, in.tts, false);

    // 4. Agent language.
    if (in.language == models::AgentLanguage::auto_) {
        // The language is fixed before `legacy_profiles` runs, so that call and the profile filter
        // below both see Romanian as the main language. Profiles already given are kept; the
        // legacy ones fill in only for an empty list.
        in.language = models::AgentLanguage::ro_ro;
        if (in.languages.empty()) in.languages = legacy_profiles(in);
    }

    // 5. and 6. Profiles.
    std::vector<models::LanguageProfile> profiles;
    for (auto& p : in.languages) {
        // A profile for the main language would repeat the language of the agent itself, and
        // automatic names no language, so both are dropped. Of two profiles for one language the
        // first stays.
        if (p.language == models::AgentLanguage::auto_ || p.language == in.language) continue;
        if (std::any_of(profiles.begin(), profiles.end(), [&](const auto& k) { return k.language == p.language; })) {
            continue;
        }
        profiles.push_back(std::move(p));
    }
    for (auto& p : profiles) {
        p.tts.provider = trimmed(p.tts.provider);
        p.tts.model = trimmed(p.tts.model);
        p.stt.provider = trimmed(p.stt.provider);
        p.stt.model = trimmed(p.stt.model);
        p.stt.voice.reset();
        p.first_message = trimmed(p.first_message);
        p.goodbye_message = trimmed(p.goodbye_message);
        p.prompt = trimmed(p.prompt);
        clean_phrases(p.filler_phrases, 80, 8);
        clean_phrases(p.tool_filler_phrases, 80, 8);
        if (p.tts.provider.empty() || p.tts.model.empty() || p.stt.provider.empty() || p.stt.model.empty()) {
            return fail(invalid(kChooseProfile, models::language_name(p.language)));
        }
    }
    in.languages = std::move(profiles);

    // 7. to 13. Tuning.
    auto& adv = in.advanced;
    VT_CHECK(normalize_stt_hints(adv.stt_tuning));
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(adv.vad_sensitivity >= 0.0f && adv.vad_sensitivity <= 1.0f)) return fail(invalid(kVad));
    if (adv.max_duration_s < 1 || adv.max_duration_s > 86400) return fail(invalid(kMaxDuration));
    if (adv.silence_timeout_s == 0) return fail(invalid(kSilence));
    // Values out of range are moved to the nearest bound, not refused: 2 becomes 5 and 9000
    // becomes 3600.
    adv.inactivity_after_s = std::clamp<std::uint32_t>(adv.inactivity_after_s, 5, 3600);
    // Must come before the clamp, because `std::clamp` would hand NaN back unchanged. Infinity
    // also becomes 0 here, not the upper bound 1.
    if (!std::isfinite(adv.llm_temperature)) adv.llm_temperature = 0.0f;
    adv.llm_temperature = std::clamp(adv.llm_temperature, 0.0f, 1.0f);
    auto& conv = adv.conversation;
    conv.filler_after_ms = std::clamp<std::uint32_t>(conv.filler_after_ms, 800, 6000);
    clean_phrases(conv.filler_phrases, 80, 8);
    clean_phrases(conv.tool_filler_phrases, 80, 8);
    adv.hangup_when = std::string(utf8::first_scalars(util::trim(adv.hangup_when), 400));
    clean_phrases(adv.closing_phrases, 120, 8);
    clean_phrases(conv.search_preamble.phrases, 120, 8);
    clean_phrases(conv.places_preamble.phrases, 120, 8);
    for (auto& t : in.tools) clean_phrases(t.preamble.phrases, 120, 8);
    for (auto& m : in.mcp_servers) clean_phrases(m.preamble.phrases, 120, 8);

    // 14. Transfer number.
    if (adv.transfer_number) {
        // The number is brought to one form even when transfers are off, and an empty result means
        // no number. With transfers off, a number in another format is kept; the two checks below
        // apply only once they are on.
        std::string n = phone::normalize_phone(*adv.transfer_number);
        if (n.empty()) adv.transfer_number.reset();
        else adv.transfer_number = std::move(n);
    }
    if (adv.transfer_enabled) {
        if (!adv.transfer_number) return fail(invalid(kTransferMissing));
        if (!phone::is_e164(*adv.transfer_number)) return fail(invalid(kTransferFormat));
    }

    // 15. Tools.
    std::set<std::string> names;
    // The name is trimmed first, so the format, reserved and duplicate tests and the stored value
    // all use the same text: "pret" and " pret" collide.
    for (auto& tool : in.tools) {
        tool.name = trimmed(tool.name);
        if (!is_valid_tool_name(tool.name)) return fail(invalid(kToolName, tool.name));
        if (is_builtin_tool_name(tool.name)) return fail(invalid(kToolReserved, tool.name));
        if (!names.insert(tool.name).second) return fail(invalid(kToolDuplicate, tool.name));
        // A tool that is switched off may be saved with an unfinished address; switching it on
        // makes the address compulsory.
        if (tool.kind == models::ToolKind::http && tool.enabled && !starts_with_scheme(util::trim(tool.url))) {
            return fail(invalid(kToolUrl, tool.name));
        }
        if (blank(tool.id)) tool.id = util::new_uuid();
        for (const auto& p : tool.params) {
            if (!is_valid_tool_name(p.name)) return fail(invalid(kParamName, p.name, tool.name));
        }
    }

    // 16. and 17. Webhooks.
    auto& w = in.webhooks;
    for (auto* url : {&w.pre_call_url, &w.post_call_url}) {
        if (*url && !blank(**url) && !starts_with_scheme(util::trim(**url))) return fail(invalid(kWebhookUrl));
        if (*url) VT_CHECK(text_bounds::check_length(**url, text_bounds::kAddressChars, kWebhookField));
    }
    // Must run before the authorization check: that check reads each address still set, and
    // `secret_safe_url` is false for a blank one.
    for (auto* opt : {&w.pre_call_url, &w.post_call_url, &adv.transfer_number}) {
        if (*opt && blank(**opt)) opt->reset();
    }
    // A secret header or an authorization header never travels in clear over the network.
    if (w.auth_header_ref) {
        for (const auto* url : {&w.pre_call_url, &w.post_call_url}) {
            if (*url && !secret_safe_url(**url)) return fail(invalid(kInsecureWebhook));
        }
    }
    // Disabled tools are checked as well, since their address and headers are stored with them. A
    // tool without an address is passed over.
    for (const auto& tool : in.tools) {
        if (tool.kind != models::ToolKind::http || blank(tool.url)) continue;
        const bool secret = std::any_of(tool.headers.begin(), tool.headers.end(), [](const auto& h) { return h.secret; });
        if (secret && !secret_safe_url(tool.url)) return fail(invalid(kInsecureTool, tool.name));
    }

    // 18. and 19. Knowledge.
    std::sort(in.knowledge_doc_ids.begin(), in.knowledge_doc_ids.end());
    // `std::unique` removes only neighbouring repeats, hence the sort before it; the stored ids
    // are in ascending order, not the order given.
    in.knowledge_doc_ids.erase(std::unique(in.knowledge_doc_ids.begin(), in.knowledge_doc_ids.end()),
                               in.knowledge_doc_ids.end());
    std::vector<models::KnowledgeRule> rules;
    std::set<std::string> seen_nodes;
    for (auto& r : in.knowledge_access) {
        // Keeps the first rule of a node, which decides between contradicting ones: with an allow
        // and then a deny for the same node, the allow is stored.
        if (blank(r.node_id) || !seen_nodes.insert(r.node_id).second) continue;
        rules.push_back(std::move(r));
    }
    in.knowledge_access = std::move(rules);

    // 20. to 22. After the call, tool servers.
    auto& ac = in.after_call;
    // Trimmed and cut before the test below, so instructions of white space alone count as
    // missing. They may stay empty while the after-call step is off.
    ac.instructions = std::string(utf8::first_scalars(util::trim(ac.instructions), 8000));
    if (ac.enabled && ac.instructions.empty()) return fail(invalid(kAfterCall));
    if (ac.llm && blank(ac.llm->provider)) ac.llm.reset();
    clean_mcp(ac.mcp_servers, true);
    clean_mcp(in.mcp_servers, false);

    // 23. Free texts, kept to what the system keeps of them (db/text_bounds.h).
    text_bounds::bound_agent_texts(in);
    return in;
}

Result<void> check_name_length(std::string_view name) {
    const std::string_view trimmed_name = util::trim(name);
    if (text_bounds::name_within(trimmed_name)) return {};
    // Letters first, as the field counts them.
    if (const std::size_t n = letters::count(trimmed_name); n > text_bounds::kAgentNameChars) {
        return fail(invalid(kNameTooLong, text_bounds::kAgentNameChars, n));
    }
    // Reached when the letters fit but the scalar values do not: one visible letter can be built
    // of several, such as a base letter with combining marks.
    return fail(invalid(kNameTooLong, text_bounds::kAgentNameScalars, utf8::scalar_count(trimmed_name)));
}

// The names agents hold. One stored as something else than text (a database tool wrote a NULL
// or a BLOB) equals no text a copy could be given, and reading it would fail every copy.
constexpr std::string_view kTakenNames = "SELECT name FROM agents WHERE typeof(name) = 'text'";

// Picks a free name for a copy: the unnumbered suffix first, then numbers from 2. In English a
// copy of "Desk (copy)" becomes "Desk (copy) (copy)", since an existing suffix is not recognised.
// The name is chosen, not reserved, so it stays free only until another write takes it.
Result<std::string> copy_name(Conn& conn, std::string_view name) {
    const auto all = VT_TRY(conn.query_all(kTakenNames, [](const Row& r) { return r.text(0); }));
    const std::set<std::string> taken(all.begin(), all.end());
    // The source shortened, in whole letters, by what its suffix puts over the bound: a copy of a
    // name of 80 letters can itself be saved.
    auto within = [&](auto&& with_suffix) {
        std::string candidate = with_suffix(name);
        if (text_bounds::name_within(candidate)) return candidate;
        // The suffix is measured by formatting an empty base, so each language and number gets its
        // own length. With a bound of 80 letters, " (copy)" leaves 73 for the source and " (copy
        // 2)" leaves 71.
        const std::string suffix = with_suffix("");
        const std::size_t suffix_letters = letters::count(suffix);
        const std::size_t suffix_scalars = utf8::scalar_count(suffix);
        // Stops at 0: the sizes are unsigned, and a suffix longer than the bound would otherwise
        // wrap round to a huge limit.
        const auto fits = [](std::size_t bound, std::size_t used) { return bound > used ? bound - used : 0; };
        // Both limits apply, letters and scalar values. Trimming after the cut avoids a blank left
        // at the end of the base beside the one that starts the suffix.
        return with_suffix(util::trim(letters::first(name, fits(kMaxNameChars, suffix_letters),
                                                     fits(text_bounds::kAgentNameScalars, suffix_scalars))));
    };
    std::string candidate = within([](std::string_view base) { return i18n::format(kCopy, base); });
    // Ends because the set is finite and each number gives a different candidate. The base is
    // shortened anew in each round, as " (copy 10)" needs one letter more than " (copy 9)".
    for (int n = 2; taken.contains(candidate); ++n) {
        candidate = within([n](std::string_view base) { return i18n::format(kCopyN, base, n); });
    }
    return candidate;
}

// Gives the wanted name itself when it is free, otherwise the first free one of "Reception 2",
// "Reception 3" and so on. Names are compared byte for byte, so "reception" does not block
// "Reception".
Result<std::string> template_name(Conn& conn, std::string_view wanted) {
    const auto all = VT_TRY(conn.query_all(kTakenNames, [](const Row& r) { return r.text(0); }));
    const std::set<std::string> taken(all.begin(), all.end());
    std::string candidate(wanted);
    for (int n = 2; taken.contains(candidate); ++n) candidate = fmt::format("{} {}", wanted, n);
    return candidate;
}

}  // namespace vortell::db::agents
