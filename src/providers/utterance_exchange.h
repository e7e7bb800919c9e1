// The streaming transcription of one finished utterance by Gladia and Soniox: what each sends
// (the frames of `utterance_frames`) and how each reads the service's answer until the
// transcription is complete. The shell that runs a sender and a receiver together is
// `speech_socket::exchange`.
//
// Both receivers wait at most `message_limit` (10 s) for each frame; the limit starts again with
// every frame received. A connection that closes abnormally or drops while nothing was collected
// is an error carrying the close code or the drop, never an empty transcript: the fallback chain
// must see that the service failed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "providers/speech_socket.h"

namespace vortell::providers::exchange {

using speech_socket::Clock;

inline constexpr std::chrono::milliseconds kMessageLimit{10'000};

// Gladia: "transcript" finals, "post_final_transcript", "end_session", "error".
class GladiaReceiver final : public speech_socket::PerMessageReceiver {
public:
    explicit GladiaReceiver(std::chrono::milliseconds message_limit = kMessageLimit)
        : PerMessageReceiver(message_limit) {}

    void on_text(std::string_view text, Clock::time_point now) override;
    void on_close(std::uint16_t code, std::string_view reason, Clock::time_point now) override;
    void on_error(const platform::ws::Error& error, Clock::time_point now) override;
    void on_deadline(Clock::time_point now) override;

    const std::vector<std::string>& finals() const { return finals_; }
    const std::optional<std::string>& full_transcript() const { return full_; }
    bool collected_any() const { return !finals_.empty() || full_.has_value(); }

private:
    std::vector<std::string> finals_;
    std::optional<std::string> full_;
};

// Soniox: token messages, "finished", "error_code".
class SonioxReceiver final : public speech_socket::PerMessageReceiver {
public:
    explicit SonioxReceiver(std::chrono::milliseconds message_limit = kMessageLimit)
        : PerMessageReceiver(message_limit) {}

    void on_text(std::string_view text, Clock::time_point now) override;
    void on_close(std::uint16_t code, std::string_view reason, Clock::time_point now) override;
    void on_error(const platform::ws::Error& error, Clock::time_point now) override;
    void on_deadline(Clock::time_point now) override;

    const std::string& final_text() const { return final_; }
    const std::string& pending_text() const { return pending_; }
    bool finished() const { return finished_; }
    // Final or pending text that is not blank.
    bool has_text() const;

private:
    std::string final_;
    std::string pending_;
    bool finished_ = false;
};

}  // namespace vortell::providers::exchange
