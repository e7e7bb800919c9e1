// The report's layout, section by section, as the detail view shows it.
#include "after_call/report.h"

#include <algorithm>

#include <fmt/format.h>

#include "after_call/texts.h"
#include "core/decimal_text.h"
#include "core/i18n.h"
#include "core/json.h"
#include "core/util.h"

namespace vortell::after_call::history {

namespace {

using i18n::Text;

// Each Text here lists its translations in the order Romanian, English, Italian, Spanish. Where a
// text has placeholders, they are filled by position, so all four must keep the same number of {}
// in the same order.
constexpr Text kProbeLine{"PROBĂ — nu s-a apelat nimic (setările din editor, pe un apel existent)",
                          "DRY RUN — nothing was called (the editor settings, on an existing call)",
                          "PROVA — non è stato chiamato nulla (le impostazioni dell'editor, su una chiamata esistente)",
                          "PRUEBA — no se ha llamado a nada (los ajustes del editor, sobre una llamada existente)"};
// The second placeholder takes kRunPart or an empty string. The optional piece brings its own " ·
// ", so leaving it out leaves no stray separator; kDateLine, kCallLine and kRoundLine work the
// same way.
constexpr Text kTitle{"„După apel” · apelul {}{}", "“After the call” · call {}{}", "«Dopo la chiamata» · chiamata {}{}",
                      "«Después de la llamada» · llamada {}{}"};
constexpr Text kRunPart{" · rularea {}", " · run {}", " · esecuzione {}", " · ejecución {}"};
constexpr Text kDateLine{"Data: {} · Stare: {}{}", "Date: {} · Status: {}{}", "Data: {} · Stato: {}{}",
                         "Fecha: {} · Estado: {}{}"};
constexpr Text kNoEffects{" · fără efecte (test din aplicație)", " · no effects (test in the app)",
                          " · senza effetti (prova nell'app)", " · sin efectos (prueba en la aplicación)"};
constexpr Text kCallLine{"Apel: {} · {}{}", "Call: {} · {}{}", "Chiamata: {} · {}{}", "Llamada: {} · {}{}"};
constexpr Text kUnknownCaller{"număr necunoscut", "unknown number", "numero sconosciuto", "número desconocido"};
constexpr Text kModelLine{"Model: {}{}", "Model: {}{}", "Modello: {}{}", "Modelo: {}{}"};
constexpr Text kResultTitle{"REZULTAT", "RESULT", "RISULTATO", "RESULTADO"};
constexpr Text kAnswerTitle{"DECIZIA (răspunsul final al modelului):", "DECISION (the model's final answer):",
                            "DECISIONE (la risposta finale del modello):", "DECISIÓN (la respuesta final del modelo):"};
constexpr Text kErrorTitle{"EROAREA:", "ERROR:", "ERRORE:", "ERROR:"};
constexpr Text kSkipTitle{"DE CE NU A RULAT:", "WHY IT DIDN'T RUN:", "PERCHÉ NON È STATO ESEGUITO:",
                          "POR QUÉ NO SE EJECUTÓ:"};
constexpr Text kWarningsTitle{"AVERTISMENTE (instrumente configurate care nu au putut fi oferite):",
                              "WARNINGS (configured tools that couldn't be offered):",
                              "AVVISI (strumenti configurati che non hanno potuto essere offerti):",
                              "AVISOS (herramientas configuradas que no se pudieron ofrecer):"};
constexpr Text kInstructionTitle{"INSTRUCȚIUNEA (la momentul rulării):", "INSTRUCTION (at the time of the run):",
                                 "ISTRUZIONE (al momento dell'esecuzione):",
                                 "INSTRUCCIÓN (en el momento de la ejecución):"};
constexpr Text kInstructionNotKept{"(nepăstrată: rulare dinaintea jurnalului complet)",
                                   "(not kept: run from before the full log)",
                                   "(non conservata: esecuzione precedente al registro completo)",
                                   "(no conservada: ejecución anterior al registro completo)"};
constexpr Text kToolsTitle{"INSTRUMENTE OFERITE MODELULUI:", "TOOLS OFFERED TO THE MODEL:",
                           "STRUMENTI OFFERTI AL MODELLO:", "HERRAMIENTAS OFRECIDAS AL MODELO:"};
constexpr Text kStepsTitle{"PAȘII:", "STEPS:", "PASSAGGI:", "PASOS:"};
constexpr Text kNoSteps{"  (niciun pas)", "  (no steps)", "  (nessun passaggio)", "  (ningún paso)"};
// Placeholders: start time, answer number counted from 1, time taken, tokens. The last two may be
// empty, and when filled they begin with their own ", ".
constexpr Text kRoundLine{"  [{}] Răspunsul {} al modelului{}{}", "  [{}] Model answer {}{}{}",
                          "  [{}] Risposta {} del modello{}{}", "  [{}] Respuesta {} del modelo{}{}"};
constexpr Text kRoundTokens{", tokeni {}/{}", ", tokens {}/{}", ", token {}/{}", ", tokens {}/{}"};
constexpr Text kReasoningTitle{"    Raționament (cum l-a întors furnizorul):",
                               "    Reasoning (as returned by the provider):",
                               "    Ragionamento (come restituito dal fornitore):",
                               "    Razonamiento (tal como lo devolvió el proveedor):"};
constexpr Text kReasoningHidden{"    Raționament: ascuns de furnizor (nu e disponibil ca text).",
                                "    Reasoning: hidden by the provider (not available as text).",
                                "    Ragionamento: nascosto dal fornitore (non disponibile come testo).",
                                "    Razonamiento: oculto por el proveedor (no disponible como texto)."};
constexpr Text kRoundText{"    Text:", "    Text:", "    Testo:", "    Texto:"};
constexpr Text kRoundError{"    Eroare: {}", "    Error: {}", "    Errore: {}", "    Error: {}"};
constexpr Text kStepLine{"    [{}] Instrument {} → {}", "    [{}] Tool {} → {}", "    [{}] Strumento {} → {}",
                         "    [{}] Herramienta {} → {}"};
constexpr Text kArgsTitle{"      Argumente:", "      Arguments:", "      Argomenti:", "      Argumentos:"};
constexpr Text kStepResult{"      Rezultat:", "      Result:", "      Risultato:", "      Resultado:"};
constexpr Text kTechTitle{"DATE TEHNICE:", "TECHNICAL DATA:", "DATI TECNICI:", "DATOS TÉCNICOS:"};
constexpr Text kTechCall{"  Apelul: {} · rularea: {}", "  Call: {} · run: {}", "  Chiamata: {} · esecuzione: {}",
                         "  Llamada: {} · ejecución: {}"};
constexpr Text kTechModel{"  Model: {}", "  Model: {}", "  Modello: {}", "  Modelo: {}"};
constexpr Text kTokens{"  Tokeni: {} intrare / {} ieșire", "  Tokens: {} input / {} output",
                       "  Token: {} input / {} output", "  Tokens: {} de entrada / {} de salida"};
constexpr Text kDuration{"  Durata: {}", "  Duration: {}", "  Durata: {}", "  Duración: {}"};
constexpr Text kCost{"  Cost estimat: ${}", "  Estimated cost: ${}", "  Costo stimato: ${}", "  Coste estimado: ${}"};
constexpr Text kLimit{"  Limită atinsă: {}", "  Limit reached: {}", "  Limite raggiunto: {}", "  Límite alcanzado: {}"};
constexpr Text kInputTitle{"CE A PRIMIT MODELUL:", "WHAT THE MODEL RECEIVED:", "COSA HA RICEVUTO IL MODELLO:",
                           "LO QUE RECIBIÓ EL MODELO:"};
constexpr Text kSystemMark{"--- instrucțiunile de sistem ---", "--- system instructions ---",
                           "--- istruzioni di sistema ---", "--- instrucciones del sistema ---"};
constexpr Text kUserMark{"--- datele apelului ---", "--- call data ---", "--- dati della chiamata ---",
                         "--- datos de la llamada ---"};
constexpr Text kPhoneCall{"apel telefonic", "phone call", "chiamata telefonica", "llamada telefónica"};
constexpr Text kVoiceTest{"test vocal din aplicație", "voice test in the app", "prova vocale nell'app",
                          "prueba de voz en la aplicación"};
constexpr Text kChatTest{"test prin chat din aplicație", "chat test in the app", "prova in chat nell'app",
                         "prueba en chat en la aplicación"};

// A recorded description can be up to 2,000 characters long; the report needs only enough of it to
// recognise the tool.
constexpr std::size_t kToolGist = 200;  // [characters] of a tool's description

std::string source_label(models::CallSource source) {
    switch (source) {
        case models::CallSource::twilio:
        // Both telephone sources read the same in the report; only the two in-app tests are told
        // apart.
        case models::CallSource::sip: return kPhoneCall.str();
        case models::CallSource::test_voice: return kVoiceTest.str();
        case models::CallSource::test_chat: return kChatTest.str();
    }
    // The switch has no default, so a compiler that checks enum switches can point out a newly
    // added source. A value outside the listed ones ends up here and reads as a phone call.
    return kPhoneCall.str();
}

// 999 ms, 1.0 s, 1.5 s (1,0 s in Romanian, Italian and Spanish).
std::string duration_text(std::int64_t ms) {
    // The smallest unit is whole milliseconds, and seconds are the largest: 125,000 ms is written
    // as 125.0 s, not as minutes.
    if (ms < 1000) return fmt::format("{} ms", ms);
    return i18n::decimal(static_cast<double>(ms) / 1000.0, 1) + " s";
}

// Arguments as pretty JSON with sorted keys when they are JSON, else as recorded.
std::string pretty_args(std::string_view args) {
    auto v = json::parse(args);
    // Arguments are clipped when recorded, so a long JSON text may have lost its end and no longer
    // parse. Showing it unchanged keeps what is left readable.
    if (!v) return std::string(args);
    return json::dump(*v, 2);
}

}  // namespace

// Puts the prefix before each line of the text and drops the '\r' of Windows line ends. With a
// prefix of two spaces, "a\r\nb\n" becomes "  a\n  b": the closing line break adds no further
// line. Blank lines inside the text get the prefix too.
std::string indent(std::string_view text, std::string_view prefix) {
    // An empty text gives an empty string without the prefix. A caller that adds it to its lines
    // still gets a blank line under the heading.
    if (text.empty()) return {};
    std::string out;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        const bool last = end == std::string_view::npos;
        std::string_view line = text.substr(from, last ? std::string_view::npos : end - from);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The break goes before each line except the first, so the result never ends in one that
        // the loop added. Testing `from` as well keeps the break when the prefix and the first
        // line are both empty, as `out` is then still empty on the second line.
        if (!out.empty() || from > 0) out += '\n';
        out += prefix;
        out += line;
        if (last) break;
        from = end + 1;
    }
    return out;
}

// Appends one step to the caller's lines: a head line with time, tool and state, then the
// arguments, then the result if there is one. copy_text uses it both for steps under their round
// and for those left over, so the two look alike.
void push_step(std::vector<std::string>& lines, const AfterCallStep& step, std::int32_t tz_offset_min) {
    // A tool that matched no server is shown by its bare name, without a leading separator.
    const std::string name = step.server_name.empty() ? step.tool : fmt::format("{} · {}", step.server_name, step.tool);
    lines.push_back(i18n::format(kStepLine, util::format_local_datetime(step.started_at, tz_offset_min), name,
                                 step_state(step.status)));
    lines.push_back(kArgsTitle.str());
    lines.push_back(indent(pretty_args(step.args), "        "));
    // A step still running has no result yet, so the heading is left out with it. A result that is
    // present but empty keeps its heading.
    if (step.result) {
        lines.push_back(kStepResult.str());
        lines.push_back(indent(*step.result, "        "));
    }
}

// Collects the report as a list of lines, section by section, and joins them at the end; one entry
// may itself hold several lines. Headings and labels are taken in the current UI language, while
// recorded texts such as the answer or the error go in as they are stored in the detail. Every
// time shown is shifted by the same offset `tz`.
std::string copy_text(const AfterCallRunDetail& d, std::int32_t tz) {
    const AfterCallHistoryItem& it = d.item;
    std::vector<std::string> lines;
    if (d.probe) lines.push_back(kProbeLine.str());
    // Run 0 is the editor's probe and has no number worth showing, so the title ends at the call
    // id; run 2 of call c1 reads "call c1 · run 2".
    lines.push_back(i18n::format(kTitle, it.call_id, it.run != 0 ? i18n::format(kRunPart, it.run) : std::string()));
    // A probe already says on its first line that nothing was called, so the note about effects is
    // added only to other dry runs.
    lines.push_back(i18n::format(kDateLine, util::format_local_datetime(it.created_at, tz), status_label(it.status),
                                 it.dry && !d.probe ? kNoEffects.str() : std::string()));
    // Whole seconds, with the rest cut off: a call of 65,900 ms shows as 65 s. An unknown duration
    // leaves the part out, while an unknown caller is named as such.
    lines.push_back(i18n::format(kCallLine, it.caller ? *it.caller : kUnknownCaller.str(), source_label(it.call_source),
                                 it.call_duration_ms ? fmt::format(" · {} s", *it.call_duration_ms / 1000) : std::string()));
    if (it.model) {
        lines.push_back(i18n::format(kModelLine, it.provider ? *it.provider + " · " : std::string(), *it.model));
    }
    // An empty entry becomes a blank line once the lines are joined; this is what separates the
    // sections.
    lines.emplace_back();
    lines.push_back(kResultTitle.str());
    lines.push_back("  " + it.outcome);
    if (d.answer) {
        lines.push_back(kAnswerTitle.str());
        lines.push_back(indent(*d.answer, "  "));
    }
    if (d.error) {
        // For a skipped run the `error` field holds the reason it did not start, so it gets a
        // heading of its own. Every other status shows the text as an error.
        lines.push_back(it.status == RunStatus::skipped ? kSkipTitle.str() : kErrorTitle.str());
        lines.push_back(indent(*d.error, "  "));
    }
    if (!it.warnings.empty()) {
        lines.push_back(kWarningsTitle.str());
        for (const auto& w : it.warnings) lines.push_back("  - " + w);
    }
    lines.emplace_back();
    lines.push_back(kInstructionTitle.str());
    // The note stands in only for instructions that were not recorded. Instructions recorded as
    // empty text give a blank line instead, so the two cases stay distinct.
    lines.push_back(indent(d.instructions ? *d.instructions : kInstructionNotKept.str(), "  "));
    if (!d.tools.empty()) {
        lines.emplace_back();
        lines.push_back(kToolsTitle.str());
        for (const auto& t : d.tools) {
            lines.push_back(fmt::format("  - {} · {}: {}", t.server_name, t.tool, gist(t.description, kToolGist)));
        }
    }
    lines.emplace_back();
    lines.push_back(kStepsTitle.str());
    // Both lists must be empty for the "no steps" line: a run may have rounds without tool
    // requests, or steps without any recorded round.
    if (d.rounds.empty() && d.steps.empty()) {
        lines.push_back(kNoSteps.str());
    } else {
        for (const auto& r : d.rounds) {
            // A round that has not finished has no end time, so its duration is left out rather
            // than shown as zero.
            const std::string took =
                r.finished_at ? ", " + duration_text(*r.finished_at - r.started_at) : std::string();
            // The pair is shown only when both counts are known, since half of it would be
            // misleading.
            const std::string tokens = r.input_tokens && r.output_tokens
                                           ? i18n::format(kRoundTokens, *r.input_tokens, *r.output_tokens)
                                           : std::string();
            // Rounds are numbered from 0 in the journal but from 1 for the reader. A round with
            // idx 0 that took 1,500 ms and used 900 and 40 tokens reads "Model answer 1, 1.5 s,
            // tokens 900/40" in English.
            lines.push_back(i18n::format(kRoundLine, util::format_local_datetime(r.started_at, tz), r.idx + 1, took, tokens));
            // Readable reasoning wins over the hidden flag. With neither, the report says nothing
            // about reasoning, as the model may have given none.
            if (r.reasoning) {
                lines.push_back(kReasoningTitle.str());
                lines.push_back(indent(*r.reasoning, "      "));
            } else if (r.reasoning_hidden) {
                lines.push_back(kReasoningHidden.str());
            }
            if (!r.text.empty()) {
                lines.push_back(kRoundText.str());
                lines.push_back(indent(r.text, "      "));
            }
            if (r.error) lines.push_back(i18n::format(kRoundError, *r.error));
            for (const auto& s : d.steps) {
                // An optional without a value never equals a number, so a step recorded before any
                // round is not matched here and is left for the loop below. Matching steps keep
                // the order they have in the list.
                if (s.round == r.idx) push_step(lines, s, tz);
            }
        }
        // Steps recorded before any round, or naming a round that was not recorded.
        for (const auto& s : d.steps) {
            // The exact opposite of the match above, so no step is lost or shown in both places.
            // With rounds 0 and 1 recorded, a step of round 0 is already printed, while a step
            // without a round and one naming round 5 are printed here. The test of `s.round` must
            // come first, because the lambda reads its value.
            const bool placed = s.round && std::any_of(d.rounds.begin(), d.rounds.end(),
                                                       [&](const AfterCallRound& r) { return r.idx == *s.round; });
            if (!placed) push_step(lines, s, tz);
        }
    }
    lines.emplace_back();
    lines.push_back(kTechTitle.str());
    // Unlike the title, this line gives the run number even when it is 0, so that the run can be
    // identified exactly.
    lines.push_back(i18n::format(kTechCall, it.call_id, it.run));
    if (it.model) lines.push_back(i18n::format(kTechModel, *it.model));
    if (d.input_tokens && d.output_tokens) lines.push_back(i18n::format(kTokens, *d.input_tokens, *d.output_tokens));
    if (it.duration_ms) lines.push_back(i18n::format(kDuration, duration_text(*it.duration_ms)));
    // Four decimals, because a run can cost less than a cent: 0.0042 dollars would show as 0.00
    // with two.
    if (it.cost_usd) lines.push_back(i18n::format(kCost, i18n::decimal(*it.cost_usd, 4)));
    if (d.limit_hit) lines.push_back(i18n::format(kLimit, limit_label(*d.limit_hit)));
    // The prompts come last because they can be very long, the user prompt up to 200,000
    // characters. Either may be present alone, and then only its own mark is printed.
    if (d.prompt_system || d.prompt_user) {
        lines.emplace_back();
        lines.push_back(kInputTitle.str());
        if (d.prompt_system) {
            lines.push_back(kSystemMark.str());
            // Added without indentation or any change to its line breaks, so the text can be
            // copied out as it was recorded.
            lines.push_back(*d.prompt_system);
        }
        if (d.prompt_user) {
            lines.push_back(kUserMark.str());
            lines.push_back(*d.prompt_user);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Breaks go only between entries, so none is added after the last one.
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace vortell::after_call::history
