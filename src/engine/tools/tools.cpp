/*
 * Builds what the model is told about its tools, and some of the texts it gets back.
 * `build_toolset` joins the built-in tools that the options allow with the agent's enabled HTTP
 * tools, and `apply_preambles` then adds to the descriptions what to say before using a tool. It
 * has to run on the finished list, since a spec added later gets no preamble. `format_hits_in`
 * words search results, and the place functions pass their calls on to `places_link`.
 * `LangPrompts` gives the prompt and tools for a language, and `LangPromptsCell` holds one such
 * set, filled once, for use across threads.
 */
#include "engine/tools/tools.h"

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/util.h"
#include "engine/tools/http_tool.h"
#include "engine/common/text_chars.h"
#include "engine/tools/places_link.h"

namespace vortell::engine::tools {
namespace {

using models::PreambleMode;
using models::ToolPreamble;

// ---- built-in tool texts -------------------------------------------------------------------

constexpr i18n::Text kEndCallDesc{
    "Închide apelul. Folosește-l doar când conversația s-a încheiat: ai rostit ultimul pas din scenariu (clientul a "
    "primit tot ce avea nevoie), clientul și-a luat la revedere sau refuză definitiv. Spune întâi, în aceeași replică, "
    "o formulă scurtă de încheiere.",
    "Ends the call. Use it only when the conversation is over: you have said the last step of your scenario (the "
    "caller got everything they needed), the caller said goodbye or definitively refuses. First say a short closing "
    "line in the same reply.",
    "Chiude la chiamata. Usalo solo quando la conversazione è finita: hai detto l'ultimo passo dello scenario (il "
    "chiamante ha avuto tutto ciò che gli serviva), il chiamante ti ha salutato o rifiuta definitivamente. Prima, "
    "nella stessa risposta, di' una breve frase di congedo.",
    "Cierra la llamada. Úsala solo cuando la conversación haya terminado: has dicho el último paso del guion (quien "
    "llama ha obtenido todo lo que necesitaba), quien llama se ha despedido o se niega de forma definitiva. Antes, en "
    "la misma respuesta, di una breve frase de despedida."};
constexpr i18n::Text kEndCallMotiv{"De ce se încheie apelul, pe scurt.", "Why the call is ending, briefly.",
                                   "Perché la chiamata termina, in breve.", "Por qué termina la llamada, en breve."};

constexpr i18n::Text kTransferDesc{
    "Transferă apelul către un operator uman. Folosește-l când clientul cere explicit un om sau când nu poți rezolva "
    "cererea. Anunță clientul înainte de transfer.",
    "Transfers the call to a human operator. Use it when the caller explicitly asks for a person or when you can't "
    "handle the request. Tell the caller before transferring.",
    "Trasferisce la chiamata a un operatore umano. Usalo quando il chiamante chiede esplicitamente una persona o "
    "quando non puoi gestire la richiesta. Avvisa il chiamante prima del trasferimento.",
    "Transfiere la llamada a un operador humano. Úsala cuando quien llama pida explícitamente una persona o cuando no "
    "puedas gestionar la solicitud. Avisa a quien llama antes de la transferencia."};
// What the model writes here is read by the tool runner and stored in the `Transfer` action. A
// call without it still goes through.
constexpr i18n::Text kTransferMotiv{"Motivul transferului, pentru operator.",
                                    "The reason for the transfer, for the operator.",
                                    "Il motivo del trasferimento, per l'operatore.",
                                    "El motivo de la transferencia, para el operador."};

constexpr i18n::Text kSearchDesc{
    "Caută în documentele firmei (prețuri, program, politici, produse) informația necesară pentru a răspunde. "
    "Folosește-l înainte să spui că nu știi ceva.",
    "Searches the business's documents (prices, opening hours, policies, products) for the information needed to "
    "answer. Use it before saying you don't know something.",
    "Cerca nei documenti dell'azienda (prezzi, orari, regole, prodotti) le informazioni necessarie per rispondere. "
    "Usalo prima di dire che non sai qualcosa.",
    "Busca en los documentos de la empresa (precios, horarios, normas, productos) la información necesaria para "
    "responder. Úsala antes de decir que no sabes algo."};
constexpr i18n::Text kSearchQuestion{"Ce cauți, formulat ca o întrebare scurtă.",
                                     "What you are looking for, phrased as a short question.",
                                     "Cosa cerchi, formulato come una breve domanda.",
                                     "Lo que buscas, formulado como una pregunta breve."};

// The misspelt names are deliberate: they show that a badly heard name should be passed on as it
// is, which `kPlaceLocality` asks for as well. Correcting them would spoil the example.
constexpr i18n::Text kPlaceDesc{
    "Recunoaște o localitate din România după numele auzit de la client (tolerant la greșelile transcrierii: "
    "„Brasău”, „Tg Mureș”) și află numele corect, tipul și județul. Folosește-l imediat ce clientul spune o "
    "localitate, înainte să întrebi ceva despre adresă; dacă rezultatul e sigur, nu mai cere județul.",
    "Recognises a locality in Romania from the name heard from the caller (tolerant of transcription mistakes: "
    "\"Brasău\", \"Tg Mureș\") and finds the correct name, type and county. Use it as soon as the caller names a "
    "locality, before asking anything about the address; if the result is certain, do not ask for the county.",
    "Riconosce una località della Romania dal nome sentito dal chiamante (tollera gli errori di trascrizione: "
    "«Brasău», «Tg Mureș») e trova il nome corretto, il tipo e il distretto (județ). Usalo appena il chiamante nomina "
    "una località, prima di chiedere altro sull'indirizzo; se il risultato è certo, non chiedere il distretto.",
    "Reconoce una localidad de Rumanía a partir del nombre oído a quien llama (tolera los errores de transcripción: "
    "«Brasău», «Tg Mureș») y encuentra el nombre correcto, el tipo y el distrito (județ). Úsala en cuanto quien llama "
    "nombre una localidad, antes de preguntar nada más sobre la dirección; si el resultado es seguro, no pidas el "
    "distrito."};
constexpr i18n::Text kPlaceLocality{
    "Localitatea exact cum ai auzit-o de la client, chiar dacă pare greșită (ex. „Brasău”).",
    "The locality exactly as you heard it from the caller, even if it seems wrong (e.g. \"Brasău\").",
    "La località esattamente come l'hai sentita dal chiamante, anche se sembra sbagliata (es. «Brasău»).",
    "La localidad exactamente como la has oído a quien llama, aunque parezca errónea (p. ej. «Brasău»)."};
constexpr i18n::Text kPlaceCounty{"Județul, doar dacă l-a spus clientul.", "The county, only if the caller said it.",
                                  "Il distretto (județ), solo se l'ha detto il chiamante.",
                                  "El distrito (județ), solo si lo ha dicho quien llama."};

// The one `{}` takes the names of the languages. Every translation refers to the argument
// `raspuns` by its schema name, which isn't translated, so renaming it in `builtin_specs` means
// changing all four texts.
constexpr i18n::Text kSwitchDesc{
    "Schimbă limba în care decurge apelul: vocea, transcrierea și limba în care vorbești. Limbile disponibile: {}. "
    "Folosește-l când clientul vorbește într-una dintre ele, alta decât cea de acum, sau ți-o cere, și când revine la "
    "limba de dinainte. Pune în „raspuns” replica ta pentru client, scrisă deja în noua limbă: sistemul o rostește "
    "imediat cu vocea potrivită, deci nu scrie alt text în această replică. Pentru o limbă care nu e în listă, "
    "rezultatul îți spune că nu o vorbești și rămâi în limba de acum.",
    "Changes the language of the call: the voice, the transcription and the language you speak. Available languages: "
    "{}. Use it when the caller speaks one of them other than the current one, or asks for it, and when they go back "
    "to the previous one. Put your reply to the caller, already written in the new language, in \"raspuns\": the "
    "system speaks it right away with the right voice, so do not write any other text in this reply. For a language "
    "that is not on the list, the result tells you that you don't speak it and you stay in the current language.",
    "Cambia la lingua della chiamata: la voce, la trascrizione e la lingua in cui parli. Lingue disponibili: {}. "
    "Usalo quando il chiamante parla una di queste, diversa da quella attuale, o te la chiede, e quando torna alla "
    "lingua di prima. Metti in «raspuns» la tua risposta al chiamante, già scritta nella nuova lingua: il sistema la "
    "pronuncia subito con la voce giusta, quindi non scrivere altro testo in questa risposta. Per una lingua che non è "
    "nell'elenco, il risultato ti dice che non la parli e resti nella lingua attuale.",
    "Cambia el idioma de la llamada: la voz, la transcripción y el idioma en que hablas. Idiomas disponibles: {}. "
    "Úsala cuando quien llama hable uno de ellos distinto del actual, o te lo pida, y cuando vuelva al idioma "
    "anterior. Pon en «raspuns» tu respuesta para quien llama, ya escrita en el nuevo idioma: el sistema la dice "
    "enseguida con la voz adecuada, así que no escribas ningún otro texto en esta respuesta. Para un idioma que no "
    "está en la lista, el resultado te dice que no lo hablas y sigues en el idioma actual."};
// Takes the codes where the description takes the names, so the model sees the values it can pass,
// for instance `ro, en`.
constexpr i18n::Text kSwitchLimba{"Codul ISO 639-1 al limbii noi ({}).", "The ISO 639-1 code of the new language ({}).",
                                  "Il codice ISO 639-1 della nuova lingua ({}).",
                                  "El código ISO 639-1 del nuevo idioma ({})."};
constexpr i18n::Text kSwitchReply{"Replica ta pentru client, în noua limbă (1–3 propoziții).",
                                  "Your reply to the caller, in the new language (1–3 sentences).",
                                  "La tua risposta al chiamante, nella nuova lingua (1–3 frasi).",
                                  "Tu respuesta para quien llama, en el nuevo idioma (1–3 frases)."};

// ---- preambles and search results ----------------------------------------------------------

constexpr i18n::Text kSilent{"Folosește-l fără să anunți nimic înainte.", "Use it without announcing anything first.",
                             "Usalo senza annunciare nulla prima.", "Úsala sin anunciar nada antes."};
// The `{}` takes the phrases already quoted and joined by `instruction`.
constexpr i18n::Text kFlexible{
    "Înainte de a-l folosi, spune o frază foarte scurtă, potrivită contextului, în stilul: {}.",
    "Before using it, say one very short sentence that fits the context, in the style of: {}.",
    "Prima di usarlo, di' una frase molto breve, adatta al contesto, nello stile di: {}.",
    "Antes de usarla, di una frase muy breve, adecuada al contexto, al estilo de: {}."};
// In this mode the system speaks the announcement, so a sentence from the model as well would make
// the caller hear two.
constexpr i18n::Text kExact{"Nu spune nimic înainte de a-l folosi: anunțul îl face sistemul.",
                            "Do not say anything before using it: the system announces it.",
                            "Non dire nulla prima di usarlo: l'annuncio lo fa il sistema.",
                            "No digas nada antes de usarla: el anuncio lo hace el sistema."};

constexpr i18n::Text kNoHits{"Nu am găsit nimic relevant în documente.", "Nothing relevant was found in the documents.",
                             "Non ho trovato nulla di pertinente nei documenti.",
                             "No he encontrado nada pertinente en los documentos."};
// Brings its own leading comma, so a hit without a page leaves no stray punctuation in its title
// line.
constexpr i18n::Text kPage{", pagina {}", ", page {}", ", pagina {}", ", página {}"};

// The limit is per hit, not for the whole answer: the four hits that the tool runner asks for can
// give about 4800 characters, plus their title lines.
constexpr std::size_t kHitMaxChars = 1200;

// One parameter of a built-in tool, on its way into the JSON schema.
struct Arg {
    // A view, so the name must outlive the `Arg`; the callers here pass literals. The description
    // is built at run time and is therefore owned.
    std::string_view name;
    std::string description;
    bool required;
};

// Describes each argument as a string, the only type the built-in tools use. `required` is written
// even when it is empty, so a tool with one optional `motiv` gets `"required": []`.
json::Value object_schema(const std::vector<Arg>& args) {
    json::Value props = json::Value::object();
    json::Value required = json::Value::array();
    for (const auto& a : args) {
        props[std::string(a.name)] = {{"type", "string"}, {"description", a.description}};
        if (a.required) required.push_back(std::string(a.name));
    }
    return {{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
}

providers::ToolSpec spec(std::string_view name, std::string description, const std::vector<Arg>& args) {
    return {std::string(name), std::move(description), object_schema(args)};
}

// Returns the text as it stands, without formatting: a `{}` in it would reach the model as
// written. Texts with a placeholder need the overload below.
std::string local_text(const i18n::Text& t, std::uint8_t lang) { return std::string(t.in(lang)); }

template <class... A>
std::string local_text(const i18n::Text& t, std::uint8_t lang, A&&... args) {
    // The format string is chosen at run time, so the compiler can't check it. An entry with more
    // placeholders than arguments throws when that language is used, not when the code is built.
    return fmt::format(fmt::runtime(t.in(lang)), std::forward<A>(args)...);
}

std::uint8_t text_lang_of(models::AgentLanguage lang) {
    const auto i = models::core_language_index(lang);
    // The texts have entries 0 to 3 only. An agent in any other language gets the Romanian ones,
    // so its tools still have a description.
    return i > 3 ? 0 : i;
}

// "ro, en": the two-letter codes of the languages ("auto" is ro).
std::string codes_of(std::span<const models::AgentLanguage> languages) {
    std::string out;
    for (const auto l : languages) {
        if (!out.empty()) out += ", ";
        out += models::agent_language_code(l).value_or("ro");
    }
    return out;
}

std::string quoted(std::string_view phrase, std::uint8_t lang) {
    // 0 is Romanian and 1 is English; Italian and Spanish share the marks of the default branch.
    switch (lang) {
        case 0: return fmt::format("„{}”", phrase);
        case 1: return fmt::format("\"{}\"", phrase);
        default: return fmt::format("«{}»", phrase);
    }
}

// The instruction for a preamble; none for a flexible one without phrases.
std::optional<std::string> instruction(const ToolPreamble& p, std::uint8_t lang) {
    // The silent and exact modes have a fixed sentence and ignore the phrases. Only the flexible
    // mode goes on to build a list.
    switch (p.mode) {
        case PreambleMode::silent: return local_text(kSilent, lang);
        case PreambleMode::exact: return local_text(kExact, lang);
        case PreambleMode::flexible: break;
    }
    // Without examples the sentence would end in an empty list, so nothing is returned and
    // `apply_preambles` leaves the description as it is.
    if (p.phrases.empty()) return std::nullopt;
    std::string list;
    // In English the phrases One moment and Let me check become `"One moment", "Let me check"`.
    for (const auto& phrase : p.phrases) {
        if (!list.empty()) list += ", ";
        list += quoted(phrase, lang);
    }
    return local_text(kFlexible, lang, list);
}


}  // namespace

// Compares whole names, case included, against every spec in the list, whichever kind of tool it
// belongs to. The tool runner relies on this before it runs a built-in tool.
bool ToolSet::offers(std::string_view name) const {
    return std::any_of(specs.begin(), specs.end(), [&](const providers::ToolSpec& s) { return s.name == name; });
}

// Adds the tools in a fixed order, so the same options give the same list. The argument names are
// a contract with the tool runner, which reads `motiv`, `intrebare`, `localitate` and `judet` by
// exactly these names; change both sides together. The list is empty when nothing is switched on
// and there are fewer than two languages.
std::vector<providers::ToolSpec> builtin_specs(const BuiltinToolOptions& o, std::uint8_t lang) {
    // The index may come from a caller that hasn't checked it; anything above 3 falls back to
    // Romanian before a text is looked up.
    lang = lang > 3 ? 0 : lang;
    std::vector<providers::ToolSpec> out;
    if (o.hang_up) out.push_back(spec(kEndCall, local_text(kEndCallDesc, lang), {{"motiv", local_text(kEndCallMotiv, lang), false}}));
    if (o.transfer) {
        out.push_back(spec(kTransfer, local_text(kTransferDesc, lang), {{"motiv", local_text(kTransferMotiv, lang), true}}));
    }
    if (o.documents) {
        out.push_back(spec(kSearchDocuments, local_text(kSearchDesc, lang), {{"intrebare", local_text(kSearchQuestion, lang), true}}));
    }
    if (o.place_lookup) {
        // Only the locality is required. A county that the model leaves out reaches the lookup as
        // an empty optional.
        out.push_back(spec(kPlaceLookup, local_text(kPlaceDesc, lang),
                           {{"localitate", local_text(kPlaceLocality, lang), true}, {"judet", local_text(kPlaceCounty, lang), false}}));
    }
    // With one language there is nothing to switch to, so the tool appears from two on. The names
    // in the description and the codes in the argument come from the same list and so agree.
    if (o.languages.size() >= 2) {
        out.push_back(spec(kSwitchLanguage, local_text(kSwitchDesc, lang, languages::list_names(lang, o.languages)),
                           {{"limba", local_text(kSwitchLimba, lang, codes_of(o.languages)), true},
                            {"raspuns", local_text(kSwitchReply, lang), false}}));
    }
    return out;
}

// Built-in tools come first, then the HTTP tools in the agent's order. Tool-server tools are not
// added here: `mcp_tools` stays empty and has to be filled, together with matching specs, before
// `apply_preambles` runs.
ToolSet build_toolset(const models::AgentInput& agent, const BuiltinToolOptions& options) {
    ToolSet set;
    // The built-in descriptions follow the agent's language, while the HTTP tools below keep the
    // wording they were given.
    set.specs = builtin_specs(options, text_lang_of(agent.language));
    for (const auto& tool : agent.tools) {
        // A disabled tool gets neither a spec nor a map entry, so the model isn't offered it and a
        // call to it finds nothing to run.
        if (!tool.enabled || tool.kind != models::ToolKind::http) continue;
        // The spec is what the model sees; the map entry is what the tool runner sends the request
        // from. Both must carry the same name, or an offered tool would be answered as unknown.
        // The entry is a copy, so the set doesn't depend on `agent` afterwards.
        set.specs.push_back({tool.name, tool.description, tool.json_schema()});
        set.http_tools.insert_or_assign(tool.name, tool);
    }
    return set;
}

// Works in two passes: the first picks a preamble for each spec and stores it by name, the second
// writes the matching instruction into the description. Call it once per set, because the second
// pass appends and another call would add the sentence again.
void apply_preambles(ToolSet& tools, const models::AgentInput& agent) {
    const auto& conv = agent.advanced.conversation;
    for (const auto& s : tools.specs) {
        std::optional<ToolPreamble> p;
        // The maps are asked before the built-in names, so a tool found in one of them uses the
        // preamble of its own definition or server.
        if (const auto http = tools.http_tools.find(s.name); http != tools.http_tools.end()) {
            p = http->second.preamble;
        } else if (const auto mcp = tools.mcp_tools.find(s.name); mcp != tools.mcp_tools.end()) {
            // Tool-server tools have no preamble of their own: all tools of a server share the one
            // set on it.
            const auto server = std::find_if(agent.mcp_servers.begin(), agent.mcp_servers.end(),
                                             [&](const auto& m) { return m.server_id == mcp->second.server_id; });
            // A server that is not in the agent's list gives a default-constructed preamble, not
            // an empty optional, so the tool still gets an entry in `preambles`.
            p = server != agent.mcp_servers.end() ? server->preamble : ToolPreamble{};
        } else if (s.name == kPlaceLookup) {
            p = conv.places_preamble;
        } else if (s.name == kSearchDocuments) {
            p = conv.search_preamble;
        }
        // Ending, transferring and switching language match no branch above, so `p` stays empty:
        // they get no entry and keep their description unchanged.
        if (p) tools.preambles.insert_or_assign(s.name, std::move(*p));
    }
    const auto lang = text_lang_of(agent.language);
    for (auto& s : tools.specs) {
        const auto p = tools.preambles.find(s.name);
        if (p == tools.preambles.end()) continue;
        // A flexible preamble without phrases gives no line. Its entry stays in `preambles` all
        // the same, for whoever reads the map.
        if (const auto line = instruction(p->second, lang)) {
            // The end is trimmed first so that exactly one space separates the two parts, even
            // when the description was typed with a trailing blank or line break.
            s.description = fmt::format("{} {}", text::trim_end(s.description), *line);
        }
    }
}

// Writes one block per hit, with a blank line between them. In English a hit with all its parts
// starts like `[1] Prices › Delivery, page 3:` and its text follows on the next line.
std::string format_hits_in(std::span<const models::SearchHit> hits, std::uint8_t lang) {
    lang = lang > 3 ? 0 : lang;
    // Finding nothing gives a sentence instead of an empty string, so the model has something to
    // go by.
    if (hits.empty()) return local_text(kNoHits, lang);
    std::string out;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const auto& h = hits[i];
        if (i > 0) out += "\n\n";
        // The path is preferred, and the document's name stands in when there is none.
        const std::string& title = h.path.empty() ? h.doc_name : h.path;
        // An unset heading and an empty one are treated alike, so the separator never stands
        // alone.
        const std::string heading = (h.heading && !h.heading->empty()) ? fmt::format(" › {}", *h.heading) : "";
        const std::string page = h.page ? local_text(kPage, lang, *h.page) : "";
        // Numbers start at 1. The text is trimmed before it is cut, so leading blanks don't use up
        // the limit.
        out += fmt::format("[{}] {}{}{}:\n{}", i + 1, title, heading, page,
                           truncate(util::trim(h.text), kHitMaxChars, lang));
    }
    return out;
}

// Does its work on the calling thread and waits there for the index if it isn't built yet. That is
// why the tool runner awaits the index first and calls this on the blocking pool when it has them.
std::string run_place_lookup(std::string_view locality, std::optional<std::string_view> county, std::uint32_t attempt) {
    return places_link::answer(locality, county, attempt);
}

// Uses the overload that builds on the calling thread, so it returns only once the build has
// ended. The overload that takes a pool returns at once.
void warm_up_places() { places_link::warm_up(); }

// Returns copies in both cases, so the caller may change the prompt or the tools without touching
// the shared set.
std::pair<std::string, ToolSet> LangPrompts::for_lang(const languages::CallLang& lang) const {
    // A language prepared in advance has its own prompt and its own tool set, both taken as they
    // are.
    if (const auto it = by_lang.find(lang.code()); it != by_lang.end()) return it->second;
    std::string prompt = base_prompt;
    // For a language that wasn't prepared, the language rule is swapped inside a copy of the base
    // prompt. The base language itself needs no swap and gets the prompt unchanged.
    if (!(lang == base)) languages::swap_rule(prompt, rule_lang, base, lang);
    // The fallback changes the prompt alone: the tool descriptions stay as they are in
    // `base_tools`.
    return {std::move(prompt), base_tools};
}

// The first caller wins. A later one gets false, its prompts are dropped and the stored ones stay
// untouched, which `get` depends on.
bool LangPromptsCell::set(LangPrompts prompts) {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_.emplace(std::move(prompts));
    return true;
}

// Returns null until `set` has succeeded. The pointer is used after the lock is released, which
// works only because the value is never replaced or cleared once stored; it is valid as long as
// the cell lives. A reset or a second assignment would leave readers with changed or dangling
// data.
const LangPrompts* LangPromptsCell::get() const {
    std::lock_guard lk(mu_);
    return value_ ? &*value_ : nullptr;
}

}  // namespace vortell::engine::tools
