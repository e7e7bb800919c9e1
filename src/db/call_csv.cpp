// The calls CSV export and the labels it shares with the views.
//
// Format: UTF-8 with a byte-order mark; "," between fields; a field is quoted only when it holds
// a comma, a quote, a carriage return or a line feed, quotes inside doubled; every record ends
// with a single line feed. Cells a spreadsheet would run as a formula get a leading apostrophe.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/util.h"
#include "db/call_csv.h"
#include "db/call_impl.h"
#include "db/calls.h"

namespace vortell::db::calls {

namespace {

using i18n::Text;

constexpr Text kHeader[15] = {
    {"ID", "ID", "ID", "ID"},
    {"Data", "Date", "Data", "Fecha"},
    {"Număr apelant", "Caller number", "Numero del chiamante", "Número de quien llama"},
    {"Apeluri de la acest număr", "Calls from this number", "Chiamate da questo numero",
     "Llamadas desde este número"},
    {"Număr apelat", "Called number", "Numero chiamato", "Número llamado"},
    {"Redirecționat de la", "Forwarded from", "Inoltrata da", "Desviada desde"},
    {"Agent", "Agent", "Agente", "Agente"},
    {"Motor", "Engine", "Motore", "Motor"},
    {"Sursă", "Source", "Origine", "Origen"},
    {"Rezultat", "Outcome", "Esito", "Resultado"},
    {"Verdict", "Verdict", "Verdetto", "Veredicto"},
    {"Motivul verdictului", "Verdict reason", "Motivo del verdetto", "Motivo del veredicto"},
    {"Durată (s)", "Duration (s)", "Durata (s)", "Duración (s)"},
    {"Cost (USD)", "Cost (USD)", "Cost (USD)", "Cost (USD)"},
    {"Rezumat", "Summary", "Riepilogo", "Resumen"},
};

constexpr Text kModes[3] = {
    {"Hibrid", "Hybrid", "Ibrido", "Híbrido"},
    {"Local", "Local", "Locale", "Local"},
    {"Cloud", "Cloud", "Cloud", "Cloud"},
};

constexpr Text kSources[4] = {
    {"Telefon (Twilio)", "Phone (Twilio)", "Telefono (Twilio)", "Teléfono (Twilio)"},
    {"Telefon (SIP)", "Phone (SIP)", "Telefono (SIP)", "Teléfono (SIP)"},
    {"Test vocal", "Voice test", "Prova vocale", "Prueba de voz"},
    {"Test chat", "Chat test", "Prova in chat", "Prueba en chat"},
};

constexpr Text kStatuses[5] = {
    {"În apel", "On a call", "In chiamata", "En llamada"},
    {"Rezolvat", "Resolved", "Risolta", "Resuelta"},
    {"Transferat", "Transferred", "Trasferita", "Transferida"},
    {"Eroare", "Error", "Errore", "Error"},
    {"Închis de client", "Caller hung up", "Chiusa dal chiamante", "Colgada por quien llama"},
};

constexpr Text kOutcomes[4] = {
    {"Reușit", "Achieved", "Riuscita", "Lograda"},
    {"Parțial", "Partial", "Parziale", "Parcial"},
    {"Nereușit", "Not achieved", "Non riuscita", "No lograda"},
    {"Fără conversație", "No conversation", "Nessuna conversazione", "Sin conversación"},
};

void write_field(std::string& line, std::string_view cell) {
    if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
        line += cell;
        return;
    }
    line += '"';
    for (char ch : cell) {
        if (ch == '"') line += '"';
        line += ch;
    }
    line += '"';
}

void write_record(std::string& line, const std::vector<std::string>& cells) {
    line.clear();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) line += ',';
        write_field(line, cells[i]);
    }
    line += '\n';
}

std::string opt(const std::optional<std::string>& s) { return s ? csv_safe_cell(*s) : ""; }

// The system's reason for the stream's last failure: the file stream's writes leave it in errno.
std::string system_reason() {
    const int e = errno;
    return e != 0 ? std::strerror(e) : std::strerror(EIO);
}

}  // namespace

std::string source_label(models::CallSource source) {
    return kSources[static_cast<int>(source)].str();
}
std::string status_label(models::CallStatus status) {
    return kStatuses[static_cast<int>(status)].str();
}
std::string outcome_label(const std::optional<models::CallOutcome>& outcome) {
    if (!outcome) return {};
    return kOutcomes[static_cast<int>(*outcome)].str();
}
std::string mode_label(models::EngineMode mode) { return kModes[static_cast<int>(mode)].str(); }

std::string csv_safe_cell(std::string_view text) {
    // A spreadsheet runs a cell that starts with "=", "@", "+" or "-" as a formula, and tab or
    // carriage return can hide such a start. Phone numbers ("+40...") and negative numbers keep
    // their form: "+" and "-" are neutralised only before a non-digit.
    bool risky = false;
    if (!text.empty()) {
        const char first = text.front();
        if (first == '=' || first == '@' || first == '\t' || first == '\r') {
            risky = true;
        } else if (first == '+' || first == '-') {
            risky = text.size() > 1 && !(text[1] >= '0' && text[1] <= '9');
        }
    }
    if (!risky) return std::string(text);
    return "'" + std::string(text);
}

Result<void> write_csv(std::ostream& out, const std::vector<CallWithTotal>& rows, const OffsetAt& offset_at) {
    static constexpr char kBom[] = "\xEF\xBB\xBF";
    errno = 0;
    out.write(kBom, 3);
    if (!out) return fail(AppError::io(system_reason()));

    std::string line;
    std::vector<std::string> cells;
    cells.reserve(15);
    for (const auto& h : kHeader) cells.push_back(h.str());
    write_record(line, cells);
    out << line;
    if (!out) return fail(AppError::csv(system_reason()));

    for (const auto& row : rows) {
        const auto& c = row.call;
        cells.clear();
        cells.push_back(csv_safe_cell(c.id));
        cells.push_back(util::format_local_datetime(c.started_at, offset_at(c.started_at)));
        cells.push_back(opt(c.from_number));
        cells.push_back(row.caller_total ? std::to_string(*row.caller_total) : "");
        cells.push_back(opt(c.to_number));
        cells.push_back(opt(c.forwarded_from));
        cells.push_back(csv_safe_cell(c.agent_name));
        cells.push_back(c.mode ? mode_label(*c.mode) : "");
        cells.push_back(source_label(c.source));
        cells.push_back(status_label(c.status));
        cells.push_back(outcome_label(c.outcome));
        cells.push_back(opt(c.outcome_reason));
        if (c.duration_ms) {
            // Round to the nearest second, an exact half to the even neighbour.
            const double s = std::nearbyint(static_cast<double>(*c.duration_ms) / 1000.0);
            cells.push_back(fmt::format("{}", static_cast<std::int64_t>(s)));
        } else {
            cells.emplace_back();
        }
        cells.push_back(c.cost_usd && std::isfinite(*c.cost_usd) ? fmt::format("{:.4f}", *c.cost_usd)
                                                                 : "");
        cells.push_back(opt(c.summary));
        write_record(line, cells);
        out << line;
        if (!out) return fail(AppError::csv(system_reason()));
    }
    out.flush();
    if (!out) return fail(AppError::io(system_reason()));
    return {};
}

}  // namespace vortell::db::calls
