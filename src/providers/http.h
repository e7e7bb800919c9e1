// The one outgoing HTTP layer of every cloud provider client: sending with error mapping, the
// classification of error answers and transport failures into `AppError`s with messages in the
// UI language, and the reading of raw PCM audio answers.
//
// Every operation takes the provider's display name ("OpenAI", "Anthropic", ...), which names the
// service in each message (`Name`). Callers build their requests (address, key headers, body) themselves;
// nothing here adds headers. Key headers must be marked sensitive (the transport then refuses to
// follow redirects with them).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.h"
#include "core/json.h"
#include "platform/http/http.h"
#include "providers/llm.h"

namespace vortell::providers::http {

using Client = platform::http::Client;
using Request = platform::http::Request;
using Response = platform::http::Response;
using Header = platform::http::Header;
using Method = platform::http::Method;

// The name of a provider in the messages: a brand, the same in every language ("Deepgram"), or a
// name of the system's own ("Local LLM"), which each message writes in its own language, so that
// an error kept for later (a call's, a run's) reads whole in the UI language of that later moment.
class Name {
public:
    Name() = default;
    Name(std::string_view brand) : phrase_(i18n::Phrase::verbatim(std::string(brand))) {}
    Name(const std::string& brand) : Name(std::string_view(brand)) {}
    Name(const char* brand) : Name(std::string_view(brand)) {}
    Name(i18n::Phrase name) : phrase_(std::move(name)) {}

    const i18n::Phrase& phrase() const { return phrase_; }
    // For log lines, which are Romanian.
    std::string in_log() const { return phrase_.in(i18n::UiLanguage::ro); }

private:
    i18n::Phrase phrase_;
};

// Largest JSON answer read whole (model lists, transcripts).
inline constexpr std::size_t kMaxJsonBytes = 16 * 1024 * 1024;
// Of an error answer only this much is read to classify it.
inline constexpr std::size_t kMaxErrorBodyBytes = 256 * 1024;

// The shared client: user agent "Vortell/1.0.0", connect limit 10 s, idle connections closed
// after 90 s, no overall limit. The registry makes it once.
Client client(boost::asio::any_io_executor ex);

// Sends and waits for the status and headers. 2xx: the answer with its body unread. Otherwise
// the error of `status_error` (the body read up to kMaxErrorBodyBytes), or of `transport_error`.
Task<Response> send(Name provider, const Client& client, Request request);

// `send`, then the whole body parsed as JSON (at most `max_bytes`).
Task<json::Value> send_json(Name provider, const Client& client, Request request,
                            std::size_t max_bytes = kMaxJsonBytes);

// The class of an HTTP error answer: no_credit, unauthorized, provider, timeout, rate_limited,
// provider_unavailable, with the service's own message as a suffix.
AppError status_error(const Name& provider, std::uint16_t status, std::string_view body);

// The human-readable message of a JSON error body ("error", "detail", "err_msg", "message").
std::optional<std::string> error_message(std::string_view body);

// The class of a failure below HTTP: timeout, network (connect or other), provider (the body was
// cut off or invalid), invalid_input (refused before sending).
AppError transport_error(const Name& provider, const platform::http::Error& error);

// The primary subtag, lower-cased: "ro-RO" -> "ro", "en_US" -> "en".
std::string iso639_1(std::string_view tag);

// Little-endian 16-bit PCM bytes to samples, keeping an odd byte for the next call.
struct PcmCarry {
    std::optional<std::uint8_t> byte;
};
std::vector<std::int16_t> pcm16_from_le_bytes(std::string_view bytes, PcmCarry& carry);

// A WAV file (44-byte RIFF header, PCM 16-bit mono) of the samples.
std::string wav_bytes(const std::vector<std::int16_t>& samples, std::uint32_t sample_rate_hz);

// The most audio one synthesis may bring (about 23 minutes at 24 kHz): far beyond any reply, so a
// service that never stops sending ends with a clear error instead of filling memory.
inline constexpr std::size_t kMaxAudioBytes = 64 * 1024 * 1024;

struct PcmStreamOptions {
    std::chrono::milliseconds stall_timeout{30'000};  // tests shorten it
    std::size_t capacity = 32;
    std::size_t max_bytes = kMaxAudioBytes;  // of audio; beyond it the stream ends with `too_large`
};

// Reads a raw PCM answer in its own task: one `AudioPcm16` per network chunk (an odd byte is
// carried into the next chunk; one left at the very end is dropped), a "timeout" error after
// `stall_timeout` without data, a transport error when the body fails, `too_large` past
// `max_bytes`.
AudioStream pcm16_stream(boost::asio::any_io_executor ex, Name provider, Response response,
                         std::uint32_t sample_rate_hz, PcmStreamOptions options = {});

// Shared texts of the clients, as phrases (an error kept for later reads in the UI language of
// that later moment).
i18n::Phrase unknown_error();   // "unknown error"
i18n::Phrase invalid_stream();  // "The model's streaming response is invalid."
// The service's own words (a JSON string, a text it sent), else "unknown error".
i18n::Phrase said_or_unknown(const json::Value& message);
i18n::Phrase said_or_unknown(const std::optional<std::string>& message);
AppError cut_off(const Name& provider);  // "The response from {} was cut off or is invalid."
AppError too_large(const Name& provider);
AppError audio_stall(const Name& provider);  // "timeout": "{} stopped sending audio."

// Headers of a key, marked sensitive.
Header key_header(std::string name, std::string value);

// `url` followed by the query: "?" (or "&" when the address has a query already), then
// name=value pairs in the given order joined by "&", names and values percent-encoded (every byte
// but ASCII letters, digits and "-._~"), so a token or a user's term can never add a parameter.
std::string with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace vortell::providers::http
