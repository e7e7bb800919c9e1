// The agent's voice for one spoken response: sentences go in, 16 kHz audio comes out as reply
// events (`SentenceStarted`, `Audio` pieces, `SentenceSpoken`) on the session's internal channel.
//
// One background task per response synthesises the queued sentences in order through the call's
// voice chain (`speak_on_chain`, voice.h): a voice that fails or stalls is replaced by the next,
// which starts the sentence again, and while the response's earlier audio is still playing a
// sentence's audio is held back so that a breakdown is normally not heard. It converts whatever rate a voice delivers to 16 kHz with a fresh converter
// per sentence. `say` never waits. `finish` closes the queue and waits until everything queued
// was spoken. Dropping a speaker without `finish` abandons the sentence in progress and the rest
// of the queue at once; no report follows.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "engine/reply/reply.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/channel.h"

namespace vortell::engine {

class Speaker {
public:
    // Starts the task on the engine's runtime; reports carry `args.id`.
    static Speaker spawn(const RespArgs& args, std::shared_ptr<providers::Chain<providers::TtsProvider>> chain,
                         std::optional<std::string> language);

    Speaker() = default;
    Speaker(Speaker&&) noexcept = default;
    Speaker& operator=(Speaker&& other) noexcept;
    ~Speaker();

    // Queues a sentence; dropped silently once the task has ended.
    void say(std::string sentence);
    // Waits until every queued sentence was spoken: the first-audio record, or the chain's error
    // when no voice could speak a sentence (the sentences after it are not spoken).
    boost::asio::awaitable<Result<std::optional<FirstAudio>>> finish();

private:
    using Outcome = Result<std::optional<FirstAudio>>;
    std::optional<runtime::Sender<std::string>> text_tx_;
    std::optional<runtime::Receiver<Outcome>> result_rx_;
    std::unique_ptr<runtime::CancelSource> task_;
};

// Speaks one whole text with a speaker of its own and waits until it is synthesised.
boost::asio::awaitable<Result<std::optional<FirstAudio>>> speak_with(
    const RespArgs& args, std::shared_ptr<providers::Chain<providers::TtsProvider>> chain,
    std::optional<std::string> language, const std::string& text);

}  // namespace vortell::engine
