/*
 * Builds the input of a new agent from constant texts held in four languages. Two languages are at
 * work: titles and descriptions follow the UI language at the moment of the call, while greeting,
 * goodbye, fillers and prompt follow the agent's own language, turned into an index from 0 to 3.
 * Each agent starts in `blank_with`, which sets the defaults; `build_with` then writes a
 * template's texts and colour over them, and `blank_input` only supplies unconfigured stages.
 * Nothing is kept between calls.
 */
#include "db/templates.h"

#include "core/i18n.h"
#include "db/agent_services.h"
#include "models/agent_fillers.h"

namespace vortell::db::templates {
namespace {

using models::AgentColor;
using models::AgentLanguage;
using models::AgentTemplateId;

// One row of the catalogue. Each text lists Romanian, English, Italian and Spanish in this order,
// which is the order of the text language index.
struct TemplateMeta {
    AgentTemplateId id;
    AgentColor color;
    i18n::Text title;
    i18n::Text description;
    i18n::Text first_message;
};

// The row order is the order `list` returns, and the first row is also what `meta_of` falls back
// to. The bracketed parts of a greeting reach the agent as written: nothing here fills them in.
constexpr TemplateMeta kTemplates[] = {
    {AgentTemplateId::receptionist, AgentColor::blue,
     {"Recepționist", "Receptionist", "Receptionist", "Recepcionista"},
     {"Preia apeluri, ia mesaje, transferă", "Takes calls, takes messages, transfers",
      "Risponde alle chiamate, prende messaggi, trasferisce",
      "Atiende llamadas, toma mensajes, transfiere"},
     {"Bună ziua, ați sunat la [numele firmei]. Cu ce vă pot ajuta?",
      "Hello, you've reached [business name]. How can I help you?",
      "Buongiorno, ha chiamato [nome dell'attività]. Come posso aiutarla?",
      "Buenos días, ha llamado a [nombre de la empresa]. ¿En qué puedo ayudarle?"}},
    {AgentTemplateId::appointments, AgentColor::amber,
     {"Programări", "Appointments", "Appuntamenti", "Citas"},
     {"Calendar, confirmări, reprogramări", "Calendar, confirmations, rescheduling",
      "Calendario, conferme, spostamenti", "Calendario, confirmaciones, cambios de cita"},
     {"Bună ziua! Sunteți la [numele firmei]. Doriți să faceți o programare?",
      "Hello! You've reached [business name]. Would you like to book an appointment?",
      "Buongiorno! Ha chiamato [nome dell'attività]. Desidera prendere un appuntamento?",
      "¡Buenos días! Ha llamado a [nombre de la empresa]. ¿Desea pedir una cita?"}},
    {AgentTemplateId::support, AgentColor::violet,
     {"Suport clienți", "Customer support", "Assistenza clienti", "Atención al cliente"},
     {"Răspunde din documentele tale", "Answers from your documents", "Risponde dai tuoi documenti",
      "Responde a partir de tus documentos"},
     {"Bună ziua! Suport clienți [numele firmei]. Cu ce vă pot ajuta?",
      "Hello! [business name] customer support. How can I help you?",
      "Buongiorno! Assistenza clienti di [nome dell'attività]. Come posso aiutarla?",
      "¡Buenos días! Atención al cliente de [nombre de la empresa]. ¿En qué puedo ayudarle?"}},
    {AgentTemplateId::orders, AgentColor::green,
     {"Comenzi", "Orders", "Ordini", "Pedidos"},
     {"Preia comenzi și le trimite pe webhook", "Takes orders and sends them via webhook",
      "Prende ordini e li invia tramite webhook", "Toma pedidos y los envía por webhook"},
     {"Bună ziua! Ați sunat la [numele firmei]. Ce doriți să comandați?",
      "Hello! You've reached [business name]. What would you like to order?",
      "Buongiorno! Ha chiamato [nome dell'attività]. Cosa desidera ordinare?",
      "¡Buenos días! Ha llamado a [nombre de la empresa]. ¿Qué desea pedir?"}},
};

// Shared by the blank agent and all templates: `build_with` replaces the greeting but leaves this
// goodbye.
constexpr i18n::Text kGoodbye{"Vă mulțumim pentru apel. O zi bună!",
                              "Thank you for calling. Have a nice day!",
                              "Grazie per la chiamata. Buona giornata!",
                              "Gracias por su llamada. ¡Que tenga un buen día!"};

// An id without a row gets the first one, so callers need no check. The reference points into a
// constant table and stays valid for the whole run.
const TemplateMeta& meta_of(AgentTemplateId id) {
    for (const auto& t : kTemplates) {
        if (t.id == id) return t;
    }
    return kTemplates[0];
}

// The language of an agent's own texts: "auto" speaks Romanian.
std::uint8_t text_language(AgentLanguage lang) {
    // Relies on the enum's first four values standing in the order of the texts; a higher value
    // reads as 0.
    const auto i = static_cast<std::uint8_t>(lang);
    return i > 3 ? 0 : i;
}

}  // namespace

std::string_view prompt_text(AgentTemplateId id, int text_language);  // templates_prompts.cpp

std::vector<models::AgentTemplate> list() {
    std::vector<models::AgentTemplate> out;
    // `str()` picks the language now, so a list fetched before a change of UI language keeps the
    // old titles.
    for (const auto& t : kTemplates) out.push_back({t.id, t.title.str(), t.description.str()});
    return out;
}

std::pair<std::string, std::string> meta(AgentTemplateId id) {
    const auto& t = meta_of(id);
    return {t.title.str(), t.description.str()};
}

std::string_view first_message(AgentTemplateId id, int lang) {
    return meta_of(id).first_message.in(static_cast<std::uint8_t>(lang));
}

// An index outside 0 to 3 reads as Romanian: both -1 and 4 give the prompt of 0.
std::string_view prompt(AgentTemplateId id, int lang) { return prompt_text(id, lang > 3 || lang < 0 ? 0 : lang); }

// Sets neither description, prompt nor colour; they keep the defaults of `AgentInput` until
// `build_with` fills them.
models::AgentInput blank_with(std::string name, const Stages& stages, AgentLanguage language) {
    const std::uint8_t lang = text_language(language);
    models::AgentInput in;
    in.name = std::move(name);
    in.first_message = std::string(models::builtin_greeting(lang));
    in.language = language;
    in.stt = stages.stt;
    in.llm = stages.llm;
    in.tts = stages.tts;
    in.webhooks.fields.transcript = true;
    in.webhooks.fields.summary = true;
    in.webhooks.fields.extracted = true;
    in.webhooks.fields.duration = true;
    in.webhooks.fields.cost = true;
    in.webhooks.fields.recording = false;
    // The defaults come first and the chosen values after them; assigned any later, this would
    // wipe the goodbye and the conversation settings. `conv` and `privacy` below follow the same
    // order.
    in.advanced = models::AgentAdvanced{};
    in.advanced.goodbye_message = std::string(kGoodbye.in(lang));
    auto& conv = in.advanced.conversation;
    conv = models::ConversationTuning{};
    conv.greeting_barge = models::GreetingBarge::always;
    conv.fillers_for_tools = true;
    conv.fillers_for_replies = true;
    conv.filler_after_ms = 2000;
    conv.filler_phrases = models::builtin_filler_list(false, lang);
    conv.tool_filler_phrases = models::builtin_filler_list(true, lang);
    conv.typing_sound = true;
    conv.dictation_patience = models::DictationPatience::normal;
    conv.search_preamble = models::ToolPreamble{models::PreambleMode::flexible, {}};
    conv.places_preamble = models::ToolPreamble{models::PreambleMode::silent, {}};
    // Compares the language itself and not the text index, so an "auto" agent gets Romanian texts
    // but no place lookup.
    in.advanced.place_lookup = language == AgentLanguage::ro_ro;
    in.advanced.opening = models::OpeningMode::generated;
    in.privacy = models::AgentPrivacy{};
    in.privacy.retention_days.reset();
    in.privacy.record = true;
    in.privacy.no_personal_data = false;
    in.privacy.dnc_detection = true;
    in.privacy.redact_sensitive = true;
    in.after_call = models::AfterCall{};
    return in;
}

// With an English UI and an Italian agent, the orders template is named "Orders" but greets with
// "Buongiorno!".
models::AgentInput build_with(AgentTemplateId id, const Stages& stages, AgentLanguage language) {
    const auto& t = meta_of(id);
    const std::uint8_t lang = text_language(language);
    models::AgentInput in = blank_with(t.title.str(), stages, language);
    in.description = t.description.str();
    in.first_message = std::string(t.first_message.in(lang));
    in.prompt = std::string(prompt(id, lang));
    in.color = t.color;
    // Against the blank agent only `cost` changes, from sent to not sent. The other fields are set
    // again, so this template's choice does not depend on the defaults of `blank_with`.
    if (id == AgentTemplateId::orders) {
        auto& f = in.webhooks.fields;
        f.transcript = f.summary = f.extracted = f.duration = true;
        f.recording = f.cost = false;
    }
    return in;
}

models::AgentInput blank_input(std::string name) {
    using models::PipelineStage;
    // The stages are filled by position and share one type, so a swapped pair would still compile.
    const Stages stages{unconfigured_stage(PipelineStage::stt), unconfigured_stage(PipelineStage::llm),
                        unconfigured_stage(PipelineStage::tts)};
    return blank_with(std::move(name), stages, AgentLanguage::ro_ro);
}

}  // namespace vortell::db::templates
