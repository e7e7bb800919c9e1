// The readiness check of one stage choice, its sentences, the fixes offered to the owner and the
// explanation given when a call cannot start a stage.
#include <algorithm>

#include "core/catalog.h"
#include "core/i18n.h"
#include "core/util.h"
#include "providers/defaults.h"
#include "providers/deepgram.h"
#include "providers/http.h"

namespace vortell::providers::defaults {
namespace {

using i18n::Text;
using K = Problem::Kind;
using S = PipelineStage;

// The stage names are also inserted into the longer sentences below, through `stage_phrase`.
constexpr Text kListens{"Ascultă", "Listens", "Ascolta", "Escucha"};
constexpr Text kThinks{"Gândește", "Thinks", "Pensa", "Piensa"};
constexpr Text kSpeaks{"Vorbește", "Speaks", "Parla", "Habla"};

// In these constants the languages stand in the order Romanian, English, Italian, Spanish. The
// arguments are passed once for all four, so the `{}` slots must keep the same order in each
// translation.
constexpr Text kUnknown{"Furnizorul „{}” nu există în această versiune.",
                        "Provider “{}” doesn't exist in this version.",
                        "Il fornitore «{}» non esiste in questa versione.",
                        "El proveedor «{}» no existe en esta versión."};
constexpr Text kComingSoon{"{} nu este încă disponibil („În curând”).",
                           "{} isn't available yet (“Coming soon”).",
                           "{} non è ancora disponibile («Prossimamente»).",
                           "{} aún no está disponible («Próximamente»)."};
constexpr Text kChatGptTextOnly{"Abonamentul ChatGPT oferă doar „Gândește” (text), nu și voce.",
                                "The ChatGPT plan only provides “Thinks” (text), not voice.",
                                "L'abbonamento ChatGPT offre solo «Pensa» (testo), non la voce.",
                                "La suscripción de ChatGPT solo ofrece «Piensa» (texto), no voz."};
// The first slot takes the provider's name, the second the stage.
constexpr Text kNotServed{"{} nu oferă pasul „{}”.", "{} doesn't provide the “{}” stage.",
                          "{} non offre il passaggio «{}».", "{} no ofrece el paso «{}»."};
constexpr Text kNoKey{"{} nu are o cheie API salvată.", "{} has no saved API key.",
                      "{} non ha una chiave API salvata.", "{} no tiene una clave API guardada."};
// This and the next two sentences cover the ChatGPT states other than connected. `kSignedOut` is
// the one used when neither of the others applies.
constexpr Text kNotEnabled{
    "Contul ChatGPT este conectat, dar fără permisiunea de a folosi abonamentul.",
    "The ChatGPT account is connected, but without permission to use the plan.",
    "L'account ChatGPT è collegato, ma senza il permesso di usare l'abbonamento.",
    "La cuenta de ChatGPT está conectada, pero sin permiso para usar la suscripción."};
constexpr Text kReconnect{"Sesiunea ChatGPT a expirat sau a fost revocată.",
                          "The ChatGPT session expired or was revoked.",
                          "La sessione ChatGPT è scaduta o è stata revocata.",
                          "La sesión de ChatGPT ha caducado o se ha revocado."};
constexpr Text kSignedOut{"Nu ești conectat la ChatGPT.", "You're not connected to ChatGPT.",
                          "Non sei collegato a ChatGPT.", "No estás conectado a ChatGPT."};
// Shown when a local model is missing and no particular one was named; `kVoiceMissing` and
// `kModelMissing` are for the cases with a name.
constexpr Text kNoPiper{"Nicio voce Piper descărcată.", "No Piper voice downloaded.",
                        "Nessuna voce Piper scaricata.", "No hay ninguna voz de Piper descargada."};
constexpr Text kNoWhisper{"Niciun model Whisper descărcat.", "No Whisper model downloaded.",
                          "Nessun modello Whisper scaricato.", "No hay ningún modelo Whisper descargado."};
constexpr Text kVoiceMissing{"Vocea „{}” nu este descărcată.", "The voice “{}” isn't downloaded.",
                             "La voce «{}» non è scaricata.", "La voz «{}» no está descargada."};
constexpr Text kModelMissing{"Modelul „{}” nu este descărcat.", "The model “{}” isn't downloaded.",
                             "Il modello «{}» non è scaricato.", "El modelo «{}» no está descargado."};
// The three server sentences go from general to specific: no answer, an answer with an empty list,
// and a list without the chosen model.
constexpr Text kServerDown{"Serverul LLM local (Ollama / LM Studio) nu răspunde.",
                           "The local LLM server (Ollama / LM Studio) isn't responding.",
                           "Il server LLM locale (Ollama / LM Studio) non risponde.",
                           "El servidor LLM local (Ollama / LM Studio) no responde."};
constexpr Text kNoLocalModels{"Serverul LLM local nu are modele.", "The local LLM server has no models.",
                              "Il server LLM locale non ha modelli.",
                              "El servidor LLM local no tiene modelos."};
constexpr Text kNotOnServer{"Modelul „{}” nu există pe serverul LLM local.",
                            "The model “{}” doesn't exist on the local LLM server.",
                            "Il modello «{}» non esiste sul server LLM locale.",
                            "El modelo «{}» no existe en el servidor LLM local."};
// The pieces of each translation are joined without a separator, so the space at the end of a
// piece must stay.
constexpr Text kNoRomanianStt{
    "{} nu transcrie limba română: în apeluri transcrierea va eșua (sau va trece pe rezerva "
    "locală, dacă e pornită). Alege un furnizor care suportă româna.",
    "{} doesn't transcribe Romanian: during calls the transcription will fail (or switch to the "
    "local backup, if it's on). Choose a provider that supports Romanian.",
    "{} non trascrive il rumeno: durante le chiamate la trascrizione non riuscirà (o passerà alla "
    "riserva locale, se è attiva). Scegli un fornitore che supporti il rumeno.",
    "{} no transcribe el rumano: durante las llamadas la transcripción fallará (o pasará a la "
    "reserva local, si está activada). Elige un proveedor que admita el rumano."};
constexpr Text kNoRomanianTts{
    "{} nu are voci românești: agentul va citi textul românesc cu pronunția altei limbi. Alege o "
    "voce care vorbește românește.",
    "{} has no Romanian voices: the agent will read Romanian text with another language's "
    "pronunciation. Choose a voice that speaks Romanian.",
    "{} non ha voci rumene: l'agente leggerà il testo rumeno con la pronuncia di un'altra lingua. "
    "Scegli una voce che parli rumeno.",
    "{} no tiene voces en rumano: el agente leerá el texto rumano con la pronunciación de otro "
    "idioma. Elige una voz que hable rumano."};

// The label of a fix that changes the model and keeps the provider. The labels after it, up to
// `kOpenLocalFix`, lead to a settings page instead.
constexpr Text kUseNova3{"Folosește nova-3 (suportă româna)", "Use nova-3 (supports Romanian)",
                         "Usa nova-3 (supporta il rumeno)", "Usa nova-3 (admite el rumano)"};
constexpr Text kAddKey{"Adaugă cheia {}", "Add the {} key", "Aggiungi la chiave {}", "Añade la clave de {}"};
constexpr Text kAllowPlan{"Permite folosirea abonamentului", "Allow use of the plan",
                          "Consenti l'uso dell'abbonamento", "Permite el uso de la suscripción"};
constexpr Text kReconnectFix{"Reconectează-te cu ChatGPT", "Reconnect with ChatGPT",
                             "Ricollegati con ChatGPT", "Vuelve a conectarte con ChatGPT"};
constexpr Text kConnectFix{"Conectează-te cu ChatGPT", "Connect with ChatGPT", "Collegati con ChatGPT",
                           "Conéctate con ChatGPT"};
constexpr Text kDownloadFix{"Descarcă din Modele locale", "Download from Local models",
                            "Scarica da Modelli locali", "Descarga desde Modelos locales"};
constexpr Text kOpenLocalFix{"Deschide Modele locale", "Open Local models", "Apri Modelli locali",
                             "Abre Modelos locales"};

constexpr Text kUseChatGpt{"Folosește abonamentul ChatGPT", "Use the ChatGPT plan",
                           "Usa l'abbonamento ChatGPT", "Usa la suscripción de ChatGPT"};
constexpr Text kUsePiper{"Folosește vocea locală Piper", "Use the local Piper voice",
                         "Usa la voce locale Piper", "Usa la voz local de Piper"};
constexpr Text kUseKokoro{"Folosește vocea locală Kokoro", "Use the local Kokoro voice",
                          "Usa la voce locale Kokoro", "Usa la voz local de Kokoro"};
constexpr Text kUseSupertonic{"Folosește vocea locală Supertonic", "Use the local Supertonic voice",
                              "Usa la voce locale Supertonic", "Usa la voz local de Supertonic"};
constexpr Text kUseLocalLlm{"Folosește LLM-ul local", "Use the local LLM", "Usa l'LLM locale",
                            "Usa el LLM local"};
constexpr Text kUseWhisper{"Folosește Whisper local", "Use local Whisper", "Usa Whisper locale",
                           "Usa Whisper local"};
// The general form, for providers without a sentence of their own in `use_phrase`.
constexpr Text kUse{"Folosește {}", "Use {}", "Usa {}", "Usa {}"};

// The second slot receives a complete sentence with its full stop, so nothing is added after it
// here.
constexpr Text kHead{"„{}”: {}", "“{}”: {}", "«{}»: {}", "«{}»: {}"};
// The hints start in lower case and have no full stop, because they are placed inside a tail
// sentence. `kTailHint` puts its hint first, and there `explain` raises the first letter.
constexpr Text kHintKey{"adaugă cheia {} în Furnizori cloud", "add the {} key in Cloud providers",
                        "aggiungi la chiave {} in Fornitori cloud",
                        "añade la clave de {} en Proveedores en la nube"};
constexpr Text kHintAllow{"permite folosirea abonamentului în Furnizori cloud → ChatGPT",
                          "allow use of the plan in Cloud providers → ChatGPT",
                          "consenti l'uso dell'abbonamento in Fornitori cloud → ChatGPT",
                          "permite el uso de la suscripción en Proveedores en la nube → ChatGPT"};
constexpr Text kHintReconnect{"reconectează-te cu ChatGPT în Furnizori cloud",
                              "reconnect with ChatGPT in Cloud providers",
                              "ricollegati con ChatGPT in Fornitori cloud",
                              "vuelve a conectarte con ChatGPT en Proveedores en la nube"};
constexpr Text kHintConnect{"conectează-te cu ChatGPT în Furnizori cloud",
                            "connect with ChatGPT in Cloud providers",
                            "collegati con ChatGPT in Fornitori cloud",
                            "conéctate con ChatGPT en Proveedores en la nube"};
constexpr Text kHintVoice{"descarcă vocea din Modele locale", "download the voice from Local models",
                          "scarica la voce da Modelli locali", "descarga la voz desde Modelos locales"};
constexpr Text kHintModel{"descarcă modelul din Modele locale", "download the model from Local models",
                          "scarica il modello da Modelli locali",
                          "descarga el modelo desde Modelos locales"};
constexpr Text kHintServer{"pornește Ollama sau LM Studio (vezi Modele locale)",
                           "start Ollama or LM Studio (see Local models)",
                           "avvia Ollama o LM Studio (vedi Modelli locali)",
                           "inicia Ollama o LM Studio (consulta Modelos locales)"};
constexpr Text kHintDownloadAny{"descarcă un model din Modele locale", "download a model from Local models",
                                "scarica un modello da Modelli locali",
                                "descarga un modelo desde Modelos locales"};
constexpr Text kHintNova3{"alege nova-3 la pasul „Ascultă”", "choose nova-3 in the “Listens” stage",
                          "scegli nova-3 nel passaggio «Ascolta»", "elige nova-3 en el paso «Escucha»"};
constexpr Text kHintRomanian{"alege un furnizor care suportă româna",
                             "choose a provider that supports Romanian",
                             "scegli un fornitore che supporti il rumeno",
                             "elige un proveedor que admita el rumano"};
// The four tails are joined directly to the head, so each begins with a space in every language.
// Which one is used depends on whether there is an alternative, a hint, both or neither.
constexpr Text kTailAlt{" Apasă „{}” pe cardul „{}” din editorul agentului.",
                        " Click “{}” on the “{}” card in the agent editor.",
                        " Fai clic su «{}» nella scheda «{}» dell'editor dell'agente.",
                        " Haz clic en «{}» en la tarjeta «{}» del editor del agente."};
constexpr Text kTailAltHint{" Apasă „{}” pe cardul „{}” din editorul agentului sau {}.",
                            " Click “{}” on the “{}” card in the agent editor, or {}.",
                            " Fai clic su «{}» nella scheda «{}» dell'editor dell'agente oppure {}.",
                            " Haz clic en «{}» en la tarjeta «{}» del editor del agente o {}."};
constexpr Text kTailHint{" {} sau alege alt furnizor.", " {}, or choose another provider.",
                         " {} oppure scegli un altro fornitore.", " {} o elige otro proveedor."};
constexpr Text kTailNone{" Alege alt furnizor pentru acest pas.", " Choose another provider for this stage.",
                         " Scegli un altro fornitore per questo passaggio.",
                         " Elige otro proveedor para este paso."};

// Maps the stage to the matching capability flag of the catalogue entry. A value outside the three
// stages counts as not served.
bool serves(const catalog::ProviderSpec& spec, S stage) {
    switch (stage) {
        case S::stt: return spec.capabilities.stt;
        case S::llm: return spec.capabilities.llm;
        case S::tts: return spec.capabilities.tts;
    }
    return false;
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// The ChatGPT state is a filler here: it is read only for problems of kind `chatgpt`, which
// `check` builds itself with the real state.
Problem problem(K kind) { return Problem{kind, ChatGptState::signed_out, std::nullopt, {}}; }
// An empty `model` means that no particular model can be named, and `problem_phrase` then picks a
// general sentence.
Problem missing(std::optional<std::string> model) {
    return Problem{K::local_model_missing, ChatGptState::signed_out, std::move(model), {}};
}
// Turns an empty name into no name, so that the sentence doesn't show a pair of empty quotation
// marks.
std::optional<std::string> named(const std::string& model) {
    return model.empty() ? std::nullopt : std::optional<std::string>(model);
}

// Decides the wording only: a missing download is called a voice for these engines and a model for
// the others.
bool is_voice_engine(std::string_view provider) {
    return provider == "local_piper" || provider == "local_kokoro" || provider == "local_supertonic";
}

// The upper-case form of the first letter.
std::string upper_first(std::string_view text) { return openai::capitalize(text); }

i18n::Phrase stage_phrase(PipelineStage stage) {
    switch (stage) {
        case S::stt: return i18n::Phrase(kListens);
        case S::llm: return i18n::Phrase(kThinks);
        case S::tts: return i18n::Phrase(kSpeaks);
    }
    return i18n::Phrase(kListens);
}

// Providers listed here have their own translated sentence; any other gets "Use" and its display
// name.
i18n::Phrase use_phrase(std::string_view provider) {
    if (provider == "chatgpt") return i18n::Phrase(kUseChatGpt);
    if (provider == "local_piper") return i18n::Phrase(kUsePiper);
    if (provider == "local_kokoro") return i18n::Phrase(kUseKokoro);
    if (provider == "local_supertonic") return i18n::Phrase(kUseSupertonic);
    if (provider == "local_openai") return i18n::Phrase(kUseLocalLlm);
    if (provider == "local_whisper") return i18n::Phrase(kUseWhisper);
    return i18n::Phrase(kUse, catalog::display_name_of(provider));
}

}  // namespace

std::string stage_name(PipelineStage stage) { return stage_phrase(stage).str(); }

bool Availability::has_key(std::string_view id) const { return contains(keys, id); }

// Returns the first problem found, or nothing when the stage can run. The order runs from the
// catalogue, through the provider's own needs, to the language, so a choice with several problems
// reports the most basic one. It works on the state held in `Availability` and the catalogue.
std::optional<Problem> Availability::check(PipelineStage stage, const StageConfig& choice,
                                           AgentLanguage language) const {
    const std::string& id = choice.provider;
    const std::string model(util::trim(choice.model));
    const auto* spec = catalog::get(id);
    // This test must stay first, since the lines below read through `spec`.
    if (!spec) return problem(K::unknown_provider);
    if (spec->coming_soon) return problem(K::coming_soon);
    if (!serves(*spec, stage)) return problem(K::stage_not_served);

    // The language code is needed only for Piper, when no voice has been chosen.
    const auto code = models::agent_language_code(language);
    if (id == "chatgpt") {
        // Every state but connected blocks the stage, and the state is kept so that the sentence
        // and the fix can differ.
        if (chatgpt != ChatGptState::connected) {
            return Problem{K::chatgpt, chatgpt, std::nullopt, {}};
        }
    } else if (id == "deepgram" && stage == S::stt && has_key(id)) {
        // This branch is entered only with a saved key. Without one, Deepgram falls through to the
        // general key test at the end of the chain, so a missing key is reported before an
        // unsuitable model.
        if (auto text = deepgram_model_problem(model, language)) {
            return Problem{K::text, ChatGptState::signed_out, std::nullopt, std::move(*text)};
        }
    } else if (id == "local_whisper") {
        // With nothing installed, the chosen model is named if there is one. With something
        // installed, an empty choice passes and a named one must be in the list.
        if (whisper_models.empty()) return missing(named(model));
        if (!model.empty() && !contains(whisper_models, model)) return missing(model);
    } else if (id == "local_piper") {
        // The Piper voice of a stage is its model id.
        const std::string voice = model.empty() && choice.voice ? std::string(util::trim(*choice.voice)) : model;
        if (piper_voices.empty()) return missing(named(voice));
        if (!voice.empty()) {
            const bool installed = std::any_of(piper_voices.begin(), piper_voices.end(),
                                               [&](const PiperVoice& v) { return v.id == voice; });
            if (!installed) return missing(voice);
        } else {
            // With no voice chosen, at least one installed voice must match the agent's language.
            // A voice without a language doesn't count, unless the agent's language has no code,
            // in which case any voice will do.
            const bool speaks = std::any_of(piper_voices.begin(), piper_voices.end(), [&](const PiperVoice& v) {
                return !code || (v.language && http::iso639_1(*v.language) == *code);
            });
            if (!speaks) return missing(std::nullopt);
        }
    } else if (id == "local_kokoro") {
        // This engine has one fixed model, so its id is given here whatever the choice says.
        // `problem_phrase` swaps it for a display name if it finds one.
        if (!kokoro) return missing(std::string("kokoro-82m-v1"));
    } else if (id == "local_supertonic") {
        if (!supertonic) return missing(std::string("supertonic-3"));
    } else if (id == "local_openai") {
        // No list at all means the server didn't answer; an empty list means it answered but has
        // nothing to run. The first test must come before the list is read.
        if (!local_llm_models) return problem(K::local_server_down);
        if (local_llm_models->empty()) return problem(K::no_local_models);
        // A blank model is accepted as long as the server has at least one. Names are compared
        // with `same_local_model` rather than by plain equality.
        if (!model.empty()) {
            const bool on_server = std::any_of(local_llm_models->begin(), local_llm_models->end(),
                                               [&](const std::string& m) { return same_local_model(m, model); });
            if (!on_server) return Problem{K::model_not_on_server, ChatGptState::signed_out, model, {}};
        }
    } else {
        // The general case for providers without a branch above. A key is demanded only if the
        // provider signs in with one and the catalogue marks it as required.
        const bool needs_key = spec->auth == catalog::ProviderAuth::api_key && spec->requires_key;
        if (needs_key && !has_key(id)) return problem(K::no_key);
    }

    // Reached only when the provider itself is ready. The flags are separate for each direction,
    // so a provider can be refused for listening and still pass for speaking.
    if (language == AgentLanguage::ro_ro) {
        if ((stage == S::stt && spec->stt_without_romanian) || (stage == S::tts && spec->tts_without_romanian)) {
            return Problem{K::text, ChatGptState::signed_out, std::nullopt,
                           no_romanian(stage, catalog::display_name(*spec))};
        }
    }
    return std::nullopt;
}

// Turns a problem into a sentence in all languages. `local` may be null; it serves only to replace
// a model id with its display name.
i18n::Phrase problem_phrase(const Problem& p, PipelineStage stage, std::string_view provider, LocalModels* local) {
    using i18n::Phrase;
    const std::string name = catalog::display_name_of(provider);
    switch (p.kind) {
        case K::unknown_provider: return Phrase(kUnknown, provider);
        case K::coming_soon: return Phrase(kComingSoon, name);
        case K::stage_not_served:
            // ChatGPT gets a sentence that says what the plan does offer, instead of the general
            // one.
            if (provider == "chatgpt") return Phrase(kChatGptTextOnly);
            return Phrase(kNotServed, name, stage_phrase(stage));
        case K::no_key: return Phrase(kNoKey, name);
        case K::chatgpt:
            if (p.chatgpt == ChatGptState::not_enabled) return Phrase(kNotEnabled);
            if (p.chatgpt == ChatGptState::reconnect_required) return Phrase(kReconnect);
            return Phrase(kSignedOut);
        case K::local_model_missing: {
            // In `check`, only the Piper and Whisper branches report a missing model without a
            // name, so two sentences are enough.
            if (!p.model) return Phrase(provider == "local_piper" ? kNoPiper : kNoWhisper);
            std::string shown = *p.model;
            if (local) {
                // If no display name is found, the raw id stays in the sentence.
                if (auto ui = local->ui_name(*p.model)) shown = *ui;
            }
            return Phrase(is_voice_engine(provider) ? kVoiceMissing : kModelMissing, shown);
        }
        case K::local_server_down: return Phrase(kServerDown);
        case K::no_local_models: return Phrase(kNoLocalModels);
        case K::model_not_on_server: return Phrase(kNotOnServer, p.model.value_or(""));
        // The sentence was already written by `check`, so it is passed on as it is.
        case K::text: return p.text;
    }
    return p.text;
}

std::string problem_text(const Problem& p, PipelineStage stage, std::string_view provider, LocalModels* local) {
    return problem_phrase(p, stage, provider, local).str();
}

// Every stage other than listening gets the speaking sentence, so this is meant for those two
// stages.
i18n::Phrase no_romanian(PipelineStage stage, std::string_view name) {
    return i18n::Phrase(stage == S::stt ? kNoRomanianStt : kNoRomanianTts, name);
}
std::string no_romanian_text(PipelineStage stage, std::string_view name) { return no_romanian(stage, name).str(); }

std::string use_label(std::string_view provider) { return use_phrase(provider).str(); }

// Builds what the owner sees for one stage: ready with no text, or the problem and a list of
// fixes. The order of the list matters: an applicable model change comes first, then the
// alternative, then the page where the problem can be solved.
StageStatus status_of(const Availability& availability, PipelineStage stage, const StageConfig& choice,
                      AgentLanguage language, const std::optional<StageConfig>& alternative) {
    const auto found = availability.check(stage, choice, language);
    if (!found) return StageStatus{stage, true, std::nullopt, {}};
    const Problem& p = *found;
    std::vector<StageFix> fixes;
    // The alternative is offered only if it names another provider and passes the same check for
    // the same stage and language. Otherwise the button would lead from one problem to another.
    if (alternative && alternative->provider != choice.provider &&
        !availability.check(stage, *alternative, language)) {
        fixes.push_back(StageFix{use_label(alternative->provider), StageFixKind::use, *alternative});
    }
    if (p.kind == K::text && stage == S::stt && choice.provider == "deepgram") {
        // Copying the choice keeps its other settings, and only the model changes. The fix is
        // inserted in front of the alternative, because it lets the owner stay with the same
        // provider.
        StageConfig nova = choice;
        nova.model = "nova-3";
        fixes.insert(fixes.begin(), StageFix{kUseNova3.str(), StageFixKind::use, std::move(nova)});
    } else {
        // Adds the page that matches the problem. An alternative found above stays in front of it.
        switch (p.kind) {
            case K::no_key:
                fixes.push_back(StageFix{i18n::format(kAddKey, catalog::display_name_of(choice.provider)),
                                         StageFixKind::open_providers, std::nullopt});
                break;
            case K::chatgpt: {
                // The label follows the account's state, while the target is the same page in all
                // three cases.
                const Text& label = p.chatgpt == ChatGptState::not_enabled          ? kAllowPlan
                                    : p.chatgpt == ChatGptState::reconnect_required ? kReconnectFix
                                                                                     : kConnectFix;
                fixes.push_back(StageFix{label.str(), StageFixKind::open_providers, std::nullopt});
                break;
            }
            case K::local_model_missing:
                fixes.push_back(StageFix{kDownloadFix.str(), StageFixKind::open_local_models, std::nullopt});
                break;
            // All three server problems lead to the same page, although their sentences differ.
            case K::local_server_down:
            case K::no_local_models:
            case K::model_not_on_server:
                fixes.push_back(StageFix{kOpenLocalFix.str(), StageFixKind::open_local_models, std::nullopt});
                break;
            // An unknown, upcoming or unsuitable provider can't be repaired from a page, and
            // neither can a language problem outside the case above. Here the alternative, if any,
            // is the only fix.
            default: break;
        }
    }
    return StageStatus{stage, false, problem_text(p, stage, choice.provider, availability.local.get()),
                       std::move(fixes)};
}

// Builds the message for a call that couldn't start a stage: the problem, then what to do about
// it. It returns nothing when the check passes, so a caller must be ready for no explanation.
std::optional<i18n::Phrase> explain(const Availability& availability, PipelineStage stage,
                                    const StageConfig& choice, AgentLanguage language) {
    using i18n::Phrase;
    const auto found = availability.check(stage, choice, language);
    if (!found) return std::nullopt;
    const Problem& p = *found;
    // For example, a missing key gives “Thinks”: X has no saved API key. The tail chosen below
    // follows directly.
    const Phrase head(kHead, stage_phrase(stage), problem_phrase(p, stage, choice.provider, availability.local.get()));
    // Unlike `status_of`, which is handed an alternative, this asks `pick` for a provider id.
    // Suggesting the provider that just failed would be no help, so that result is dropped.
    std::optional<std::string> alternative = availability.pick(stage, language);
    if (alternative && *alternative == choice.provider) alternative.reset();

    // Stays empty for an unknown, upcoming or unsuitable provider, where there is no setting to
    // change.
    std::optional<Phrase> hint;
    switch (p.kind) {
        case K::no_key: hint = Phrase(kHintKey, catalog::display_name_of(choice.provider)); break;
        case K::chatgpt:
            hint = Phrase(p.chatgpt == ChatGptState::not_enabled          ? kHintAllow
                          : p.chatgpt == ChatGptState::reconnect_required ? kHintReconnect
                                                                           : kHintConnect);
            break;
        case K::local_model_missing: hint = Phrase(is_voice_engine(choice.provider) ? kHintVoice : kHintModel); break;
        case K::local_server_down: hint = Phrase(kHintServer); break;
        // Both cases mean that the server answers but lacks a usable model, so they share the
        // advice to download one.
        case K::no_local_models:
        case K::model_not_on_server: hint = Phrase(kHintDownloadAny); break;
        // Language problems split in two: for Deepgram's listening stage a change of model is
        // suggested, for everything else a change of provider.
        case K::text: hint = Phrase(choice.provider == "deepgram" && stage == S::stt ? kHintNova3 : kHintRomanian); break;
        default: break;
    }
    Phrase tail;
    // The order of these tests matters: the second branch relies on the first having taken the
    // case without a hint, and so can read `*hint`.
    if (alternative && !hint) {
        tail = Phrase(kTailAlt, use_phrase(*alternative), stage_phrase(stage));
    } else if (alternative) {
        tail = Phrase(kTailAltHint, use_phrase(*alternative), stage_phrase(stage), *hint);
    } else if (hint) {
        // The hint opens the sentence here, so its first letter is raised in each language: "add
        // the X key in Cloud providers" becomes " Add the X key in Cloud providers, or choose
        // another provider."
        tail = Phrase(kTailHint, hint->changed([](const std::string& h) { return upper_first(h); }));
    } else {
        tail = Phrase(kTailNone);
    }
    // Head and tail are joined language by language, so the result can still be shown in any of
    // them.
    return Phrase::each([&](i18n::UiLanguage lang) { return head.in(lang) + tail.in(lang); });
}

}  // namespace vortell::providers::defaults
