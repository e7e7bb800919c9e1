/*
 * Translates an agent's instructions with the agent's own language model. translate_prompt does
 * the checks in order of cost: empty text first, then whether the main model or its fallback is
 * usable, then the building of the chain. Only after that does it pass the request from
 * translation_request to translate_with, which gathers the streamed reply into one string.
 * Languages are reduced to four table indexes, so the name and instruction tables must keep the
 * same order. Failures travel back as the error of the task's result.
 */
#include "providers/translate.h"

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/util.h"
#include "providers/defaults.h"
#include "providers/llm_stream.h"

namespace vortell::providers::translate {

using models::AgentLanguage;
using i18n::Text;

namespace {

// The four texts stand in the order Romanian, English, Italian, Spanish, as in the other message
// tables here.
constexpr Text kEmpty{"Instrucțiunile principale ale agentului sunt goale: nu am ce traduce.",
                      "The agent's main instructions are empty: there is nothing to translate.",
                      "Le istruzioni principali dell'agente sono vuote: non c'è niente da tradurre.",
                      "Las instrucciones principales del agente están vacías: no hay nada que traducir."};
constexpr Text kUnusable{"Modelul de limbaj al agentului nu poate fi folosit acum: {}",
                         "The agent's language model can't be used right now: {}",
                         "Il modello linguistico dell'agente non può essere usato ora: {}",
                         "El modelo de lenguaje del agente no se puede usar ahora: {}"};
constexpr Text kNoTranslation{"Modelul nu a întors nicio traducere.", "The model returned no translation.",
                              "Il modello non ha restituito alcuna traduzione.", "El modelo no ha devuelto ninguna traducción."};

// Gives the position of a language in both tables below: the row and column of kNames and the
// entry of kInstructions. A new language needs a case here and an entry in each table, otherwise
// it is treated as Romanian.
int index_of(AgentLanguage l) {
    switch (l) {
        case AgentLanguage::en_us: return 1;
        case AgentLanguage::it_it: return 2;
        case AgentLanguage::es_es: return 3;
        default: return 0;  // ro-RO and auto
    }
}

// Names of the four languages (columns ro, en, it, es) as each target language writes them.
constexpr std::string_view kNames[4][4] = {
    {"română", "engleză", "italiană", "spaniolă"},
    {"Romanian", "English", "Italian", "Spanish"},
    {"rumeno", "inglese", "italiano", "spagnolo"},
    {"rumano", "inglés", "italiano", "español"},
};

// Chosen by target language. The first {} takes the source name and the second the target name, so
// a reworded text must keep that order. These strings pass through fmt, where a doubled brace
// stands for one: {{{{…}}}} reaches the model as {{…}}. A single stray brace would be read as a
// placeholder, and since the format is a run-time one, the compiler does not catch it.
constexpr std::string_view kInstructions[4] = {
    "Traduci din {} în {} instrucțiunile unui agent vocal care vorbește la telefon. Păstrează exact sensul, structura, "
    "rândurile, listele și tonul. Nu traduce și nu schimba nimic din ce e între acolade duble ({{{{…}}}}); păstrează numele "
    "instrumentelor, numele proprii, numerele, adresele și linkurile cum sunt. Răspunde doar cu textul tradus, fără niciun "
    "comentariu.",
    "You translate the instructions of a phone voice agent from {} into {}. Keep the meaning, structure, line breaks, lists "
    "and tone exactly. Do not translate or change anything between double curly braces ({{{{…}}}}); keep tool names, proper "
    "names, numbers, addresses and links as they are. Reply with the translated text only, without any comment.",
    "Traduci da {} in {} le istruzioni di un agente vocale che parla al telefono. Mantieni esattamente il senso, la "
    "struttura, le righe, gli elenchi e il tono. Non tradurre e non cambiare nulla di ciò che è tra doppie parentesi graffe "
    "({{{{…}}}}); mantieni i nomi degli strumenti, i nomi propri, i numeri, gli indirizzi e i link come sono. Rispondi solo "
    "con il testo tradotto, senza alcun commento.",
    "Traduces del {} al {} las instrucciones de un agente de voz que habla por teléfono. Mantén exactamente el sentido, la "
    "estructura, las líneas, las listas y el tono. No traduzcas ni cambies nada de lo que está entre llaves dobles "
    "({{{{…}}}}); mantén los nombres de las herramientas, los nombres propios, los números, las direcciones y los enlaces tal "
    "como están. En español, trata a quien llama de usted. Responde solo con el texto traducido, sin ningún comentario.",
};

// Replaces auto before the availability check and the chain see it, so they work with the same
// language that the instruction text names.
AgentLanguage concrete(AgentLanguage l) { return l == AgentLanguage::auto_ ? AgentLanguage::ro_ro : l; }

}  // namespace

LlmRequest translation_request(AgentLanguage source, AgentLanguage target, std::string_view prompt) {
    const int s = index_of(source), t = index_of(target);
    LlmRequest req;
    // Both names come from the target's row. For English into Italian, s = 1 and t = 2, so
    // kNames[2][1] and kNames[2][2] give "Traduci da inglese in italiano".
    req.messages.push_back(
        ChatMessage::system(fmt::format(fmt::runtime(kInstructions[t]), kNames[t][s], kNames[t][t])));
    req.messages.push_back(ChatMessage::user(std::string(util::trim(prompt))));
    req.temperature = 0.0f;
    req.max_tokens = 8000;
    req.thorough = true;
    return req;
}

// Fails at three points: when the chain cannot open a stream, when an item is an error, and when
// the collected text is blank.
Task<std::string> translate_with(std::shared_ptr<Chain<LlmProvider>> chain, LlmRequest request) {
    auto stream = co_await providers::chat_stream(std::move(chain), std::move(request));
    if (!stream) co_return fail(std::move(stream.error()));
    std::string text;
    // Two levels are tested: an empty optional ends the loop, while a present item may itself hold
    // an error. In that case the text gathered so far is discarded, so a partial translation is
    // never returned.
    while (auto item = co_await stream->next()) {
        if (!*item) co_return fail(std::move(item->error()));
        // Only text deltas matter here; the other kinds, Done included, are passed over, and the
        // end of the stream closes the loop.
        if (auto* t = std::get_if<delta::Text>(&**item)) text += t->text;
    }
    auto trimmed = util::trim(text);
    if (trimmed.empty()) co_return fail(ErrorCode::provider, i18n::Phrase(kNoTranslation));
    co_return std::string(trimmed);
}

Task<std::string> translate_prompt(TranslateContext ctx, models::AgentInput agent, AgentLanguage target_in) {
    if (util::trim(agent.prompt).empty()) co_return fail(ErrorCode::invalid_input, i18n::Phrase(kEmpty));
    const AgentLanguage source = concrete(agent.language);
    const AgentLanguage target = concrete(target_in);

    // The snapshot with the local server's models when it answers within 1.5 s.
    const defaults::Availability availability = co_await defaults::gather(ctx.env, ctx.models_dir);
    auto problem = availability.check(PipelineStage::llm, agent.llm, source);
    // The fallback is examined only when the main model has a problem, and a usable fallback
    // clears it. If both are unusable, `problem` still holds the main model's, which is why the
    // message below names agent.llm.provider.
    if (problem && agent.fallbacks.llm && !availability.check(PipelineStage::llm, *agent.fallbacks.llm, source))
        problem.reset();
    if (problem)
        co_return fail(ErrorCode::provider,
                       i18n::Phrase(kUnusable, defaults::problem_phrase(*problem, PipelineStage::llm, agent.llm.provider,
                                                                      availability.local.get())));

    // Building can fail even after the check above passed, so its error is handled separately.
    auto chain = make_llm_chain(agent.llm, agent.fallbacks, /*fallback_local=*/false, source, ctx.registry, ctx.env);
    if (!chain) {
        AppError e = std::move(chain.error());
        const bool explainable = e.code == ErrorCode::provider || e.code == ErrorCode::invalid_input ||
                                 e.code == ErrorCode::missing_key || e.code == ErrorCode::coming_soon;
        if (agent.llm.provider != "local_openai" && explainable) {
            // For these four codes a new snapshot is taken to look for a more specific reason.
            // When explain finds none, the chain's error goes out with its own wording.
            const auto fresh = defaults::snapshot(ctx.env, ctx.models_dir);
            if (auto why = defaults::explain(fresh, PipelineStage::llm, agent.llm, source)) e.reword(std::move(*why));
        }
        co_return fail(std::move(e));
    }
    co_return co_await translate_with(std::move(*chain), translation_request(source, target, agent.prompt));
}

}  // namespace vortell::providers::translate
