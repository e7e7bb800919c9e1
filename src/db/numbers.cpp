/*
 * Turns rows of `numbers` into `PhoneNumber` values and back, and holds the checks that stand
 * before each kind of write. The inserts for carriers meet in `insert_checked`, while `insert_sip`
 * builds its own sid; both paths end in `insert_row`. `update` reads the row, changes that copy
 * field by field and writes it back in one statement. Writes that return a number read it again
 * through `get`, and every read goes through `select` and `from_row`. Checks and writes are
 * separate statements, so they hold together only within the caller's database step.
 */
#include "db/numbers.h"

#include "core/i18n.h"
#include "core/util.h"
#include "db/agents.h"
#include "db/cells.h"
#include "db/encoding.h"
#include "db/text_bounds.h"
#include "models/phone.h"

namespace vortell::db::numbers {
namespace {

using models::NumberProvider;
using models::NumberRoute;
using models::NumberStatus;
using models::PhoneNumber;

// The order is tied to the cell indexes in `from_row`: a column put in the middle shifts every
// index after it. `insert_row` spells out its own column list, so a new column has to be added
// there as well.
constexpr std::string_view kCols =
    "id, provider, sid, e164, label, agent_id, schedule, fallback_number, status, created_at, "
    "updated_at, route, sip_account_id, forward_rules, last_forwarded_from, last_forwarded_at";

// The tail is joined in as raw SQL, so callers pass only fixed text and bind their values as ?1.
std::string select(std::string_view tail) {
    return std::string("SELECT ").append(kCols).append(" FROM numbers ").append(tail);
}

// The four texts stand in the order Romanian, English, Italian, Spanish, as in every entry below.
// The "{}" takes the refused number, so each translation must keep it.
constexpr i18n::Text kNotInternational{"„{}” nu este un număr în format internațional (+40…).",
                                       "“{}” isn't a number in international format (+40…).",
                                       "«{}» non è un numero in formato internazionale (+40…).",
                                       "«{}» no es un número en formato internacional (+40…)."};
constexpr i18n::Text kAlreadyImported{"Numărul este deja importat.",
                                      "The number is already imported.",
                                      "Il numero è già importato.", "El número ya está importado."};
// For `insert_sip`, whose sid contains the account: the clash is with the same number on the same
// account, while kAlreadyImported answers a sid that a carrier's insert finds taken.
constexpr i18n::Text kSameConnection{
    "Numărul există deja pe această conexiune.", "The number already exists on this connection.",
    "Il numero esiste già su questa connessione.", "El número ya existe en esta conexión."};
constexpr i18n::Text kFallback{
    "Numărul de redirecționare trebuie să fie în format internațional (+40…).",
    "The forwarding number must be in international format (+40…).",
    "Il numero di inoltro deve essere in formato internazionale (+40…).",
    "El número de desvío debe estar en formato internacional (+40…)."};
constexpr i18n::Text kDay{"Ziua din program trebuie să fie între luni și duminică.",
                          "The schedule day must be between Monday and Sunday.",
                          "Il giorno degli orari deve essere tra lunedì e domenica.",
                          "El día del horario debe estar entre lunes y domingo."};
constexpr i18n::Text kInterval{
    "Fiecare interval din program trebuie să înceapă înainte să se termine.",
    "Each schedule interval must start before it ends.",
    "Ogni intervallo degli orari deve iniziare prima di finire.",
    "Cada intervalo del horario debe empezar antes de terminar."};
constexpr i18n::Text kNoInterval{"Adaugă cel puțin un interval sau alege „Non-stop”.",
                                 "Add at least one interval or choose “24/7”.",
                                 "Aggiungi almeno un intervallo o scegli «Sempre».",
                                 "Añade al menos un intervalo o elige «Siempre»."};
constexpr i18n::Text kEmptyFrom{
    "Completează numărul de pe care vin apelurile redirecționate (sau șterge regula).",
    "Enter the number the forwarded calls come from (or delete the rule).",
    "Inserisci il numero da cui arrivano le chiamate inoltrate (o elimina la regola).",
    "Introduce el número desde el que llegan las llamadas desviadas (o elimina la regla)."};
constexpr i18n::Text kInvalidFrom{
    "„{}” nu e un număr de telefon valid. Scrie-l în format internațional (+…) sau național (0…).",
    "“{}” isn't a valid phone number. Write it in international (+…) or national (0…) format.",
    "«{}» non è un numero di telefono valido. Scrivilo in formato internazionale (+…) o nazionale "
    "(0…).",
    "«{}» no es un número de teléfono válido. Escríbelo en formato internacional (+…) o nacional "
    "(0…)."};
constexpr i18n::Text kDuplicateFrom{
    "{} apare în două reguli. Păstrează una singură.", "{} appears in two rules. Keep only one.",
    "{} compare in due regole. Tienine solo una.", "{} aparece en dos reglas. Deja solo una."};
constexpr i18n::Text kNoAgent{"Alege agentul pentru apelurile redirecționate de la {}.",
                              "Choose the agent for calls forwarded from {}.",
                              "Scegli l'agente per le chiamate inoltrate da {}.",
                              "Elige el agente para las llamadas desviadas desde {}."};
constexpr i18n::Text kLabelField{"Eticheta numărului", "The number's label", "L'etichetta del numero",
                                 "La etiqueta del número"};
constexpr i18n::Text kScheduleNameField{"Numele programului", "The schedule's name", "Il nome degli orari",
                                        "El nombre del horario"};
// The nouns are handed to `AppError::not_found` as the subject of its message, so they are phrases
// with an article and not whole sentences.
constexpr i18n::Text kNumberNoun{"Numărul", "The number", "Il numero", "El número"};
constexpr i18n::Text kRuleAgentNoun{"Agentul din regulă", "The agent in the rule",
                                    "L'agente della regola", "El agente de la regla"};
constexpr i18n::Text kUnknownAgentNoun{
    "Agentul pentru numerele necunoscute", "The agent for unknown numbers",
    "L'agente per i numeri sconosciuti", "El agente para los números desconocidos"};

// The agents the number already uses pass without a lookup, so a deleted agent still named by
// the stored rules does not block saving them again.
bool already_used(const models::ForwardRules& current, std::string_view agent_id) {
    for (const auto& r : current.rules) {
        if (r.agent_id == agent_id) return true;
    }
    // An unset unknown agent matches nothing; the test before the dereference is needed for that.
    return current.unknown_agent_id && *current.unknown_agent_id == agent_id;
}

// Passes when the number already uses the agent or the agent exists. Only a not_found is reworded,
// so that the message says which of the form's agents is missing; other failures, such as a
// database error, go up unchanged.
Result<void> check_agent(Conn& conn, const models::ForwardRules& current, std::string_view agent_id,
                         const i18n::Text& noun) {
    if (already_used(current, agent_id)) return {};
    auto agent = agents::get(conn, agent_id);
    if (agent) return {};
    if (agent.error().code == ErrorCode::not_found) return fail(AppError::not_found(noun.get()));
    return fail(std::move(agent).error());
}

// Writes a new number with no agent, status 'unassigned', a default schedule and empty rules. It
// checks nothing itself: a taken sid or a malformed number must have been refused by the caller.
// The label is trimmed and cut here, which changes nothing for `insert_sip`, since that has
// already refused a label over the limit.
Result<PhoneNumber> insert_row(Conn& conn, NumberProvider provider, std::string_view sid,
                               std::string_view e164, std::string_view label, NumberRoute route,
                               const std::optional<std::string>& sip_account_id) {
    const std::string id = util::new_uuid();
    // Read once and bound to both created_at and updated_at through ?7, so a new row has the two
    // equal.
    const auto now = util::now_ms();
    const auto schedule = VT_TRY(to_json(models::Schedule{}));
    VT_CHECK(
        conn.execute("INSERT INTO numbers (id, provider, sid, e164, label, agent_id, schedule, "
                     "fallback_number, status, "
                     "created_at, updated_at, route, sip_account_id, forward_rules, "
                     "last_forwarded_from, last_forwarded_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, NULL, 'unassigned', ?7, ?7, ?8, ?9, "
                     "'{}', NULL, NULL)",
                     id, enum_to_str(provider), sid, e164, text_bounds::cut(util::trim(label), text_bounds::kLabelChars),
                     schedule,
                     now, enum_to_str(route), sip_account_id));
    // Read back so that the caller receives the row as stored, with the cut label and the default
    // fields.
    return get(conn, id);
}

// Looks across all providers and accounts, so a sid is unique in the whole table and not per
// carrier.
Result<bool> sid_taken(Conn& conn, std::string_view sid) {
    return VT_TRY(conn.query_i64("SELECT count(*) FROM numbers WHERE sid = ?1", sid)) > 0;
}

Result<PhoneNumber> insert_checked(Conn& conn, NumberProvider provider, std::string_view sid,
                                   std::string_view e164, std::string_view label, NumberRoute route,
                                   const std::optional<std::string>& account) {
    // The number's form is checked before the database is asked, so a malformed number with a
    // taken sid is reported as malformed.
    if (!phone::is_e164(e164))
        return fail(AppError::invalid(i18n::format(kNotInternational, e164)));
    if (VT_TRY(sid_taken(conn, sid))) return fail(ErrorCode::conflict, kAlreadyImported.str());
    return insert_row(conn, provider, sid, e164, label, route, account);
}

}  // namespace

AppError number_not_found() {
    return AppError::not_found(kNumberNoun.get());
}

Result<void> validate_schedule(const models::Schedule& schedule) {
    for (const auto& i : schedule.intervals) {
        if (i.day > 6) return fail(AppError::invalid(kDay.str()));
        // Equal ends are refused too, so an interval is never empty. 540 to 1020 passes, and an
        // end of 1440 reaches midnight. 1320 to 360 fails because it crosses midnight; it has to
        // be given as 1320 to 1440 on one day and 0 to 360 on the next.
        if (i.start_min >= i.end_min || i.end_min > 1440)
            return fail(AppError::invalid(kInterval.str()));
    }
    if (!schedule.always_on && schedule.intervals.empty())
        return fail(AppError::invalid(kNoInterval.str()));
    // The owner names a schedule on one line, as a label.
    return text_bounds::check_length(schedule.name, text_bounds::kLabelChars, kScheduleNameField);
}

Result<models::ForwardRules> normalize_forward_rules(Conn& conn,
                                                     const models::ForwardRules& incoming,
                                                     const models::ForwardRules& current,
                                                     std::string_view own_e164) {
    models::ForwardRules out;
    for (const auto& rule : incoming.rules) {
        const std::string from(util::trim(rule.from));
        if (from.empty()) return fail(AppError::invalid(kEmptyFrom.str()));
        // `own_e164` supplies the country for a national number: on a +40 number, 0712345678 is
        // read as +40712345678.
        auto e164 = phone::to_e164(from, own_e164);
        if (!e164) return fail(AppError::invalid(i18n::format(kInvalidFrom, from)));
        // Compares the converted forms, so a national and an international spelling of one number
        // count as a duplicate. Only rules already accepted are searched, so the later of the two
        // is the one refused.
        for (const auto& accepted : out.rules) {
            if (accepted.from == *e164)
                return fail(AppError::invalid(i18n::format(kDuplicateFrom, *e164)));
        }
        // Comes after the number is converted, because the message for a missing agent names the
        // rule by that number.
        const std::string agent(util::trim(rule.agent_id));
        if (agent.empty()) return fail(AppError::invalid(i18n::format(kNoAgent, *e164)));
        // Checked against `current`, the stored rules, and not `incoming`; otherwise each new
        // agent would vouch for itself and no lookup would ever run.
        VT_CHECK(check_agent(conn, current, agent, kRuleAgentNoun));
        out.rules.push_back(models::ForwardRule{*e164, agent});
    }
    if (incoming.unknown_agent_id) {
        const std::string agent(util::trim(*incoming.unknown_agent_id));
        // A blank id is no error here, unlike in a rule: it leaves the unknown agent unset.
        if (!agent.empty()) {
            VT_CHECK(check_agent(conn, current, agent, kUnknownAgentNoun));
            out.unknown_agent_id = agent;
        }
    }
    return out;
}

Result<PhoneNumber> insert(Conn& conn, std::string_view sid, std::string_view e164,
                           std::string_view label) {
    return insert_checked(conn, NumberProvider::twilio, sid, e164, label, NumberRoute::stream,
                          std::nullopt);
}

Result<PhoneNumber> insert_sip(Conn& conn, std::string_view sip_account_id, std::string_view called,
                               std::string_view label) {
    VT_CHECK(text_bounds::check_length(util::trim(label), text_bounds::kLabelChars, kLabelField));
    // The called number is held to `normalize_did` and not to `is_e164`, so this path does not go
    // through `insert_checked`.
    const auto did = VT_TRY(phone::normalize_did(called));
    // Built from the normalised number, so two spellings that normalise alike give one sid and the
    // second is refused. Another account gives another sid, so the same number may stand on two
    // accounts; `get_by_e164` then has to choose between the rows.
    const std::string sid = fmt::format("sip:{}:{}", sip_account_id, did);
    if (VT_TRY(sid_taken(conn, sid))) return fail(ErrorCode::conflict, kSameConnection.str());
    return insert_row(conn, NumberProvider::sip, sid, did, label, NumberRoute::sip,
                      std::string(sip_account_id));
}

Result<PhoneNumber> insert_imported(Conn& conn, NumberProvider provider, std::string_view sid,
                                    std::string_view e164, std::string_view label,
                                    std::string_view sip_account_id) {
    // A wrong provider is a mistake of the calling code and not of the owner, hence the internal
    // code and a text outside the translated messages.
    if (provider != NumberProvider::telnyx && provider != NumberProvider::zadarma) {
        return fail(ErrorCode::internal, "numere: doar Telnyx și Zadarma importă pe ruta SIP");
    }
    return insert_checked(conn, provider, sid, e164, label, NumberRoute::sip,
                          std::string(sip_account_id));
}

// Works on a copy of the row, so an early return from any check leaves the table untouched.
// `agent_id` and `fallback_number` have three states in the patch: null clears, a value sets, and
// absent keeps what is stored.
Result<PhoneNumber> update(Conn& conn, std::string_view id, const models::NumberPatch& patch) {
    auto n = VT_TRY(get(conn, id));
    if (patch.label) {
        // Trimmed before it is measured, so spaces at the ends do not count towards the limit.
        n.label = std::string(util::trim(*patch.label));
        VT_CHECK(text_bounds::check_length(n.label, text_bounds::kLabelChars, kLabelField));
    }
    // Agent and status move together: clearing the agent gives unassigned, setting one gives
    // active whatever the status was before. A patch that leaves the agent out keeps the status
    // too.
    if (patch.agent_id.is_null()) {
        n.agent_id.reset();
        n.status = NumberStatus::unassigned;
    } else if (patch.agent_id.has_value()) {
        // Only the existence of the agent matters; the agent itself is dropped, and a failure ends
        // the update.
        VT_TRY(agents::get(conn, patch.agent_id.value()));
        n.agent_id = patch.agent_id.value();
        n.status = NumberStatus::active;
    }
    if (patch.schedule) {
        VT_CHECK(validate_schedule(*patch.schedule));
        n.schedule = *patch.schedule;
    }
    if (patch.fallback_number.is_null()) {
        n.fallback_number.reset();
    } else if (patch.fallback_number.has_value()) {
        auto cleaned = phone::normalize_phone(patch.fallback_number.value());
        // A text with nothing left after cleaning clears the number, just as null does.
        if (cleaned.empty()) {
            n.fallback_number.reset();
        } else {
            if (!phone::is_e164(cleaned)) return fail(AppError::invalid(kFallback.str()));
            n.fallback_number = std::move(cleaned);
        }
    }
    if (patch.forward_rules) {
        // `n.forward_rules` still holds the stored rules while the call runs and is replaced only
        // by its result, so agents already in use are recognised.
        n.forward_rules =
            VT_TRY(normalize_forward_rules(conn, *patch.forward_rules, n.forward_rules, n.e164));
    }
    // Both JSON texts are made before the statement, so a failed conversion also writes nothing.
    const auto schedule = VT_TRY(to_json(n.schedule));
    const auto rules = VT_TRY(to_json(n.forward_rules));
    // Writes all the editable columns, patched or not. The identity, the route with its account
    // and the last forwarded call are not listed, so an update cannot change them.
    VT_CHECK(
        conn.execute("UPDATE numbers SET label = ?2, agent_id = ?3, schedule = ?4, fallback_number "
                     "= ?5, status = ?6, "
                     "updated_at = ?7, forward_rules = ?8 WHERE id = ?1",
                     id, n.label, n.agent_id, schedule, n.fallback_number, enum_to_str(n.status),
                     util::now_ms(), rules));
    return get(conn, id);
}

// Leaves the agent as it is, so here, unlike in `update`, the status can change on its own.
Result<void> set_status(Conn& conn, std::string_view id, NumberStatus status) {
    VT_CHECK(conn.execute("UPDATE numbers SET status = ?2, updated_at = ?3 WHERE id = ?1", id,
                          enum_to_str(status), util::now_ms()));
    return {};
}

Result<PhoneNumber> set_route(Conn& conn, std::string_view id, NumberRoute route,
                              const std::optional<std::string>& sip_account_id) {
    // Dropping the account on another route also takes the number out of `list_for_account`.
    const std::optional<std::string> account =
        route == NumberRoute::sip ? sip_account_id : std::nullopt;
    VT_CHECK(conn.execute(
        "UPDATE numbers SET route = ?2, sip_account_id = ?3, updated_at = ?4 WHERE id = ?1", id,
        enum_to_str(route), account, util::now_ms()));
    // Also the check that the number exists: with an unknown id the UPDATE changes nothing and
    // this read returns not_found.
    return get(conn, id);
}

Result<PhoneNumber> get(Conn& conn, std::string_view id) {
    auto n = VT_TRY(conn.query_opt(select("WHERE id = ?1"), from_row, id));
    if (!n) return fail(number_not_found());
    return std::move(*n);
}

// An unknown sid is an empty optional and not an error, unlike an unknown id in `get`.
Result<std::optional<PhoneNumber>> get_by_sid(Conn& conn, std::string_view sid) {
    return conn.query_opt(select("WHERE sid = ?1"), from_row, sid);
}

Result<std::optional<PhoneNumber>> get_by_e164(Conn& conn, std::string_view e164) {
    return conn.query_opt(select("WHERE e164 = ?1 ORDER BY created_at ASC, id ASC LIMIT 1"),
                          from_row, e164);
}

Result<std::vector<PhoneNumber>> list(Conn& conn) {
    return conn.query_all(select("ORDER BY created_at ASC, id ASC"), from_row);
}

Result<std::vector<PhoneNumber>> list_numbers(Db& db) {
    return db.with([](Conn& c) { return list(c); });
}

Result<std::vector<PhoneNumber>> list_for_account(Conn& conn, std::string_view sip_account_id) {
    return conn.query_all(select("WHERE sip_account_id = ?1 ORDER BY created_at ASC, id ASC"),
                          from_row, sip_account_id);
}

// Filters after the rows are read and not in SQL, so a row whose provider `from_row` could not
// make out is listed under sip, in line with the value it carries.
Result<std::vector<PhoneNumber>> list_by_provider(Conn& conn, NumberProvider provider) {
    auto all = VT_TRY(list(conn));
    std::erase_if(all, [&](const PhoneNumber& n) { return n.provider != provider; });
    return all;
}

Result<void> delete_number(Conn& conn, std::string_view id) {
    // The count of deleted rows tells an unknown id from a deletion.
    if (VT_TRY(conn.execute("DELETE FROM numbers WHERE id = ?1", id)) == 0)
        return fail(number_not_found());
    return {};
}

Result<PhoneNumber> from_row(const Row& r) {
    PhoneNumber n;
    // Read first because `cells` is built with the row's id.
    n.id = key_text(r, 0);
    const Cells cells(r, "numbers", n.id);
    // A carrier that names none reads as a number added by hand, which no step ever takes to a
    // carrier's account.
    n.provider = cells.enumeration<NumberProvider>(1).value_or(NumberProvider::sip);
    n.sid = cells.text(2);
    n.e164 = cells.text(3);
    n.label = cells.text(4);
    n.agent_id = cells.opt_text(5);
    n.schedule = cells.json_or_default<models::Schedule>(6);
    n.fallback_number = cells.opt_text(7);
    // An unreadable status becomes error, so such a number is not taken for active.
    n.status = cells.enumeration<NumberStatus>(8).value_or(NumberStatus::error);
    n.created_at = cells.i64(9);
    n.updated_at = cells.i64(10);
    // Falls back to the route a fresh `PhoneNumber` starts with.
    n.route = cells.enumeration<NumberRoute>(11).value_or(n.route);
    n.sip_account_id = cells.opt_text(12);
    n.forward_rules = cells.json_or_default<models::ForwardRules>(13);
    n.last_forwarded_from = cells.opt_text(14);
    n.last_forwarded_at = cells.opt_i64(15);
    return n;
}

}  // namespace vortell::db::numbers
