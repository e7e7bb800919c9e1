/*
 * Moves a running call to another language when the model asks for it, in two phases. First the
 * request is checked and the new voice and transcription chains are built into locals, so a
 * refusal leaves the call's settings in RespArgs unchanged. Then the new language, chains,
 * goodbye, prompt and tools are written to RespArgs and the conversation, and the answer is spoken
 * through the voice now in place. The outcome carries the record for the model and the new chains
 * for the caller.
 */
#include "engine/speech/lang_switch.h"

#include "core/i18n.h"
#include "core/log.h"
#include "core/util.h"
#include "engine/context.h"
#include "engine/tools/http_tool.h"
#include "engine/common/log_impl.h"
#include "languages/call_lang.h"
#include "platform/runtime/blocking.h"

namespace vortell::engine {

namespace asio = boost::asio;
using languages::CallLang;
using models::PipelineStage;

namespace {

// Each text lists Romanian, English, Italian and Spanish in that order. The bare {} are filled in
// sequence: the code as the model wrote it, then the current language's name.
constexpr i18n::Text kUnknownCode{
    "Codul de limbă „{}” nu e cunoscut. Folosește un cod ISO 639-1 (de exemplu en). Apelul rămâne în {}.",
    "The language code \"{}\" is not known. Use an ISO 639-1 code (for example en). The call stays in {}.",
    "Il codice di lingua «{}» non è noto. Usa un codice ISO 639-1 (per esempio en). La chiamata resta in {}.",
    "El código de idioma «{}» no se conoce. Usa un código ISO 639-1 (por ejemplo en). La llamada sigue en {}.",
};
constexpr i18n::Text kAlreadyIn{
    "Apelul e deja în {}.",
    "The call is already in {}.",
    "La chiamata è già in {}.",
    "La llamada ya está en {}.",
};
// Numbered placeholders let a name appear more than once: {0} is the requested language, {1} the
// agent's list and {2} the language the call stays in.
constexpr i18n::Text kNotSpoken{
    "Nu vorbești {0}: limbile tale sunt {1}. Rămâi în {2}, spune-i clientului pe scurt, în {2}, că nu vorbești {0}, "
    "și continuă.",
    "You don't speak {0}: your languages are {1}. Stay in {2}, briefly tell the caller, in {2}, that you don't speak "
    "{0}, and go on.",
    "Non parli {0}: le tue lingue sono {1}. Resta in {2}, di' brevemente al cliente, in {2}, che non parli {0}, e "
    "continua.",
    "No hablas {0}: tus idiomas son {1}. Sigue en {2}, dile brevemente al cliente, en {2}, que no hablas {0}, y "
    "continúa.",
};
constexpr i18n::Text kNotRecognised{
    "Nu pot trece pe {0}: transcrierea configurată nu recunoaște această limbă. Rămâi în {1}, spune-i clientului pe "
    "scurt, în {1}, că nu poți vorbi {0}, și continuă.",
    "I can't switch to {0}: the configured transcription doesn't recognise this language. Stay in {1}, briefly tell "
    "the caller, in {1}, that you can't speak {0}, and go on.",
    "Non posso passare a {0}: la trascrizione configurata non riconosce questa lingua. Resta in {1}, di' brevemente "
    "al cliente, in {1}, che non puoi parlare {0}, e continua.",
    "No puedo cambiar a {0}: la transcripción configurada no reconoce este idioma. Sigue en {1}, dile brevemente al "
    "cliente, en {1}, que no puedes hablar {0}, y continúa.",
};
constexpr i18n::Text kNotDownloaded{
    "Nu pot trece pe {0}: vocea sau transcrierea acestei limbi nu e descărcată pe acest calculator. Rămâi în {1}, "
    "spune-i clientului pe scurt, în {1}, că nu poți vorbi {0} acum, și continuă.",
    "I can't switch to {0}: the voice or transcription for this language isn't downloaded on this computer. Stay in "
    "{1}, briefly tell the caller, in {1}, that you can't speak {0} right now, and go on.",
    "Non posso passare a {0}: la voce o la trascrizione di questa lingua non è scaricata su questo computer. Resta in "
    "{1}, di' brevemente al cliente, in {1}, che ora non puoi parlare {0}, e continua.",
    "No puedo cambiar a {0}: la voz o la transcripción de este idioma no está descargada en este ordenador. Sigue en "
    "{1}, dile brevemente al cliente, en {1}, que ahora no puedes hablar {0}, y continúa.",
};
// {1} takes kTranscriptionWord or kVoiceWord in the same language as the sentence around it.
constexpr i18n::Text kNotAvailable{
    "Nu pot trece pe {0}: {1} pentru această limbă nu e disponibilă acum. Rămâi în {2}, spune-i clientului pe scurt, "
    "în {2}, că nu poți vorbi {0} acum, și continuă.",
    "I can't switch to {0}: the {1} for this language isn't available right now. Stay in {2}, briefly tell the "
    "caller, in {2}, that you can't speak {0} right now, and go on.",
    "Non posso passare a {0}: la {1} per questa lingua non è disponibile ora. Resta in {2}, di' brevemente al "
    "cliente, in {2}, che ora non puoi parlare {0}, e continua.",
    "No puedo cambiar a {0}: la {1} para este idioma no está disponible ahora. Sigue en {2}, dile brevemente al "
    "cliente, en {2}, que ahora no puedes hablar {0}, y continúa.",
};
// These words must fit the grammar of kNotAvailable: the Romanian ones carry their own article,
// while the Italian and Spanish ones follow a "la" in the sentence, so a replacement has to be a
// feminine noun there.
constexpr i18n::Text kTranscriptionWord{"transcrierea", "transcription", "trascrizione", "transcripción"};
constexpr i18n::Text kVoiceWord{"vocea", "voice", "voce", "voz"};
constexpr i18n::Text kDone{
    "Gata: apelul continuă în {0}; vocea și transcrierea au fost schimbate. Vorbește de acum în {0}.",
    "Done: the call continues in {0}; the voice and the transcription have been changed. From now on speak {0}.",
    "Fatto: la chiamata continua in {0}; la voce e la trascrizione sono state cambiate. Da ora parla in {0}.",
    "Hecho: la llamada sigue en {0}; la voz y la transcripción se han cambiado. A partir de ahora habla en {0}.",
};
constexpr i18n::Text kAlreadySpoken{
    "Replica ta a fost deja rostită clientului: „{0}”. Nu o repeta.",
    "Your reply has already been spoken to the caller: \"{0}\". Do not repeat it.",
    "La tua risposta è già stata detta al chiamante: «{0}». Non ripeterla.",
    "Tu respuesta ya se le ha dicho a quien llama: «{0}». No la repitas.",
};

// Decides whether the running transcription can stay. Only these four fields count: two configs
// that differ in anything else are still the same stage, and no new chain is built.
bool same_stage(const models::StageConfig& a, const models::StageConfig& b) {
    return a.provider == b.provider && a.model == b.model && a.kind == b.kind && a.voice == b.voice;
}

// Fills just the slot of the given stage; the other slots stay at their defaults, so a chain never
// receives the fallback of another stage.
models::StageFallbacks fallbacks_of(PipelineStage stage, const std::optional<models::StageConfig>& fallback) {
    models::StageFallbacks f;
    if (stage == PipelineStage::stt) f.stt = fallback;
    if (stage == PipelineStage::tts) f.tts = fallback;
    return f;
}

// Builds a chain on the blocking pool (inline when the engine has none).
template <class Make>
asio::awaitable<decltype(std::declval<Make&>()())> build_off_task(const RespArgs& args, Make make) {
    using R = decltype(make());
    // Without a pool, make() runs right here and holds up the calling coroutine until the chain is
    // built. With one, a failure of the pool task itself is turned into the same result type as a
    // failed build, so callers check a single error.
    if (!args.ctx->blocking) co_return make();
    auto done = co_await runtime::spawn_blocking(*args.ctx->blocking, std::move(make));
    if (!done) co_return R(fail(AppError::make(ErrorCode::internal, done.error().message)));
    co_return std::move(*done);
}

}  // namespace

asio::awaitable<Result<SwitchOutcome>> change_language(RespArgs& args, const providers::ToolCall& call,
                                                       std::optional<Speaker>& speaker,
                                                       std::vector<providers::ChatMessage>& conversation,
                                                       const std::string& cycle_text) {
    SwitchOutcome out;
    out.record = ToolRecord{call.id, call.name, call.arguments, {}, {}, false};
    // The old voice must finish before anything else, or the new one could overlap it. The
    // optional is emptied before the error check, so the caller finds it empty on either path.
    if (speaker) {
        auto finished = co_await speaker->finish();
        speaker.reset();
        if (!finished) co_return fail(std::move(finished.error()));
        out.first_audio = *finished;
    }
    const std::string answer(util::trim(tools::arg_str(call.arguments, "raspuns").value_or("")));
    const std::string requested = tools::arg_str(call.arguments, "limba").value_or("");
    // A copy, because args.lang changes further down: the record is still made with the language
    // the call had when the model asked.
    const std::uint8_t lang = args.lang;
    // A call language that can't be parsed counts as Romanian, so there is always a name to put in
    // the refusals.
    const auto current = CallLang::parse(args.call_lang).value_or(CallLang::of_agent(models::AgentLanguage::ro_ro));
    // The model reads the result in the call's language; the transcript keeps it in every UI
    // language, the languages named in each.
    auto in_each = [](auto&& write) {
        return i18n::Phrase::each([&](i18n::UiLanguage ui) { return write(static_cast<std::uint8_t>(ui)); });
    };
    // Replaces the provisional record made at the start; each outcome returned to the caller
    // passes through here first.
    auto answered = [&](const i18n::Phrase& said, bool ok) {
        out.record = ToolRecord::of(call, said, lang, ok);
    };
    // A refusal is a successful Result whose record says ok = false, and it keeps the first_audio
    // of the speaker finished above. It moves `out` away, so it has to be the last step before
    // returning.
    auto refuse = [&](const i18n::Phrase& said) -> Result<SwitchOutcome> {
        answered(said, false);
        return std::move(out);
    };

    const auto target = CallLang::parse(requested);
    if (!target) {
        co_return refuse(in_each([&](std::uint8_t l) { return i18n::format_in(l, kUnknownCode, requested, current.name(l)); }));
    }
    // Checked before planning, so asking for the current language builds no chains and leaves
    // prompt and voice alone.
    if (*target == current) {
        co_return refuse(in_each([&](std::uint8_t l) { return i18n::format_in(l, kAlreadyIn, current.name(l)); }));
    }

    // args.lang_kit has to be set before this point, as it is dereferenced directly.
    const languages::LangKit& kit = *args.lang_kit;
    auto plan = kit.plan(*target);
    if (!plan) {
        const auto kind = plan.error().kind;
        const std::vector<models::AgentLanguage> langs = kit.languages();
        const i18n::Phrase said = in_each([&](std::uint8_t l) {
            switch (kind) {
                case languages::PlanRefusal::Kind::no_profile:
                    return i18n::format_in(l, kNotSpoken, target->name(l), languages::list_names(l, langs), current.name(l));
                case languages::PlanRefusal::Kind::stt_cannot_hear:
                    return i18n::format_in(l, kNotRecognised, target->name(l), current.name(l));
                // Leaves the switch for the return below it, which also gives the lambda a value
                // should a new kind be added without its own case.
                case languages::PlanRefusal::Kind::not_installed: break;
            }
            return i18n::format_in(l, kNotDownloaded, target->name(l), current.name(l));
        });
        reply_logger().info("limbi: comutarea pe {} refuzată ({})", target->code(), said.in(i18n::UiLanguage::ro));
        co_return refuse(said);
    }

    const auto core = target->core();
    // Not every target has a core language. Without one the chains get the enumerator of value 4,
    // and args.lang later keeps its old value.
    const auto chain_lang = static_cast<models::AgentLanguage>(core.value_or(4));
    std::shared_ptr<providers::Chain<providers::SttProvider>> stt;
    std::shared_ptr<providers::Chain<providers::TtsProvider>> tts;
    // The sender is captured by value because the chains keep this callback after the coroutine
    // has ended.
    auto on_switch = [tx = args.internal](const providers::Switch& sw) { tx.send(internal::Switched{sw}); };
    // `part` is the translated word for the model's sentence, `what` the Romanian one for the log.
    // A refusal for the voice also drops a transcription chain built just before, since that is
    // still only a local.
    auto refuse_part = [&](const i18n::Text& part, const AppError& error, std::string_view what) {
        reply_logger().warn("limbi: {} pentru {} nu a putut fi pregătită: {}", what, target->code(), error.message);
        const i18n::Phrase said = in_each(
            [&](std::uint8_t l) { return i18n::format_in(l, kNotAvailable, target->name(l), part.in(l), current.name(l)); });
        reply_logger().info("limbi: comutarea pe {} refuzată ({})", target->code(), said.in(i18n::UiLanguage::ro));
        return refuse(said);
    };
    // The new chains get the agent's speaking speed, as those of the call's start did.
    auto env = args.ctx->provider_env();
    env.speed = args.speech_speed;
    // Transcription is rebuilt only when it differs from the running one. If both languages use
    // the same provider, model, kind and voice, `stt` stays null and the current chain goes on.
    if (plan->stt && (!args.stt_primary || !same_stage(*args.stt_primary, *plan->stt))) {
        // Named before the co_await: g++ 12 destroys a lambda made inside one twice.
        auto make = [ctx = args.ctx, env, choice = *plan->stt, fb = plan->stt_fallback, local = plan->fallback_local,
                     chain_lang] {
            return providers::make_stt_chain(choice, fallbacks_of(PipelineStage::stt, fb), local, chain_lang,
                                             ctx->providers, env, ctx->clock);
        };
        auto built = co_await build_off_task(args, std::move(make));
        if (!built) co_return refuse_part(kTranscriptionWord, built.error(), "transcrierea");
        stt = std::move(*built);
        stt->set_on_switch(on_switch);
    }
    // Unlike transcription, the voice is rebuilt without comparing it to the current one. A call
    // without a voice chain skips this and the switch is text only.
    if (args.tts && plan->tts) {
        auto make = [ctx = args.ctx, env, choice = *plan->tts, fb = plan->tts_fallback, local = plan->fallback_local,
                     chain_lang] {
            return providers::make_tts_chain(choice, fallbacks_of(PipelineStage::tts, fb), local, chain_lang,
                                             ctx->providers, env, ctx->clock);
        };
        auto built = co_await build_off_task(args, std::move(make));
        if (!built) co_return refuse_part(kVoiceWord, built.error(), "vocea");
        tts = std::move(*built);
        tts->set_on_switch(on_switch);
    }

    // From here on the switch takes effect. Nothing above writes to args, and no refusal may come
    // after this line, or the call would be left half changed.
    args.call_lang = target->code();
    args.speech_lang = target->bcp47();
    if (core) args.lang = *core;
    if (tts) args.tts = tts;
    // The next switch compares its plan with this value, so it must follow the chain in use; when
    // no chain was built, the old primary still describes it.
    if (stt) args.stt_primary = stt->primary();
    const models::LanguageProfile* profile = kit.profile(target->code());
    if (profile) {
        // A blank goodbye in the profile leaves the previous one in place.
        if (auto g = util::trim(profile->goodbye_message); !g.empty()) args.goodbye = std::string(g);
    }
    i18n::Phrase done = in_each([&](std::uint8_t l) { return i18n::format_in(l, kDone, target->name(l)); });
    std::string line = answer;
    // The model's own answer comes first, then the profile's first message; if both are blank
    // nothing is spoken and `reply` stays empty.
    if (line.empty() && profile) line = std::string(util::trim(profile->first_message));

    // Two null checks: the holder may be absent, or its prompts not ready yet. In both cases the
    // old prompt and tools stay, although the language has changed.
    if (const tools::LangPrompts* prompts = args.lang_prompts ? args.lang_prompts->get() : nullptr) {
        auto [prompt, tools] = prompts->for_lang(*target);
        // Only a leading system message is rewritten; a conversation without one gets no new
        // message, but the tools are replaced all the same.
        if (!conversation.empty() && conversation.front().role == providers::ChatRole::system) {
            conversation.front().content = std::move(prompt);
        }
        args.tools = std::move(tools);
    }
    // A null pointer here means that no new chain was built for that stage.
    out.lang_switch = LangSwitch{target->code(), tts, stt};

    if (!line.empty()) {
        args.send(resp::Phase{CallPhase::speaking, std::nullopt});
        // The partial carries the whole cycle, not just the new line: "One moment. " and "Ciao!"
        // give "One moment. Ciao!". With no earlier text the joining space comes first, and the
        // trim below removes it.
        const std::string shown = std::string(util::trim(cycle_text)) + " " + line;
        args.send(resp::Partial{std::string(util::trim(shown))});
        if (args.tts) {
            auto spoken = co_await speak_with(args, args.tts, args.speech_lang, line);
            if (!spoken) co_return fail(std::move(spoken.error()));
            // Audio from the speaker finished at the start came earlier, so it is kept; this
            // speech counts only when there was none.
            if (!out.first_audio) out.first_audio = *spoken;
        }
        // Tells the model that the line has been delivered, quoting it, so that its next turn
        // doesn't say it again.
        done = done.then(i18n::Phrase::verbatim(" ")).then(i18n::Phrase(kAlreadySpoken, line));
        out.reply = line;
    }
    // Recorded last because the text depends on whether a line was delivered.
    answered(done, true);
    co_return std::move(out);
}

}  // namespace vortell::engine
