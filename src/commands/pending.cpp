// The commands of areas that are not built yet. Each checks its arguments as its real handler
// will (so the front end sees the same refusals) and answers "coming_soon" naming the missing
// part. When an area is built it registers its real command, which replaces the placeholder.
#include <initializer_list>
#include <vector>

#include "app/args.h"
#include "commands/after_call.h"
#include "commands/commands.h"
#include "commands/engine.h"
#include "core/i18n.h"
#include "models/call_query.h"
#include "models/language_profile.h"
#include "models/stage.h"

namespace vortell::commands {

namespace {

// The argument shapes a placeholder can declare. Each one stands for a C++ type chosen in `check`,
// so a new shape needs a case there as well.
enum class Kind {
    text, opt_text, boolean, u32, opt_u32, i32, i64, opt_i64, object, opt_object, list_text,
    list_object, opt_list_object,
};

// One argument of a placeholder: its name in the command's JSON and the shape it must have. The
// key is a bare pointer, so it has to point at text that lives as long as the program, as the
// literals in the table do.
struct ArgDecl {
    const char* key;
    Kind kind;
};

// Runs the application's own argument reader for the type T and keeps only its verdict: the text
// of a refusal, or nothing when the argument is accepted. The value that was read is dropped,
// since a placeholder has no use for it.
template <class T>
std::optional<std::string> check_as(std::string_view cmd, const json::Value& args, const char* key) {
    std::optional<T> out;
    return app::detail::read_arg<T>(cmd, args, app::ArgSpec<T>{key}, out);
}

// Turns a shape known only at run time into the type that the reader needs at compile time. An
// empty result means the argument passed.
std::optional<std::string> check(std::string_view cmd, const json::Value& args, const ArgDecl& a) {
    switch (a.kind) {
        case Kind::text: return check_as<std::string>(cmd, args, a.key);
        // The optional shapes read into `std::optional`, which leaves it to the shared reader to
        // decide how a missing value is treated.
        case Kind::opt_text: return check_as<std::optional<std::string>>(cmd, args, a.key);
        case Kind::boolean: return check_as<bool>(cmd, args, a.key);
        case Kind::u32: return check_as<std::uint32_t>(cmd, args, a.key);
        case Kind::opt_u32: return check_as<std::optional<std::uint32_t>>(cmd, args, a.key);
        case Kind::i32: return check_as<std::int32_t>(cmd, args, a.key);
        case Kind::i64: return check_as<std::int64_t>(cmd, args, a.key);
        case Kind::opt_i64: return check_as<std::optional<std::int64_t>>(cmd, args, a.key);
        // Objects are read as `AnyObject` and not as the type of the real handler. For the `input`
        // of mcp_server_save, for instance, the fields of a server configuration play no part in
        // this check.
        case Kind::object: return check_as<app::AnyObject>(cmd, args, a.key);
        case Kind::opt_object: return check_as<std::optional<app::AnyObject>>(cmd, args, a.key);
        case Kind::list_text: return check_as<std::vector<std::string>>(cmd, args, a.key);
        case Kind::list_object: return check_as<std::vector<app::AnyObject>>(cmd, args, a.key);
        case Kind::opt_list_object: return check_as<std::optional<std::vector<app::AnyObject>>>(cmd, args, a.key);
    }
    // Reached only by a value outside the enumeration. The switch has no default on purpose of
    // coverage: compilers that check switches over enumerations can then point out a shape without
    // a case.
    return std::nullopt;
}

// The areas a placeholder can belong to. The numeric value of each is its index in `kNotBuilt`, so
// the order here and the order of the sentences must change together.
enum class Part { notifications, engine, server, twilio, carriers, after_call,
                  knowledge, mcp, chatgpt, alerts, transfer };

// What a placeholder of each part answers, one whole sentence per part (in the order of `Part`):
// the words that agree with the part's name (its gender and number) differ from part to part.
constexpr i18n::Text kNotBuilt[] = {
    {"Notificarea de test nu este încă disponibilă în această versiune.",
     "The test notification isn't available in this version yet.",
     "La notifica di prova non è ancora disponibile in questa versione.",
     "La notificación de prueba aún no está disponible en esta versión."},
    {"Motorul de apeluri nu este încă disponibil în această versiune.",
     "The call engine isn't available in this version yet.",
     "Il motore delle chiamate non è ancora disponibile in questa versione.",
     "El motor de llamadas aún no está disponible en esta versión."},
    {"Serverul local nu este încă disponibil în această versiune.",
     "The local server isn't available in this version yet.",
     "Il server locale non è ancora disponibile in questa versione.",
     "El servidor local aún no está disponible en esta versión."},
    {"Integrarea Twilio nu este încă disponibilă în această versiune.",
     "The Twilio integration isn't available in this version yet.",
     "L'integrazione Twilio non è ancora disponibile in questa versione.",
     "La integración con Twilio aún no está disponible en esta versión."},
    {"Integrarea Telnyx și Zadarma nu este încă disponibilă în această versiune.",
     "The Telnyx and Zadarma integration isn't available in this version yet.",
     "L'integrazione Telnyx e Zadarma non è ancora disponibile in questa versione.",
     "La integración con Telnyx y Zadarma aún no está disponible en esta versión."},
    {"Procesarea de după apel nu este încă disponibilă în această versiune.",
     "After-call processing isn't available in this version yet.",
     "L'elaborazione dopo la chiamata non è ancora disponibile in questa versione.",
     "El procesamiento posterior a la llamada aún no está disponible en esta versión."},
    {"Baza de cunoștințe nu este încă disponibilă în această versiune.",
     "The knowledge base isn't available in this version yet.",
     "La base di conoscenza non è ancora disponibile in questa versione.",
     "La base de conocimiento aún no está disponible en esta versión."},
    {"Serverele de unelte (MCP) nu sunt încă disponibile în această versiune.",
     "Tool servers (MCP) aren't available in this version yet.",
     "I server di strumenti (MCP) non sono ancora disponibili in questa versione.",
     "Los servidores de herramientas (MCP) aún no están disponibles en esta versión."},
    {"Contul ChatGPT nu este încă disponibil în această versiune.",
     "The ChatGPT account isn't available in this version yet.",
     "L'account ChatGPT non è ancora disponibile in questa versione.",
     "La cuenta de ChatGPT aún no está disponible en esta versión."},
    {"Alertele, actualizările și retenția nu sunt încă disponibile în această versiune.",
     "Alerts, updates and retention aren't available in this version yet.",
     "Avvisi, aggiornamenti e conservazione non sono ancora disponibili in questa versione.",
     "Alertas, actualizaciones y retención aún no están disponibles en esta versión."},
    {"Exportul și importul nu sunt încă disponibile în această versiune.",
     "Export and import aren't available in this version yet.",
     "L'esportazione e l'importazione non sono ancora disponibili in questa versione.",
     "La exportación y la importación aún no están disponibles en esta versión."},
};
// Part::transfer is 10, so eleven sentences are required. The check relies on `transfer` staying
// the last part, and it compares only the count: two sentences in swapped places would still
// compile.
static_assert(std::size(kNotBuilt) == static_cast<std::size_t>(Part::transfer) + 1, "one sentence per part");

// One row of the table below: the command's name, the area whose sentence it answers with, and its
// arguments in the order they are checked.
struct Pending {
    const char* name;
    Part part;
    std::initializer_list<ArgDecl> args;
};

// Builds a command that reads its arguments, does no work and ends in an error reply in every
// case. The argument list is taken by value and moved into the handler, which owns it from then
// on.
app::Command placeholder(Part part, std::vector<ArgDecl> args) {
    app::Command c;
    c.placeholder = true;
    c.sync = [part, args = std::move(args)](app::CommandContext& ctx, const json::Value& v) -> bridge::CommandReply {
        // Arguments are checked in their declared order and the first refusal ends the command. If
        // both arguments of twilio_connect are wrong, the reply speaks of account_sid alone. A
        // command without arguments, such as alerts_test, passes straight to the answer below.
        for (const auto& a : args) {
            // A bad argument is `refused`, while a well-formed call to an area that is not built
            // has `failed`; the two replies stay distinct for the front end.
            if (auto refusal = check(ctx.name, v, a)) return bridge::CommandReply::refused(std::move(*refusal));
        }
        // The part selects its sentence by position: Part::twilio is 3 and picks the fourth entry.
        // The text is taken when the command runs, not when it is registered.
        return bridge::CommandReply::failed(
            AppError::make(ErrorCode::coming_soon, kNotBuilt[static_cast<std::size_t>(part)].str()));
    };
    return c;
}

using K = Kind;
using P = Part;

// Every command of the table whose handler lives in an area not built yet, with its arguments.
const Pending kPending[] = {
    {"notification_test", P::notifications, {}},
    // Twilio.
    {"number_import", P::twilio, {{"sid", K::text}}},
    {"twilio_connect", P::twilio, {{"account_sid", K::text}, {"auth_token", K::text}}},
    {"twilio_disconnect", P::twilio, {}},
    {"twilio_list_numbers", P::twilio, {}},
    {"twilio_sip_connect", P::twilio, {{"request", K::object}}},
    {"twilio_sip_disconnect", P::twilio, {}},
    {"twilio_sip_status", P::twilio, {}},
    {"twilio_sip_update_function", P::twilio, {}},
    {"twilio_status", P::twilio, {}},
    // Telnyx and Zadarma.
    {"telnyx_connect", P::carriers, {{"api_key", K::opt_text}}},
    {"telnyx_disconnect", P::carriers, {}},
    {"telnyx_import_number", P::carriers, {{"id", K::text}}},
    {"telnyx_list_numbers", P::carriers, {}},
    {"telnyx_status", P::carriers, {}},
    {"zadarma_connect", P::carriers,
     {{"server", K::opt_text}, {"sip_login", K::opt_text}, {"sip_password", K::opt_text}, {"api_key", K::opt_text},
      {"api_secret", K::opt_text}}},
    {"zadarma_disconnect", P::carriers, {}},
    {"zadarma_import_number", P::carriers, {{"id", K::text}}},
    {"zadarma_list_numbers", P::carriers, {}},
    {"zadarma_status", P::carriers, {}},
    // After-call processing.
    // Knowledge base.
    // Tool servers.
    {"mcp_server_delete", P::mcp, {{"id", K::text}}},
    {"mcp_server_list", P::mcp, {}},
    {"mcp_server_refresh", P::mcp, {{"id", K::text}}},
    {"mcp_server_save", P::mcp, {{"id", K::opt_text}, {"input", K::object}, {"confirm_command", K::boolean}}},
    {"mcp_server_test", P::mcp, {{"id", K::opt_text}, {"input", K::object}, {"confirm_command", K::boolean}}},
    // Alerts, updates, retention.
    {"alerts_status", P::alerts, {}},
    {"alerts_telegram_connect", P::alerts, {{"token", K::opt_text}}},
    {"alerts_telegram_disconnect", P::alerts, {}},
    {"alerts_test", P::alerts, {}},
    {"alerts_web2sms_remove", P::alerts, {}},
    {"alerts_web2sms_set", P::alerts, {{"input", K::object}}},
    {"backups_delete", P::alerts, {}},
    {"backups_info", P::alerts, {}},
    // Export and import.
    {"transfer_cancel", P::transfer, {{"token", K::text}}},
    {"transfer_estimate", P::transfer, {}},
    {"transfer_export", P::transfer, {{"path", K::text}, {"options", K::object}}},
    {"transfer_import", P::transfer, {{"token", K::text}, {"options", K::object}}},
    {"transfer_inspect", P::transfer, {{"path", K::text}, {"password", K::opt_text}}},
    {"transfer_peek", P::transfer, {{"path", K::text}}},
};

}  // namespace

// Fills the gaps left by the other registrations, so it has to run after all of them. Called
// earlier, it would take names that the real handlers still need.
Result<void> register_pending(app::Dispatcher& d) {
    app::Registrar reg(d);
    for (const auto& p : kPending) {
        // A name that is already registered keeps its real handler, which is why a row may stay in
        // the table after its area has been built.
        if (d.has(p.name)) continue;
        // The arguments are copied into a vector because an `initializer_list` only refers to its
        // elements and does not own them, while the handler must keep its own.
        reg(p.name, placeholder(p.part, std::vector<ArgDecl>(p.args)));
    }
    // The outcome of the registrations is asked for once, after the whole table has been walked.
    return std::move(reg).result();
}

// Registers the commands of every area in a fixed order, then the placeholders. The first step
// that fails ends the chain and its error is returned, with the commands registered before it left
// in the dispatcher.
Result<void> register_all(app::Dispatcher& d) {
    VT_CHECK(register_settings(d));
    VT_CHECK(register_providers(d));
    VT_CHECK(register_stages(d));
    VT_CHECK(register_chatgpt(d));
    VT_CHECK(register_system(d));
    VT_CHECK(register_agents(d));
    VT_CHECK(register_calls(d));
    VT_CHECK(register_sip(d));
    VT_CHECK(register_tunnel(d));
    VT_CHECK(register_availability(d));
    VT_CHECK(register_texts_preview(d));
    // This step also creates the local server in the application state, which the start-up and
    // shutdown of that server depend on.
    VT_CHECK(register_local_server(d));
    VT_CHECK(register_engine(d));
    VT_CHECK(register_twilio(d));
    VT_CHECK(register_knowledge(d));
    VT_CHECK(register_after_call(d));
    VT_CHECK(register_local_models(d));
    VT_CHECK(register_carriers(d));
    // Creates the tool-server manager and takes the five mcp_server_ names, so their rows in the
    // table above are skipped at the end.
    VT_CHECK(register_mcp(d));
    VT_CHECK(register_alerts(d));
    VT_CHECK(register_transfer(d));
    VT_CHECK(register_transfer_recovery(d));
    VT_CHECK(register_updates(d));
    VT_CHECK(register_vault(d));
    // Must stay last: only now is it known which names are still without a handler.
    return register_pending(d);
}

}  // namespace vortell::commands
