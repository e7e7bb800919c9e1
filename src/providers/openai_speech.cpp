// OpenAI transcription (one finished utterance uploaded as WAV) and speech (raw PCM at 24 kHz,
// streamed as it arrives).
#include <cmath>

#include <boost/asio/this_coro.hpp>

#include "providers/conversation.h"
#include "providers/openai.h"

namespace vortell::providers::openai {

namespace asio = boost::asio;

namespace {

// Offered for every model whose name doesn't start with "tts-1", and also when no model is given.
constexpr std::string_view kVoices[] = {"marin", "cedar", "alloy", "ash",  "ballad", "coral", "echo",
                                        "fable", "onyx",  "nova",  "sage", "shimmer", "verse"};
// The shorter list for "tts-1" models. "alloy", the default of `speech_body`, is in both lists and
// should stay there.
constexpr std::string_view kTts1Voices[] = {"alloy", "ash", "coral", "echo", "fable", "onyx", "nova", "sage", "shimmer"};

// Four languages have their own sentence. Another code is put into the English one: "fr" ends it
// with "(ISO code fr)."
std::string instructions_for(std::string_view code) {
    if (code == "ro") return "Vorbește natural, cald și clar, ca la telefon, în limba română.";
    if (code == "en") return "Speak naturally, warmly and clearly, as on the phone, in English.";
    if (code == "it") return "Parla in modo naturale, caldo e chiaro, come al telefono, in italiano.";
    if (code == "es") return "Habla de forma natural, cálida y clara, como al teléfono, en español de España.";
    return "Speak naturally, warmly and clearly, as on the phone, in the language of the text (ISO code " +
           std::string(code) + ").";
}

}  // namespace

// Builds the text fields of the upload; the audio is added by `transcribe`. Without a language no
// hint is sent.
std::vector<std::pair<std::string, std::string>> transcription_fields(const SttOptions& options) {
    std::vector<std::pair<std::string, std::string>> f;
    f.emplace_back("model", options.model);
    f.emplace_back("response_format", "json");
    // The field's name depends on the model prefix, but its value is the result of `iso639_1`
    // either way.
    if (options.language)
        f.emplace_back(options.model.starts_with("gpt-transcribe") ? "languages[]" : "language",
                       http::iso639_1(*options.language));
    // A blank prompt is left out, and so is any prompt for a model with "diarize" in its name.
    if (options.prompt && !is_blank(*options.prompt) && options.model.find("diarize") == std::string::npos)
        f.emplace_back("prompt", *options.prompt);
    return f;
}

// Uploads the whole utterance as one multipart form and waits for a JSON answer. A failed request
// passes its error on, and the duration comes from the audio itself, not from the reply.
Task<Transcript> OpenAiStt::transcribe(const AudioPcm16& audio, const SttOptions& options) {
    std::vector<platform::http::FormPart> parts;
    parts.push_back({"file", http::wav_bytes(audio.samples, audio.sample_rate), "replica.wav", "audio/wav"});
    for (auto& [k, v] : transcription_fields(options)) parts.push_back({k, v, std::nullopt, std::nullopt});
    auto form = platform::http::multipart(parts);
    http::Request req{.method = http::Method::post, .url = endpoint_.url("audio/transcriptions"), .body = std::move(form.body)};
    // The content type must come from the same `form` as the body, because it names the boundary
    // that separates the parts.
    req.headers.push_back({"Content-Type", form.content_type});
    req.timeout = std::chrono::seconds(30);
    endpoint_.authorize(req);
    auto v = co_await http::send_json(endpoint_.label, endpoint_.client, std::move(req));
    if (!v) co_return fail(std::move(v.error()));
    Transcript t;
    if (const auto& text = member(*v, "text"); text.is_string()) t.text = std::string(trim(text.get<std::string>()));
    if (const auto& lang = member(*v, "language"); lang.is_string()) t.language = lang.get<std::string>();
    else t.language = string_at(*v, "/languages/0/code");
    t.audio_ms = audio.duration_ms();
    co_return t;
}

// Filters the endpoint's models by name: an id needs "whisper" or "transcribe" and must not
// contain "diarize". The id also serves as the shown name.
Task<std::vector<ModelOption>> OpenAiStt::list_models() {
    auto ids = co_await endpoint_.model_ids();
    if (!ids) co_return fail(std::move(ids.error()));
    std::vector<ModelOption> out;
    for (const auto& id : *ids)
        if ((id.find("whisper") != std::string::npos || id.find("transcribe") != std::string::npos) &&
            id.find("diarize") == std::string::npos)
            out.push_back(ModelOption{id, id, std::nullopt, ModelSource::api});
    co_return out;
}

json::Value OpenAiTts::speech_body(std::string_view text, const TtsOptions& options) const {
    const bool tts1 = options.model.starts_with("tts-1");
    json::Value b;
    b["model"] = options.model;
    b["input"] = text;
    // A voice that is missing or blank falls back to "alloy".
    b["voice"] = options.voice && !is_blank(*options.voice) ? *options.voice : std::string("alloy");
    b["response_format"] = "pcm";
    // The speed is sent only when `speed_differs` says so, and is first held between 0.25 and 4: 5
    // goes out as 4, 0.1 as 0.25.
    if (speed_differs(speed_))
        b["speed"] = two_decimals(static_cast<double>(std::clamp(speed_, 0.25f, 4.0f)));
    // Models starting with "tts-1" get no speaking instructions, and neither does a request
    // without a language.
    if (!tts1 && options.language) b["instructions"] = instructions_for(http::iso639_1(*options.language));
    return b;
}

// Returns a stream rather than finished audio. Errors before the response begins come back here as
// a failed result.
Task<AudioStream> OpenAiTts::synthesize(std::string_view text, const TtsOptions& options) {
    http::Request req{.method = http::Method::post, .url = endpoint_.url("audio/speech"), .body = json::dump(speech_body(text, options))};
    req.headers.push_back({"Content-Type", "application/json"});
    endpoint_.authorize(req);
    auto ex = co_await asio::this_coro::executor;
    auto res = co_await http::send(endpoint_.label, endpoint_.client, std::move(req));
    if (!res) co_return fail(std::move(res.error()));
    // The rate must match the "pcm" format requested in `speech_body`; another number would change
    // the pitch and speed of playback.
    co_return http::pcm16_stream(ex, endpoint_.label, std::move(*res), 24000, options_.stream);
}

Task<std::vector<VoiceOption>> OpenAiTts::list_voices(std::optional<std::string> model) {
    std::vector<VoiceOption> out;
    auto add = [&](std::string_view v) { out.push_back(VoiceOption{std::string(v), capitalize(v)}); };
    if (model && model->starts_with("tts-1")) {
        for (auto v : kTts1Voices) add(v);
    } else {
        for (auto v : kVoices) add(v);
    }
    co_return out;
}

Task<std::vector<ModelOption>> OpenAiTts::list_models() {
    auto ids = co_await endpoint_.model_ids();
    if (!ids) co_return fail(std::move(ids.error()));
    std::vector<ModelOption> out;
    // Realtime models are left out even when their id contains "tts".
    for (const auto& id : *ids)
        if (id.find("tts") != std::string::npos && id.find("realtime") == std::string::npos)
            out.push_back(ModelOption{id, id, std::nullopt, ModelSource::api});
    co_return out;
}

}  // namespace vortell::providers::openai
