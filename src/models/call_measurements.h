// The measurements a call carries beside its transcript: the stage choice it started with, the
// per-stage latencies with the switches to fallback providers, the facts drawn from the
// transcript, the post-call webhook delivery and the local clock of the call.
//
// The call store keeps each of them as JSON text in a column of its own (`engine`, `latency`,
// `extracted`, `webhook_status`, `clock`), so their key names are a stored format. A nested
// record that fails to read fails the read of the record that holds it; there is no fallback to
// an absent value.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/i18n.h"
#include "core/json.h"
#include "core/phrase.h"
#include "core/timezone.h"
#include "models/stage.h"

namespace vortell::models {

// The provider choice of each stage with which a call started; also the argument `engine` of the
// stage readiness check.
struct EngineSnapshot {
    StageConfig stt;
    StageConfig llm;
    StageConfig tts;

    const StageConfig& of(PipelineStage stage) const;
    bool operator==(const EngineSnapshot&) const = default;
};
constexpr auto json_record(const EngineSnapshot*) {
    return json::record<EngineSnapshot>("EngineSnapshot", json::req("stt", &EngineSnapshot::stt),
                                        json::req("llm", &EngineSnapshot::llm),
                                        json::req("tts", &EngineSnapshot::tts));
}

// One switch of a stage from a failing provider to a fallback during a call.
struct StageSwitch {
    PipelineStage stage = PipelineStage::stt;
    StageConfig to;
    std::string cause;                // the failing provider's short error text, or its code
    std::int64_t at_ms = 0;           // [ms] from the start of the call, never negative
    std::optional<std::uint32_t> ms;  // [ms] mean fallback latency; last switch of a stage only
    // What `cause` says, when the error was written from the system's texts: the call store keeps
    // it in every UI language (core/phrase.h). Not part of the JSON form.
    std::shared_ptr<const i18n::Phrase> said;

    // The cause as the call store keeps it: the stored form of its phrase, else the text.
    std::string kept_cause() const { return said && said->str() == cause ? said->stored() : cause; }
    // The same switch (the phrase is the cause in another form).
    bool operator==(const StageSwitch& o) const {
        return stage == o.stage && to == o.to && cause == o.cause && at_ms == o.at_ms && ms == o.ms;
    }
};
constexpr auto json_record(const StageSwitch*) {
    return json::record<StageSwitch>(
        "StageSwitch", json::req("stage", &StageSwitch::stage), json::req("to", &StageSwitch::to),
        json::req("cause", &StageSwitch::cause), json::req("at_ms", &StageSwitch::at_ms),
        json::opt("ms", &StageSwitch::ms));
}

// The average latency of each stage's configured provider over the call, and the switches.
struct CallLatency {
    std::optional<std::uint32_t> stt_ms;
    std::optional<std::uint32_t> llm_ms;
    std::optional<std::uint32_t> tts_ms;
    std::vector<StageSwitch> switches;  // in the order they happened

    bool operator==(const CallLatency&) const = default;
};
// `switches` absent reads as the empty list, `switches` null fails; in the array form the three
// averages must be present (possibly null) and only the trailing `switches` may be left out.
constexpr auto json_record(const CallLatency*) {
    return json::record<CallLatency>("CallLatency", json::opt("stt_ms", &CallLatency::stt_ms),
                                     json::opt("llm_ms", &CallLatency::llm_ms),
                                     json::opt("tts_ms", &CallLatency::tts_ms),
                                     json::def("switches", &CallLatency::switches));
}

// One fact said in the call, drawn from the transcript when the call was summarised; the model
// chooses key (snake_case) and label.
struct ExtractedField {
    std::string key;
    std::string label;
    std::string value;

    bool operator==(const ExtractedField&) const = default;
};
constexpr auto json_record(const ExtractedField*) {
    return json::record<ExtractedField>("ExtractedField", json::req("key", &ExtractedField::key),
                                        json::req("label", &ExtractedField::label),
                                        json::req("value", &ExtractedField::value));
}

// The result of sending the post-call webhook of a call.
struct WebhookDelivery {
    std::int64_t at = 0;                       // [ms since the epoch] when the delivery ended
    bool ok = false;                           // the receiver answered 200..299
    std::optional<std::uint16_t> status_code;  // absent when no answer came
    std::optional<std::uint32_t> latency_ms;   // [ms] request to answer or failure
    // Absent on success; see the helpers below. The system's own words are stored as a stored
    // phrase (core/phrase.h), which the call store reads in the UI language of now.
    std::optional<std::string> error;

    bool operator==(const WebhookDelivery&) const = default;
};
constexpr auto json_record(const WebhookDelivery*) {
    return json::record<WebhookDelivery>("WebhookDelivery", json::req("at", &WebhookDelivery::at),
                                         json::req("ok", &WebhookDelivery::ok),
                                         json::opt("status_code", &WebhookDelivery::status_code),
                                         json::opt("latency_ms", &WebhookDelivery::latency_ms),
                                         json::opt("error", &WebhookDelivery::error));
}

// The `error` of a delivery answered with a status outside 200..299: "HTTP {status}: {body}" with
// the first 200 characters of the trimmed answer body.
std::string webhook_http_error(std::uint16_t status, std::string_view body);
// The `error` of a delivery that got no answer within 10 s, in the current UI language.
inline constexpr i18n::Text kWebhookTimeout{
    "Serverul nu a răspuns în 10 s", "The server did not answer within 10 s",
    "Il server non ha risposto entro 10 s", "El servidor no respondió en 10 s"};

// The local date and time while the call was being prepared, in the application's effective time
// zone, with the agent's greeting windows, as the engine put them into the prompt.
struct CallClock {
    std::string local_time;  // "HH:MM"
    std::string local_date;  // "YYYY-MM-DD"
    std::string timezone;    // IANA name of the zone in use
    vortell::timezone::TzSource source = vortell::timezone::TzSource::automatic;
    std::string morning_until;  // "HH:MM", end of the morning greeting window
    std::string day_until;      // "HH:MM", end of the day greeting window
    std::string greeting;       // salutation for the time of day, in the call's language
    std::string moment;         // word for the part of the day, in the call's language

    bool operator==(const CallClock&) const = default;
};
constexpr auto json_record(const CallClock*) {
    return json::record<CallClock>(
        "CallClock", json::req("local_time", &CallClock::local_time),
        json::req("local_date", &CallClock::local_date),
        json::req("timezone", &CallClock::timezone), json::req("source", &CallClock::source),
        json::req("morning_until", &CallClock::morning_until),
        json::req("day_until", &CallClock::day_until), json::req("greeting", &CallClock::greeting),
        json::req("moment", &CallClock::moment));
}

// The salutations a call clock's `greeting` holds, by the part of the day (morning, day,
// evening), in the call's language (core language index).
inline constexpr std::array<i18n::Text, 3> kClockGreetings = {
    i18n::Text{"Bună dimineața", "Good morning", "Buongiorno", "Buenos días"},
    i18n::Text{"Bună ziua", "Good afternoon", "Buongiorno", "Buenas tardes"},
    i18n::Text{"Bună seara", "Good evening", "Buonasera", "Buenas noches"},
};
// The words a call clock's `moment` holds, in order of the day, for a core language index (any
// other index gives Romanian). Spanish knows three parts of the day (mañana, tarde, noche), the
// other languages four (morning, day, evening, night).
std::span<const std::string_view> clock_moments(std::uint8_t language);

// The integer mean of latency samples [ms] (sum in 64 bits, fraction dropped); absent for no
// samples. The call's averages and the fallback average of a stage's last switch are formed with
// it when the call is finalised.
std::optional<std::uint32_t> mean_ms(std::span<const std::uint32_t> samples);

}  // namespace vortell::models
