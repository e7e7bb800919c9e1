// What the cloud speech clients send and how they read answers, without a network: queries,
// bodies, language and model rules, answer cleaning and list parsing of each service.
#include <gtest/gtest.h>

#include <cmath>

#include "core/base64.h"
#include "core/i18n.h"
#include "providers/azure.h"
#include "providers/cartesia.h"
#include "providers/deepgram.h"
#include "providers/elevenlabs.h"
#include "providers/gemini_voice.h"
#include "providers/rime.h"
#include "providers/sarvam.h"
#include "run_support.h"

namespace vortell::providers {
namespace {

using i18n::ScopedLanguage;
using i18n::UiLanguage;
using Query = deepgram::Query;

// The weight defaults to 1 so that cases about wording can leave it out. Cases about weights pass
// 0, a negative number or NaN, because services differ: Deepgram keywords skip a weight of 0,
// while a Sarvam keyterm with weight 0 is kept.
SttKeyword kw(std::string text, float weight = 1.0f) { return SttKeyword{std::move(text), weight}; }

// The query is compared whole, so the position of a pair and a repeated name both count. Romanian
// and English get `numerals`, Italian does not, and a missing language turns into
// `detect_language`. The model name goes out as typed, capital and trailing space included.
TEST(DeepgramRequests, ListenQueryInOrder) {
    struct Case {
        SttOptions options;
        // In the nova-2 case “Popescu Ion” becomes two entries that share the weight 2. “ab” is
        // dropped although its weight is 3, because two characters are too few, and “x-ray” is
        // dropped for its weight of 0.
        Query expected;
    };
    const Case cases[] = {
        {{.model = "nova-3", .language = "ro-RO"},
         {{"model", "nova-3"}, {"smart_format", "true"}, {"numerals", "true"}, {"language", "ro"}}},
        {{.model = "nova-3", .language = "it"}, {{"model", "nova-3"}, {"smart_format", "true"}, {"language", "it"}}},
        {{.model = "Nova-3 "}, {{"model", "Nova-3 "}, {"smart_format", "true"}, {"detect_language", "true"}}},
        {{.model = "nova-2", .language = "EN_us", .keywords = {kw("Popescu Ion", 2), kw("ab", 3), kw("x-ray", 0)}},
         {{"model", "nova-2"}, {"smart_format", "true"}, {"numerals", "true"}, {"language", "en"},
          {"keywords", "Popescu:2"}, {"keywords", "Ion:2"}}},
    };
    // The model name labels a failure. The two lower-case nova-3 cases share it, so tell them
    // apart by the language in the printed query.
    for (const auto& c : cases) EXPECT_EQ(deepgram::listen_query(c.options), c.expected) << c.options.model;
}

TEST(DeepgramRequests, VocabularyHints) {
    // Keyterms: separators become spaces, folded duplicates go, 50 at most, 900 characters at most.
    SttOptions o{.model = "nova-3", .keywords = {kw("Str. Lalelelor, nr. 5"), kw("str. lalelelor  nr. 5"), kw(" ; ")}};
    // The comma turns into a space and the run of spaces shrinks to one, while the full stops
    // stay. The second entry then differs by letter case alone and goes as a duplicate, so the
    // first spelling wins. The third has nothing left after its separator is removed and adds no
    // pair.
    EXPECT_EQ(deepgram::vocab_params(o), (Query{{"keyterm", "Str. Lalelelor nr. 5"}}));
    o.keywords.clear();
    for (int i = 0; i < 60; ++i) o.keywords.push_back(kw("termen" + std::to_string(i)));
    // All 60 terms are distinct and short, together well under 900 characters, so it is the limit
    // on the number of terms that cuts the list here.
    EXPECT_EQ(deepgram::vocab_params(o).size(), 50u);
    // The second term has 450 characters but 451 bytes. A limit counted in bytes would reach 901
    // and lose it, so this input tells the two ways of counting apart.
    o.keywords = {kw(std::string(450, 'a')), kw("ș" + std::string(449, 'b')), kw("c")};
    const auto capped = deepgram::vocab_params(o);
    ASSERT_EQ(capped.size(), 2u);  // 900 characters exactly (ș is one character); "c" would cross
    // Keywords: weights written short and clamped; NaN and non-positive weights skipped; words of
    // letters, digits and "-" with outer dashes cut, longer than two characters, folded once.
    o = SttOptions{.model = "nova-2",
                   .keywords = {kw("Ștefan-", 12.345f), kw("stefan", 1), kw("Mureș 20a", 0.3f), kw("--x--", 1),
                                kw("nan", std::nanf("")), kw("negativ", -1)}};
    // The weight 12.345 is held at 10. “stefan” folds to the same word as “Ștefan”, so the first
    // spelling and the first weight stay. “Mureș 20a” is split and both halves carry 0.3, which
    // must not print with the digits of a float widened to double. “--x--” shrinks to one letter
    // and is dropped.
    EXPECT_EQ(deepgram::vocab_params(o), (Query{{"keywords", "Ștefan:10"}, {"keywords", "Mureș:0.3"}, {"keywords", "20a:0.3"}}));
    // The model name is trimmed and its case ignored before the kind is chosen. An empty name gets
    // the keywords form, so callers need no check of their own.
    EXPECT_EQ(deepgram::vocab_kind(" FLUX-general-en"), deepgram::VocabKind::keyterm);
    EXPECT_EQ(deepgram::vocab_kind(""), deepgram::VocabKind::keywords);
}

// The check looks at the model and the language together. The same nova-2-phonecall passes for
// English and for an unset language but is refused for Romanian, so neither value can be judged
// alone.
TEST(DeepgramRequests, ModelChecksByLanguage) {
    // The expected problems are English sentences, so the interface language is fixed for the
    // length of the test. Without it the comparison would depend on whatever language is current.
    ScopedLanguage en(UiLanguage::en);
    struct Case {
        std::string_view model;
        std::optional<std::string_view> language;
        // No value means that the pair is accepted. Otherwise this is the full message, in which
        // the model appears with the letter case it was given.
        std::optional<std::string> problem;
    };
    // Romanian refusals end with this advice, whichever reason comes first. Refusals for other
    // languages end with “Use nova-3.” instead. The leading space belongs to the suffix because it
    // is glued straight onto a finished sentence.
    const std::string ro_suffix = " For Romanian use nova-3 (or nova-2); Deepgram has no phone model for Romanian.";
    const Case cases[] = {
        {"nova-3", "ro", std::nullopt},
        {" Nova-3 ", "de", std::nullopt},
        {"nova-2-general", "ro", std::nullopt},
        {"whisper-large", "ro", std::nullopt},
        {"nova-2-phonecall", "en", std::nullopt},
        {"nova-2-phonecall", std::nullopt, std::nullopt},
        {"flux-general-multi", "de", std::nullopt},
        {"enhanced", "fr", std::nullopt},
        {"nova-2-phonecall", "ro", "The Deepgram model “nova-2-phonecall” only supports English." + ro_suffix},
        {"nova-3-medical", "de", "The Deepgram model “nova-3-medical” only supports English. Use nova-3."},
        {"nova", "pt", "The Deepgram model “nova” only supports English. Use nova-3."},
        {"Enhanced-General", "ro", "The Deepgram model “Enhanced-General” doesn't support “ro”." + ro_suffix},
        {"flux-general-multi", "ro", "The Deepgram model “flux-general-multi” doesn't support “ro”." + ro_suffix},
        {"flux-general-en", "it", "The Deepgram model “flux-general-en” only supports English. Use nova-3."},
    };
    for (const auto& c : cases) {
        const auto got = deepgram::model_problem(c.model, c.language);
        // The problem is rendered to text before the comparison, and a missing one stays missing.
        // One check therefore covers both an unexpected refusal and a wrong wording.
        EXPECT_EQ(got ? std::optional(got->str()) : std::nullopt, c.problem) << c.model;
    }
    EXPECT_TRUE(deepgram::is_flux(" FLUX-general-multi"));
    EXPECT_FALSE(deepgram::is_flux("nova-3"));
    // This entry point takes the agent's language setting instead of a code. The automatic setting
    // has to behave like the missing language in the table above, so the English phone model
    // raises no problem there.
    EXPECT_TRUE(deepgram_model_problem("nova-2-phonecall", models::AgentLanguage::ro_ro));
    EXPECT_FALSE(deepgram_model_problem("nova-2-phonecall", models::AgentLanguage::auto_));
}

// The text is trimmed and returned with the detected language. An answer of another shape is not a
// failure: it reads as an empty transcript with no language.
TEST(DeepgramRequests, TranscriptOfAnAnswer) {
    auto answer = json::Value::parse(
        R"({"results":{"channels":[{"detected_language":"ro","alternatives":[{"transcript":"  Bună ziua  "}]}]}})");
    EXPECT_EQ(deepgram::transcript_of(answer), (std::pair<std::string, std::optional<std::string>>{"Bună ziua", "ro"}));
    EXPECT_EQ(deepgram::transcript_of(json::Value::parse(R"({"results":{"channels":[]}})")).first, "");
    // A transcript that is a number is treated like one that is absent. Reading it as a string
    // without checking its type would be an error, not an empty text.
    EXPECT_EQ(deepgram::transcript_of(json::Value::parse(R"({"results":{"channels":[{"alternatives":[{"transcript":5}]}]}})")),
              (std::pair<std::string, std::optional<std::string>>{"", std::nullopt}));
}

// Speed and language are written only where they matter. A speed of 1.0005 counts as normal and
// leaves out `voice_settings`, 1.6 is held at 1.2 and 0.5 is raised to 0.7. The
// eleven_multilingual_v2 body has no `language_code` even though a language was given.
TEST(ElevenLabsRequests, BodyBySpeedLanguageAndModel) {
    struct Case {
        std::string model;
        std::optional<std::string> language;
        float speed;
        // The dumped text is compared exactly, so keys stand in alphabetical order and numbers
        // must come out short. 1.15f widened to double is about 1.14999998, which would fail
        // against 1.15 unless the body rounds it.
        std::string body;
    };
    const Case cases[] = {
        {"eleven_flash_v2_5", "ro-RO", 1.0005f, R"({"language_code":"ro","model_id":"eleven_flash_v2_5","text":"Salut"})"},
        {"eleven_multilingual_v2", "ro-RO", 1.15f,
         R"({"model_id":"eleven_multilingual_v2","text":"Salut","voice_settings":{"speed":1.15}})"},
        {"eleven_v3", std::nullopt, 1.6f, R"({"model_id":"eleven_v3","text":"Salut","voice_settings":{"speed":1.2}})"},
        {"eleven_v3", "PT_br", 0.5f, R"({"language_code":"pt","model_id":"eleven_v3","text":"Salut","voice_settings":{"speed":0.7}})"},
    };
    for (const auto& c : cases) {
        // The voice is set but appears in none of the expected bodies, so a change that starts
        // writing it there will fail these comparisons.
        TtsOptions o{.model = c.model, .voice = "v", .language = c.language};
        EXPECT_EQ(elevenlabs::body("Salut", o, c.speed).dump(), c.body) << c.model;
    }
}

// The model decides where the hints go. A transcription model gets language and vocabulary as
// fields of `transcription_config`, while a general model gets them as sentences in
// `system_instruction`, together with the prompt.
TEST(GeminiVoiceRequests, RecognitionBodies) {
    AudioPcm16 audio{{1, 2}, 8000};
    // A blank model is the transcription model, with an empty transcription config.
    auto plain = gemini_voice::stt_body(audio, SttOptions{.model = "  "});
    EXPECT_EQ(plain["model"], "gemini-3.5-transcribe");
    EXPECT_EQ(plain["generation_config"].dump(), R"({"transcription_config":{}})");
    EXPECT_EQ(plain["input"][0]["mime_type"], "audio/wav");
    // Decoding the inline data and comparing it with `wav_bytes` checks both the header and the
    // samples. The sample rate is given once more here because it is part of that header.
    EXPECT_EQ(*base64::decode(plain["input"][0]["data"].get<std::string>()), http::wav_bytes(audio.samples, 8000));
    // “  acme ” folds to the same term as “Acme”, so two of the three keywords remain, spelled as
    // they first appeared and in the order given.
    auto de = gemini_voice::stt_body(audio, SttOptions{.model = "gemini-3.5-transcribe", .language = "de",
                                                       .keywords = {kw("Acme"), kw("  acme "), kw("Ștefan")}});
    EXPECT_EQ(de["generation_config"].dump(),
              R"({"transcription_config":{"custom_vocabulary":["Acme","Ștefan"],"language_codes":["de"]}})");

    SttOptions llm{.model = "gemini-3.5-flash-lite", .language = "en-GB", .prompt = "  salon  ",
                   .keywords = {kw("Acme"), kw(" acme "), kw("Ștefan")}};
    auto body = gemini_voice::stt_body(audio, llm);
    // The general model has the text request at index 0, where the transcription model had its
    // audio. Code that reads parts by position must know which kind of body it holds.
    EXPECT_EQ(body["input"][0].dump(), R"({"text":"Transcribe the recording.","type":"text"})");
    EXPECT_EQ(body["generation_config"].dump(), R"({"temperature":0,"thinking_level":"low"})");
    // The region is dropped from en-GB and the language is spelled out as “English”. The prompt
    // loses its outer spaces, and the folded vocabulary is joined with commas. Words come before
    // context, and both sentences are appended at the very end.
    EXPECT_EQ(body["system_instruction"],
              "You are a transcription system for phone calls. Write EXACTLY the words spoken in the recording, with "
              "punctuation, without translating, correcting, completing or commenting on them. The speech is in "
              "English. If there is no speech (silence, noise, music), reply with empty text. Reply only with the "
              "transcript, without quotes and without prefixes. Words that may come up (write them exactly like this "
              "if you hear them): Acme, Ștefan. Context: salon");
    llm.language = "de";
    llm.keywords.clear();
    llm.prompt.reset();
    // German selects the Romanian wording of the instruction, and the instruction then asks for
    // the language being spoken. The keywords and the prompt are cleared first so that the
    // remaining text is the fixed part.
    EXPECT_TRUE(gemini_voice::llm_instruction(llm).starts_with("Ești un sistem de transcriere"));
    EXPECT_NE(gemini_voice::llm_instruction(llm).find(" Transcrie în limba în care se vorbește. "), std::string::npos);

    // The cap here is 100 terms, twice the 50 that Deepgram and Sarvam take, so the limits of the
    // services must not be merged into one.
    SttOptions many;
    for (int i = 0; i < 150; ++i) many.keywords.push_back(kw("k" + std::to_string(i)));
    EXPECT_EQ(gemini_voice::vocabulary(many).size(), 100u);
    // A bare “ro” or “en” gains a region, and a tag with a hyphen is just trimmed. “PT_BR” has no
    // hyphen, so it is lowered as a whole and keeps its underscore. The first element names
    // `std::pair` because the list's type cannot be deduced from bare braces.
    for (auto [in, out] : {std::pair{"RO", "ro-RO"}, {"en", "en-US"}, {" pt-BR ", "pt-BR"}, {"PT_BR", "pt_br"}, {"DE", "de"}, {"", ""}})
        EXPECT_EQ(gemini_voice::bcp47(in), out) << in;
}

// Labels are removed repeatedly, so “transcript: text: Salut” loses both. A description of silence
// or noise becomes an empty transcript when it is the whole answer. “Bună ziua [zgomot]” stays
// untouched because real words stand beside the bracket.
TEST(GeminiVoiceRequests, AnswersAreCleanedIntoTranscripts) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Transcript: \"Bună ziua\"", "Bună ziua"},
        {"transcript: text: Salut", "Salut"},
        {"«Bună»", "Bună"},
        {"\u201EAlo\u201D", "Alo"},
        {"(liniște)", ""},
        {"[music]", ""},
        {"Liniște.", ""},
        {"Nu se aude nimic", ""},
        {"...", ""},
        {"\"", ""},
        {"Bună ziua [zgomot]", "Bună ziua [zgomot]"},
        {"  Programare mâine, vă rog.  ", "Programare mâine, vă rog."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(gemini_voice::clean_transcript(in), out) << in;

    auto text = [](const char* j) { return gemini_voice::response_text(json::Value::parse(j)); };
    // Once `steps` is present it decides the answer, even when it yields nothing: the thought step
    // is skipped and `output_text` is not used as a substitute.
    EXPECT_EQ(text(R"({"steps":[{"type":"thought","content":[{"text":"x"}]}],"output_text":"y"})"), "");
    // A part without a type counts as text, while an image part is skipped even though it has a
    // text field. The accepted parts are joined with nothing between them, giving “ab”.
    EXPECT_EQ(text(R"({"steps":[{"content":[{"type":"text","text":"a"},{"type":"image","text":"z"},{"text":"b"}]}]})"), "ab");
    EXPECT_EQ(text(R"({"outputs":[{"type":"text","text":"a"},{"text":"b"},{"type":"audio","text":"c"}]})"), "ab");
    EXPECT_EQ(text(R"({"output_text":"o"})"), "o");
}

// The cause is recognised from the wording of the message, not from the error code: a network
// error that mentions RESOURCE_EXHAUSTED becomes a provider error with advice. The original text
// stays at the end so that details aren't lost. An error that matches neither pattern keeps its
// message.
TEST(GeminiVoiceRequests, ExplainedErrors) {
    ScopedLanguage en(UiLanguage::en);
    auto limit = gemini_voice::explain(AppError::make(ErrorCode::network, "RESOURCE_EXHAUSTED now"), i18n::Phrase::verbatim("Listens"), "m");
    EXPECT_EQ(limit.code, ErrorCode::provider);
    EXPECT_TRUE(limit.message.starts_with("Gemini (Listens) hit the key's request limit."));
    EXPECT_TRUE(limit.message.ends_with(" RESOURCE_EXHAUSTED now"));
    auto access = gemini_voice::explain(AppError::make(ErrorCode::provider, "Gemini can't find (404)."), i18n::Phrase::verbatim("Listens"), "gx");
    EXPECT_EQ(access.code, ErrorCode::provider);
    EXPECT_TRUE(access.message.starts_with("The Gemini key has no access to the model “gx” (Listens)."));
    auto other = gemini_voice::explain(AppError::make(ErrorCode::timeout, "slow"), i18n::Phrase::verbatim("Listens"), "m");
    EXPECT_EQ(other.message, "slow");
}

TEST(GeminiVoiceRequests, SynthesisBodiesAndEvents) {
    struct Case {
        std::optional<std::string> language;
        float speed;
        // No value means that the request must carry no annotation at all. The style has a
        // language part and a pace part, and either may be missing: German at speed 1.0 has
        // neither, and 1.05 is too close to normal to be mentioned.
        std::optional<std::string> style;
    };
    const Case cases[] = {
        {"ro-RO", 1.0f, "warm, conversational, native Romanian speaker"},
        {"en", 1.2f, "warm, conversational, speaking at a brisk pace"},
        {"de", 1.0f, std::nullopt},
        {std::nullopt, 0.9f, "speaking slowly"},
        {std::nullopt, 1.3f, "speaking rapidly"},
        {std::nullopt, 1.05f, std::nullopt},
    };
    for (const auto& c : cases) {
        // A requested 48000 Hz comes back as 24000, while 8000 further down is kept. The returned
        // rate describes the audio that will arrive, so callers must use it in place of the one
        // they asked for.
        auto [body, rate] = gemini_voice::tts_body("Salut", TtsOptions{.language = c.language, .sample_rate = 48000}, c.speed);
        EXPECT_EQ(rate, 24000u);
        const auto& part = body["input"][0]["content"][0];
        if (c.style) EXPECT_EQ(part["annotations"][0]["style"], *c.style);
        else EXPECT_FALSE(part.contains("annotations"));
    }
    // A blank model and a blank voice are replaced by defaults. With no language and a normal
    // speed the text part has no `annotations` key, which the exact comparison of the whole body
    // confirms.
    auto [body, rate] = gemini_voice::tts_body("Salut", TtsOptions{.model = " ", .voice = " ", .sample_rate = 8000}, 1.0f);
    EXPECT_EQ(rate, 8000u);
    EXPECT_EQ(body.dump(),
              R"({"generation_config":{"speech_config":[{"voice":"Kore"}]},"input":[{"content":[{"text":"Salut","type":"text"}],)"
              R"("type":"user_input"}],"model":"gemini-3.8-flash-lite-tts","response_format":{"mime_type":"audio/l16",)"
              R"("sample_rate":8000,"type":"audio"},"stream":true})");

    ScopedLanguage en(UiLanguage::en);
    using K = sse::AudioEvent::Kind;
    // The event type may come from the JSON or from the name of the server-sent event. The name is
    // optional here so that both routes can be tried with one helper.
    auto ev = [](std::string data, std::optional<std::string> name = std::nullopt) {
        return gemini_voice::tts_event(sse::SseEvent{std::move(name), std::move(data)});
    };
    auto delta = [](const std::string& bytes) {
        return R"({"event_type":"step.delta","delta":{"type":"audio","data":")" + base64::encode(bytes) + "\"}}";
    };
    const std::string wav = http::wav_bytes({1, 2, 3}, 24000);
    // The header takes 44 bytes, so three 16-bit samples leave 6 bytes of sound. Passing the
    // header on would put a click into the played audio.
    EXPECT_EQ(ev(delta(wav)).bytes, wav.substr(44));  // a whole WAV header is dropped
    EXPECT_EQ(ev(delta("RIFF")).bytes, "RIFF");        // shorter than a header: audio
    EXPECT_EQ(ev(R"({"event_type":"step.delta","delta":{"type":"text","data":"x"}})").kind, K::skip);
    // The end marker is not JSON, so it has to be recognised before parsing. Otherwise it would be
    // skipped like the unreadable line below and the end would go unnoticed.
    EXPECT_EQ(ev("[DONE]").kind, K::end_after_batch);
    EXPECT_EQ(ev("not json").kind, K::skip);
    // “QQ” lacks the padding that makes it valid base64, so it decodes to an error. This data has
    // no `event_type`, and it is the event name that marks it as a delta.
    auto bad = ev(R"({"delta":{"type":"audio","data":"QQ"}})", "step.delta");
    EXPECT_EQ(bad.kind, K::error);
    EXPECT_EQ(bad.error.message, "Gemini sent invalid audio (base64).");
    // An `error` object wins over the `delta` next to it. The service's code is appended in
    // brackets, which is what lets `explain` recognise a request limit afterwards.
    auto err = ev(R"({"event_type":"error","delta":{},"error":{"code":"RATE_LIMIT_EXCEEDED","message":"slow down"}})");
    EXPECT_EQ(err.kind, K::error);
    EXPECT_EQ(err.error.message, "Gemini stopped the synthesis: slow down [RATE_LIMIT_EXCEEDED]");
    // The code may be a number or a string, and both end up as text in the brackets. An error with
    // no message reads “unknown error”.
    EXPECT_EQ(ev(R"({"error":{"code":429,"message":"m"}})").error.message, "Gemini stopped the synthesis: m [429]");
    EXPECT_EQ(ev(R"({"error":{"code":"quota_x"}})").error.message, "Gemini stopped the synthesis (429): unknown error [quota_x]");
    // The request-limit advice comes from `explain`, whatever the letter case.
    EXPECT_TRUE(gemini_voice::explain(err.error, i18n::Phrase::verbatim("Speaks"), "m").message.starts_with("Gemini (Speaks) hit the key's request limit."));
    const auto voices = gemini_voice::prebuilt_voices();
    ASSERT_EQ(voices.size(), 30u);
    EXPECT_EQ(voices[0].name, "Zephyr — bright (multilingual)");
}

// A blank model is replaced by the default and a padded one is trimmed, but the voice id “ v ”
// goes out exactly as given. A language such as “zz” is left out instead of being sent. Speeds are
// held between 0.6 and 1.5, and 1.0005 counts as normal.
TEST(CartesiaRequests, BodiesErrorsAndVoices) {
    struct Case {
        std::string model;
        std::optional<std::string> language;
        float speed;
        std::string expect;
    };
    const Case cases[] = {
        {"", "ro-RO", 1.0005f,
         R"({"language":"ro","model_id":"sonic-3.6","output_format":{"container":"raw","encoding":"pcm_s16le","sample_rate":16000},"transcript":"Salut","voice":{"id":" v "}})"},
        {" sonic-3 ", "zz", 1.3f,
         R"({"generation_config":{"speed":1.3},"model_id":"sonic-3","output_format":{"container":"raw","encoding":"pcm_s16le","sample_rate":16000},"transcript":"Salut","voice":{"id":" v "}})"},
        {"sonic-3", "PT_br", 3.0f,
         R"({"generation_config":{"speed":1.5},"language":"pt","model_id":"sonic-3","output_format":{"container":"raw","encoding":"pcm_s16le","sample_rate":16000},"transcript":"Salut","voice":{"id":" v "}})"},
        {"sonic-3", std::nullopt, 0.2f,
         R"({"generation_config":{"speed":0.6},"model_id":"sonic-3","output_format":{"container":"raw","encoding":"pcm_s16le","sample_rate":16000},"transcript":"Salut","voice":{"id":" v "}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cartesia::body("Salut", TtsOptions{.model = c.model, .language = c.language}, " v ", 16000, c.speed).dump(),
                  c.expect);
    // NaN fails every ordered comparison, so clamping alone would let it through, and JSON has no
    // way to write it. The speed setting is therefore omitted.
    EXPECT_FALSE(cartesia::body("x", {}, "v", 16000, std::nanf("")).contains("generation_config"));

    ScopedLanguage en(UiLanguage::en);
    // The text is taken from `message`, then from `title`, then from a fixed phrase. A message
    // that is not a string counts as missing, and the error code is added in parentheses when
    // there is one.
    auto e = [](const char* j) { return cartesia::stream_error(json::Value::parse(j)); };
    EXPECT_EQ(e(R"({"type":"error","message":"M","error_code":"C"})").message, "Cartesia stopped the synthesis: M (C)");
    EXPECT_EQ(e(R"({"type":"error","title":"T"})").message, "Cartesia stopped the synthesis: T");
    EXPECT_EQ(e(R"({"type":"error","message":5})").message, "Cartesia stopped the synthesis: unknown error");
    // The status inside the event picks the error code, so 429 becomes a rate limit. A status of
    // 200 in an error event must not read as success and gives the general provider error.
    EXPECT_EQ(e(R"({"type":"error","message":"slow","status_code":429})").code, ErrorCode::rate_limited);
    EXPECT_EQ(e(R"({"type":"error","message":"x","status_code":200})").code, ErrorCode::provider);

    // The id is all a voice needs, and it doubles as the name when none is given. An entry without
    // an id gives no voice, as the last check shows.
    auto v = cartesia::parse_voice(json::Value::parse(R"({"id":"a1"})"));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (VoiceOption{"a1", "a1", std::nullopt, std::nullopt, std::nullopt}));
    v = cartesia::parse_voice(json::Value::parse(
        R"({"id":"a2","name":"Ana","gender":"feminine","accents":[{"locale":"ro-RO"}],"preview_file_url":"https://p"})"));
    // The values are id, name, language, gender and preview address, in that order. The language
    // comes from the entry in `accents`, and “feminine” is translated to “female”.
    EXPECT_EQ(*v, (VoiceOption{"a2", "Ana", "ro-RO", "female", "https://p"}));
    EXPECT_FALSE(cartesia::parse_voice(json::Value::parse(R"({"id":"a3","gender":"Male"})"))->gender);
    EXPECT_FALSE(cartesia::parse_voice(json::Value::parse(R"({"name":"x"})")));
}

TEST(AzureRequests, RegionsSsmlAndVoices) {
    ScopedLanguage en(UiLanguage::en);
    // Spaces and capitals are forgiven, and an empty region means westeurope. A name of 40 letters
    // is still accepted, and the 41st makes it invalid.
    EXPECT_EQ(*azure::clean_region("  WestEurope "), "westeurope");
    EXPECT_EQ(*azure::clean_region(""), "westeurope");
    EXPECT_EQ(*azure::clean_region(std::string(40, 'a')), std::string(40, 'a'));
    // Each of these breaks a different rule: a hyphen, one character too many, a dot and slash,
    // and a letter outside ASCII. The ASSERT matters because the next line reads the error, which
    // exists only when the call failed.
    for (std::string bad : {std::string("west-europe"), std::string(41, 'a'), std::string("evil.com/x"), std::string("ș")}) {
        auto r = azure::clean_region(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
    }
    // The message quotes the region after trimming and lowering, so “West-Europe” is reported as
    // “west-europe”.
    EXPECT_EQ(azure::clean_region("West-Europe").error().message,
              "The Azure region “west-europe” isn't valid. Use the identifier from the portal, e.g. westeurope.");

    // The locale in the voice name beats the language argument: an en-US voice stays en-US though
    // ro-RO was asked for. “Custom” has no locale, so the argument is used, and with neither the
    // result is ro-RO. The text is escaped because a raw & or < would break the XML.
    EXPECT_EQ(azure::ssml("A & <b>", "en-US-JennyNeural", "ro-RO", 1.0005f),
              "<speak version='1.0' xml:lang='en-US'><voice xml:lang='en-US' name='en-US-JennyNeural'>A &amp; &lt;b&gt;</voice></speak>");
    EXPECT_EQ(azure::ssml("x", "Custom", "it-IT", 1.234f),
              "<speak version='1.0' xml:lang='it-IT'><voice xml:lang='it-IT' name='Custom'><prosody rate='1.23'>x</prosody></voice></speak>");
    EXPECT_NE(azure::ssml("x", "v", std::nullopt, 3.0f).find("xml:lang='ro-RO'"), std::string::npos);
    // The rate is held between 0.5 and 2 and written with at most two decimals and no trailing
    // zeros, so 3.0 gives “2” and the earlier 1.234 gives “1.23”.
    EXPECT_NE(azure::ssml("x", "v", std::nullopt, 3.0f).find("rate='2'"), std::string::npos);
    EXPECT_NE(azure::ssml("x", "v", std::nullopt, 0.3f).find("rate='0.5'"), std::string::npos);
    EXPECT_EQ(azure::xml_escape("\"'"), "&quot;&apos;");

    const auto list = json::Value::parse(R"([
        {"ShortName":"en-US-AvaMultilingualNeural","Locale":"en-US","SecondaryLocaleList":["ro-RO"],"LocalName":"Ava","Gender":"Female"},
        {"ShortName":"ro-RO-AlinaNeural","Locale":"ro-RO","LocalName":"Alina","Gender":"Female"},
        {"ShortName":"ro-RO-Radu:MAI-Voice-2","Locale":"ro-RO","DisplayName":"Radu","Status":"Preview","Gender":"Male"},
        {"ShortName":"de-DE-KatjaNeural","Locale":"de-DE"},
        {"Locale":"ro-RO"}])");
    // A voice qualifies by its own locale or by a secondary one, so Ava is kept and Katja is not.
    // The entry without `ShortName` is dropped because it has no id. Native Romanian voices are
    // moved ahead of Ava, although she opens the input list.
    const auto voices = azure::romanian_voices(list);
    ASSERT_EQ(voices.size(), 3u);
    EXPECT_EQ(voices[0], (VoiceOption{"ro-RO-AlinaNeural", "Alina", "ro-RO", "female", std::nullopt}));
    EXPECT_EQ(voices[1].name, "Radu (MAI HD) · previzualizare");
    EXPECT_EQ(voices[2], (VoiceOption{"en-US-AvaMultilingualNeural", "Ava", "en-US", "female", std::nullopt}));
    // The family is the lowered part of the id after the colon. A blank filter means no filter,
    // and the built-in ids without a colon, such as ro-RO-AlinaNeural, belong to “neural”.
    EXPECT_EQ(azure::filter_family(voices, "mai-voice-2").size(), 1u);
    EXPECT_EQ(azure::filter_family(voices, "  ").size(), 3u);
    const auto neural = azure::filter_family(azure::static_voices(), "neural");
    ASSERT_EQ(neural.size(), 2u);
    EXPECT_EQ(neural[0].id, "ro-RO-AlinaNeural");
    EXPECT_EQ(azure::family_of("ro-RO-Andrei:mai-voice-2-FLASH"), "mai-voice-2-flash");
}

TEST(RimeRequests, RequestsBodiesAndVoices) {
    ScopedLanguage en(UiLanguage::en);
    testing::ProviderEnvForTests rt;
    // The three addresses serve different model families, and one of them already ends in a slash
    // while the others don't. The speed of 1.25 belongs to the object and shows up in the bodies
    // built by `request`.
    rime::Rime rime({"http://c/coda/", "http://m", "http://u"}, "rk", *rt.client, 1.25f);
    // 1000 characters (two bytes each) pass, 1001 do not.
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "ă";
    EXPECT_TRUE(rime.request(text, TtsOptions{.voice = "astra"}));
    auto too_long = rime.request(text + "ă", TtsOptions{.voice = "astra"});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "Rime accepts at most 1000 characters per request.");
    EXPECT_EQ(rime.request("x", TtsOptions{.voice = "  "}).error().message, "Choose a Rime voice for the agent's “Speaks” stage.");
    // The model is trimmed before it is matched, but the speaker keeps its leading space. The rate
    // 44100 is replaced by 16000, Italian becomes the three-letter “ita”, and the factor 0.8 is 1
    // divided by the speed 1.25.
    auto coda = rime.request("x", TtsOptions{.model = " coda ", .voice = " astra", .language = "it-IT", .sample_rate = 44100});
    ASSERT_TRUE(coda);
    EXPECT_EQ(coda->url, "http://c/coda/");
    EXPECT_EQ(coda->body, R"({"lang":"ita","modelId":"coda","samplingRate":16000,"speaker":" astra","text":"x","timeScaleFactor":0.8})");
    auto mist = rime.request("x", TtsOptions{.model = "mistv3", .voice = "astra", .language = "it-IT", .sample_rate = 24000});
    // The missing slash is added here, while the coda address above did not get a second one. The
    // same Italian setting puts no `lang` into the mistv3 body.
    EXPECT_EQ(mist->url, "http://m/");
    EXPECT_EQ(json::Value::parse(mist->body).contains("lang"), false);
    // The factor stretches time, so it is the inverse of the speed: 0.5 gives 2.0 and 1.25 gives
    // 0.8. A speed of 3 would give about 0.33 and is held at 0.4.
    for (auto [speed, factor] : {std::pair{0.5f, 2.0}, {3.0f, 0.4}, {1.25f, 0.8}}) {
        auto b = rime::body("x", {}, "coda", "v", 16000, speed);
        EXPECT_EQ(b["timeScaleFactor"].get<double>(), factor) << speed;
    }
    EXPECT_FALSE(rime::body("x", {}, "coda", "v", 16000, 1.0f).contains("timeScaleFactor"));
    // No code is returned for Romanian with coda, so the caller has to leave the field out instead
    // of sending a language the model lacks.
    EXPECT_FALSE(rime::lang_for("coda", "ro-RO"));

    const auto catalogue = json::Value::parse(R"([
        {"speaker":"luna","modelId":"coda","lang":"eng","gender":"Female"},
        {"speaker":"astra","modelId":"coda","lang":"jpn","flagship":true},
        {"speaker":"luna","modelId":"coda","lang":"spa"},
        {"speaker":"orion","modelId":"mistv3","flagship":true},
        {"speaker":"bo","modelId":"coda","flagship":true,"lang":"xyz","gender":"other"}])");
    // Entries of other models are dropped, which removes orion. The two luna entries merge and the
    // first one supplies the language, so she is English, not Spanish. Known codes are shortened
    // (“jpn” to “ja”), “xyz” stays as it is, and the gender “other” is left empty.
    const auto voices = rime::parse_voices(catalogue, "coda");
    ASSERT_EQ(voices.size(), 3u);
    EXPECT_EQ(voices[0], (VoiceOption{"astra", "Astra", "ja", std::nullopt, std::nullopt}));
    EXPECT_EQ(voices[1], (VoiceOption{"bo", "Bo", "xyz", std::nullopt, std::nullopt}));
    EXPECT_EQ(voices[2], (VoiceOption{"luna", "Luna", "en", "female", std::nullopt}));
}

TEST(SarvamRequests, LanguagesKeytermsBodiesAndVoices) {
    ScopedLanguage en(UiLanguage::en);
    // A bare code gains the Indian region and another region is replaced by it, so “EN_us” gives
    // en-IN. Odia is sent as “od”, not as the usual “or”.
    for (auto [in, out] : {std::pair{"hi-IN", "hi-IN"}, {"or", "od-IN"}, {"mai", "mai-IN"}, {"EN_us", "en-IN"}})
        EXPECT_EQ(*sarvam::stt_language(std::string(in)), out) << in;
    EXPECT_EQ(*sarvam::stt_language(std::nullopt), "unknown");
    // Recognition refuses a language it cannot handle, because a transcript in the wrong language
    // would be useless. Synthesis, checked below with fr-FR, falls back to en-IN and reports no
    // error.
    auto ro = sarvam::stt_language("ro-RO");
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().code, ErrorCode::provider);
    EXPECT_TRUE(ro.error().message.starts_with("Sarvam AI doesn't transcribe “ro-RO”"));
    for (auto [in, out] : {std::pair{"ta-IN", "ta-IN"}, {"fr-FR", "en-IN"}, {"or", "od-IN"}})
        EXPECT_EQ(sarvam::tts_language(std::string(in)), out);

    SttOptions o{.model = "saaras:v4", .keywords = {kw("Ștefan  cel Mare", 0), kw("stefan cel mare"), kw(std::string(65, 'x'))}};
    // The result is a JSON array already written as text. Double spaces shrink to one, the second
    // entry folds onto the first in case and diacritics, and the term of 65 characters is left
    // out.
    EXPECT_EQ(sarvam::keyterms(o), R"(["Ștefan cel Mare"])");
    o.model = "saaras:v3";
    EXPECT_FALSE(sarvam::keyterms(o));
    o.model = " ";
    // A blank model behaves like saaras:v3 and gets no keyterms at all. That is no value, which
    // differs from an empty array.
    EXPECT_FALSE(sarvam::keyterms(o));
    o.model = "saaras:v4";
    o.keywords.clear();
    for (int i = 0; i < 60; ++i) o.keywords.push_back(kw("t" + std::to_string(i)));
    EXPECT_EQ(json::Value::parse(*sarvam::keyterms(o)).size(), 50u);

    // A blank voice adds no speaker field, a normal speed adds no `pace`, and the missing language
    // and model are filled with defaults.
    EXPECT_EQ(sarvam::tts_body("a", TtsOptions{.voice = "   "}, 16000, 1.0f).dump(),
              R"({"language_code":"en-IN","model":"bulbul:v3","output_audio_codec":"linear16","speech_sample_rate":16000,"text":"a"})");
    // The pace is held between 0.5 and 2.0 and rounded to two decimals. The comparison is exact,
    // so the rounding must be done in double: 1.234f has to land on the very value of 1.23.
    for (auto [speed, pace] : {std::pair{0.3f, 0.5}, {2.5f, 2.0}, {1.234f, 1.23}})
        EXPECT_EQ(sarvam::tts_body("a", {}, 16000, speed)["pace"].get<double>(), pace);
    EXPECT_EQ(sarvam::voices("bulbul:v4-flash").size(), 3u);
    const auto all = sarvam::voices(std::nullopt);
    // The size is asserted first because the lines below index into the list. Without a model the
    // voices of the whole catalogue are returned, against three for bulbul:v4-flash.
    ASSERT_EQ(all.size(), 37u);
    EXPECT_EQ(all[0].gender, "male");
    EXPECT_FALSE(all[1].gender);
    EXPECT_EQ(sarvam::voices("bulbul:v4-flash")[1].name, "Simran en customer");
}

}  // namespace
}  // namespace vortell::providers
