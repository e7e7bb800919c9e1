/*
 * Walks the agent's after-call server list and turns each entry into a check, filling one shared
 * tool set on the way. `offer` awaits `one` for each entry in turn; `one` stops at the first
 * obstacle, and only an entry that passes the switches and has ticked tools leads to a connection.
 * The problem texts are phrases holding every UI language, built from the templates below with
 * `q`, `list` and `joined`. `blocked` then reads the finished checks and tool set to decide
 * whether the model may be called.
 */
#include "after_call/offer.h"

#include <algorithm>

#include "after_call/texts.h"
#include "core/i18n.h"
#include "core/util.h"

namespace vortell::after_call {

namespace {

using i18n::Text;

// The blank is filled by `blocked` with the problems of all checks, so the reader learns the cause
// in the same text.
constexpr Text kNoTool{"Niciun instrument disponibil, deci modelul nu a fost apelat. {}",
                       "No tool available, so the model wasn't called. {}",
                       "Nessuno strumento disponibile, quindi il modello non è stato chiamato. {}",
                       "Ninguna herramienta disponible, así que no se ha llamado al modelo. {}"};
constexpr Text k403{
    "Serverul MCP {} a refuzat accesul (403): token-ul nu are drepturile necesare; verifică-l în Setări → Servere MCP.",
    "The MCP server {} denied access (403): the token doesn't have the required permissions; check it in Settings → MCP servers.",
    "Il server MCP {} ha negato l'accesso (403): il token non ha i permessi necessari; controllalo in Impostazioni → Server MCP.",
    "El servidor MCP {} ha denegado el acceso (403): el token no tiene los permisos necesarios; compruébalo en Ajustes → Servidores MCP."};
constexpr Text k401{
    "Serverul MCP {} a refuzat autentificarea (401): verifică token-ul în Setări → Servere MCP.",
    "The MCP server {} rejected the authentication (401): check the token in Settings → MCP servers.",
    "Il server MCP {} ha rifiutato l'autenticazione (401): controlla il token in Impostazioni → Server MCP.",
    "El servidor MCP {} ha rechazado la autenticación (401): comprueba el token en Ajustes → Servidores MCP."};
// The first blank is the quoted server name, the second the error's own words.
constexpr Text kMissingKey{"Serverul MCP {}: {} (Setări → Servere MCP)", "MCP server {}: {} (Settings → MCP servers)",
                           "Server MCP {}: {} (Impostazioni → Server MCP)",
                           "Servidor MCP {}: {} (Ajustes → Servidores MCP)"};
constexpr Text kNotConnected{"Serverul MCP {} nu s-a conectat: {}", "The MCP server {} didn't connect: {}",
                             "Il server MCP {} non si è connesso: {}", "El servidor MCP {} no se ha conectado: {}"};
constexpr Text kDeleted{
    "Un server MCP din lista „după apel” a fost șters din aplicație: scoate-l din listă sau adaugă altul.",
    "An MCP server in the “after the call” list was deleted from the app: remove it from the list or add another one.",
    "Un server MCP dell'elenco «dopo la chiamata» è stato eliminato dall'app: toglilo dall'elenco o aggiungine un altro.",
    "Un servidor MCP de la lista «después de la llamada» se ha eliminado de la aplicación: quítalo de la lista o añade otro."};
constexpr Text kOff{"Serverul MCP {} e oprit: pornește-l în Setări → Servere MCP (Stare: Activ).",
                    "The MCP server {} is off: turn it on in Settings → MCP servers (Status: On).",
                    "Il server MCP {} è spento: attivalo in Impostazioni → Server MCP (Stato: Attivo).",
                    "El servidor MCP {} está apagado: actívalo en Ajustes → Servidores MCP (Estado: Activo)."};
constexpr Text kOffForAgent{"Serverul MCP {} e dezactivat pentru acest agent.",
                            "The MCP server {} is disabled for this agent.",
                            "Il server MCP {} è disattivato per questo agente.",
                            "El servidor MCP {} está desactivado para este agente."};
constexpr Text kEmptyList{"Serverul MCP {} nu are niciun instrument (lista trimisă de server e goală).",
                          "The MCP server {} has no tools (the list sent by the server is empty).",
                          "Il server MCP {} non ha nessuno strumento (l'elenco inviato dal server è vuoto).",
                          "El servidor MCP {} no tiene ninguna herramienta (la lista enviada por el servidor está vacía)."};
constexpr Text kNoneTicked{
    "Niciun instrument bifat pentru {}: alege-le cu „Instrumente” în tabul „După apel”.",
    "No tool selected for {}: choose them with “Tools” in the “After the call” tab.",
    "Nessuno strumento selezionato per {}: sceglili con «Strumenti» nella scheda «Dopo la chiamata».",
    "Ninguna herramienta seleccionada para {}: elígelas con «Herramientas» en la pestaña «Después de la llamada»."};
constexpr Text kConflict{
    "Instrumentele bifate pe {} nu au putut fi oferite modelului (nume în conflict cu alt server).",
    "The tools selected on {} couldn't be offered to the model (names conflict with another server).",
    "Gli strumenti selezionati su {} non hanno potuto essere offerti al modello (nomi in conflitto con un altro server).",
    "Las herramientas seleccionadas en {} no se han podido ofrecer al modelo (nombres en conflicto con otro servidor)."};
constexpr Text kOneMissing{
    "Instrumentul {} nu mai există pe serverul {} (scos sau redenumit): bifează-l din nou cu „Instrumente”.",
    "The tool {} no longer exists on the server {} (removed or renamed): select it again with “Tools”.",
    "Lo strumento {} non esiste più sul server {} (rimosso o rinominato): selezionalo di nuovo con «Strumenti».",
    "La herramienta {} ya no existe en el servidor {} (eliminada o renombrada): vuelve a seleccionarla con «Herramientas»."};
constexpr Text kManyMissing{
    "Instrumentele {} nu mai există pe serverul {} (scoase sau redenumite): bifează-le din nou cu „Instrumente”.",
    "The tools {} no longer exist on the server {} (removed or renamed): select them again with “Tools”.",
    "Gli strumenti {} non esistono più sul server {} (rimossi o rinominati): selezionali di nuovo con «Strumenti».",
    "Las herramientas {} ya no existen en el servidor {} (eliminadas o renombradas): vuelve a seleccionarlas con «Herramientas»."};

// Looked for anywhere in the `fold_case` text, hence lower case and mostly stems: "salveaz" finds
// "salvează" and "salvezi" needs its own entry. Short words end in a blank so that they don't
// match inside longer ones: "add " is found in "add a note" but not in "address". Some words stand
// both with and without diacritics, because people type them either way.
constexpr std::string_view kToolWords[] = {
    "instrument", "tool",    "mcp",      "creeaz",   "crează",  "creaza",  "crea ",     "adaug",     "inregistr",
    "înregistr",  "trimit",  "trimite",  "salveaz",  "actualiz", "notific", "apeleaz",  "programeaz", "rezerv",
    "deschide",   "marcheaz", "noteaz",  "introdu",  "completeaz", "șterge", "sterge",  "anuleaz",   "send",
    "create",     "add ",    "save",     "update",   "record",  "log ",    "post "};

// Callers pass a list with at least one name. One name gives the singular text; two or more give
// the plural text with the names quoted and separated by commas.
i18n::Phrase missing_problem(const std::vector<std::string>& missing, const std::string& server) {
    if (missing.size() == 1) return i18n::Phrase(kOneMissing, q(missing[0]), q(server));
    return i18n::Phrase(kManyMissing, list(missing), q(server));
}

// Each return leaves a state in the check, and a problem text unless the state is `ready`. The
// order of the tests matters: cheap local ones come first, the connection last. `entry` and `set`
// are references held across a suspension, so the caller must keep both alive until the coroutine
// ends, as `offer` does by awaiting it at once.
boost::asio::awaitable<AfterCallServerCheck> one(ToolServers& servers, const models::AgentMcpServer& entry,
                                                  ToolSet& set) {
    AfterCallServerCheck c;
    c.server_id = entry.server_id;
    // Counts the ticks as saved, before anything is compared with the server, so it also includes
    // names that later turn out to be missing.
    c.ticked = static_cast<std::uint32_t>(entry.allowed_tools.size());
    auto row = servers.server(entry.server_id);
    if (!row) {
        c.state = AfterCallServerState::missing;
        c.problem = i18n::Phrase(kDeleted);
        co_return c;
    }
    c.server_name = row->name;
    // The application-wide switch is tested before the agent's own. When both are off, the owner
    // is told about the application setting first, since turning on only the agent's switch would
    // not help.
    if (!row->enabled) {
        c.state = AfterCallServerState::disabled;
        c.problem = i18n::Phrase(kOff, q(c.server_name));
        co_return c;
    }
    if (!entry.enabled) {
        c.state = AfterCallServerState::disabled;
        c.problem = i18n::Phrase(kOffForAgent, q(c.server_name));
        co_return c;
    }
    // With nothing ticked there is nothing to offer, so the server isn't contacted at all.
    if (entry.allowed_tools.empty()) {
        c.state = AfterCallServerState::none_ticked;
        c.problem = i18n::Phrase(kNoneTicked, q(c.server_name));
        co_return c;
    }
    // The refresh must come before the two steps below: ticks are compared with the names the
    // server lists now, not with those it had when the owner ticked them.
    auto refreshing = servers.refresh(entry.server_id);
    auto listed = co_await std::move(refreshing);
    if (!listed) {
        c.state = AfterCallServerState::error;
        c.problem = connect_problem(c.server_name, listed.error());
        co_return c;
    }
    // A ticked tool can fail to be offered for two reasons: the server no longer lists it
    // (`missing`), or its model-facing name is already taken, in which case `push` skips it.
    // Keeping both results lets the code below tell these apart.
    c.missing = missing_tools(entry.allowed_tools, *listed);
    c.offered = servers.push(entry.server_id, entry.allowed_tools, set);
    if (!c.offered.empty()) {
        // With a, b and c ticked and only a and b listed, `offered` holds a and b and `missing`
        // holds c: the state is `partial`, the run can still use the two tools, and the problem
        // becomes a warning.
        c.state = c.missing.empty() ? AfterCallServerState::ready : AfterCallServerState::partial;
        if (!c.missing.empty()) c.problem = missing_problem(c.missing, c.server_name);
        co_return c;
    }
    c.state = AfterCallServerState::no_tools;
    if (!c.missing.empty()) {
        c.problem = missing_problem(c.missing, c.server_name);
    } else if (!listed->empty()) {
        // Every ticked name is listed and still none was added, which leaves names taken by tools
        // already in the set.
        c.problem = i18n::Phrase(kConflict, q(c.server_name));
    } else {
        c.problem = i18n::Phrase(kEmptyList, q(c.server_name));
    }
    co_return c;
}

}  // namespace

std::vector<i18n::Phrase> Offer::warnings() const {
    std::vector<i18n::Phrase> out;
    for (const auto& c : checks) {
        if (c.problem) out.push_back(*c.problem);
    }
    return out;
}

// One usable tool from any server is enough to go on, even if all the other servers have problems;
// those then remain plain warnings.
std::optional<i18n::Phrase> Offer::blocked() const {
    if (checks.empty() || !tools.specs.empty()) return std::nullopt;
    return i18n::Phrase(kNoTool, joined(warnings(), " "));
}

// The servers are examined one after another, not in parallel, because they fill the same tool
// set. List order therefore settles name conflicts: the server listed earlier keeps the name and
// the later one's tool is skipped.
boost::asio::awaitable<Offer> offer(ToolServers& servers, const std::vector<models::AgentMcpServer>& list) {
    Offer out;
    for (const auto& entry : list) {
        auto checking = one(servers, entry, out.tools);
        out.checks.push_back(co_await std::move(checking));
    }
    co_return out;
}

i18n::Phrase connect_problem(std::string_view server_name, const AppError& error) {
    // Both refusals arrive with the code `unauthorized`, so only the message can tell them apart:
    // one containing "403" gets the text about permissions, any other the text about
    // authentication.
    if (error.code == ErrorCode::unauthorized) {
        if (error.message.find("403") != std::string::npos) return i18n::Phrase(k403, q(server_name));
        return i18n::Phrase(k401, q(server_name));
    }
    if (error.code == ErrorCode::missing_key) return i18n::Phrase(kMissingKey, q(server_name), error.said());
    return i18n::Phrase(kNotConnected, q(server_name), error.said());
}

i18n::Phrase q(std::string_view name) { return quoted(name); }

// Works on phrases rather than plain strings so that each language keeps its own form of the
// quoted names when they are joined.
i18n::Phrase list(const std::vector<std::string>& names) {
    std::vector<i18n::Phrase> parts;
    parts.reserve(names.size());
    for (const auto& n : names) parts.push_back(q(n));
    return joined(parts, ", ");
}

i18n::Phrase joined(const std::vector<i18n::Phrase>& parts, std::string_view between) {
    return i18n::Phrase::each([&](i18n::UiLanguage lang) {
        std::string out;
        for (const auto& p : parts) {
            // The separator is added only once something has been written, so the result never
            // starts with it; no parts at all give an empty text.
            if (!out.empty()) out += between;
            out += p.in(lang);
        }
        return out;
    });
}

bool wants_tools(std::string_view instruction) {
    // The blank added at the end lets entries that end in a blank match the last word too: "please
    // log" becomes " please log ", which contains "log ". An empty instruction matches nothing.
    const std::string text = " " + util::fold_case(instruction) + " ";
    return std::any_of(std::begin(kToolWords), std::end(kToolWords),
                       [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

// An empty `listed` returns every ticked name, and a name ticked twice is reported twice.
std::vector<std::string> missing_tools(const std::vector<std::string>& ticked, const std::vector<std::string>& listed) {
    std::vector<std::string> out;
    for (const auto& t : ticked) {
        if (std::find(listed.begin(), listed.end(), t) == listed.end()) out.push_back(t);
    }
    return out;
}

}  // namespace vortell::after_call
