// One speech client behind both stage interfaces. A service that both transcribes and speaks
// (Deepgram, Gemini, Sarvam) has one client value; each stage gets a small adapter that shares it
// and answers the list operations of its own stage:
//
//   Client::transcribe(audio, options)  Client::stt_list()
//   Client::synthesize(text, options)   Client::voice_list(model)  Client::tts_list()
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/llm.h"

namespace vortell::providers {

template <class Client>
class SttAdapter final : public SttProvider {
public:
    SttAdapter(std::string_view id, std::shared_ptr<const Client> client) : id_(id), c_(std::move(client)) {}
    std::string_view id() const override { return id_; }
    Task<Transcript> transcribe(const AudioPcm16& audio, const SttOptions& options) override {
        return c_->transcribe(audio, options);
    }
    Task<std::vector<ModelOption>> list_models() override { return c_->stt_list(); }

private:
    std::string_view id_;  // a literal of the client's module
    std::shared_ptr<const Client> c_;
};

template <class Client>
class TtsAdapter final : public TtsProvider {
public:
    TtsAdapter(std::string_view id, std::shared_ptr<const Client> client) : id_(id), c_(std::move(client)) {}
    std::string_view id() const override { return id_; }
    Task<AudioStream> synthesize(std::string_view text, const TtsOptions& options) override {
        return c_->synthesize(text, options);
    }
    Task<std::vector<VoiceOption>> list_voices(std::optional<std::string> model) override {
        return c_->voice_list(std::move(model));
    }
    Task<std::vector<ModelOption>> list_models() override { return c_->tts_list(); }

private:
    std::string_view id_;
    std::shared_ptr<const Client> c_;
};

}  // namespace vortell::providers
