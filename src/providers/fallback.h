// Fallback chains: for one pipeline stage of one call, the ordered provider choices the stage may
// use (the agent's choice, the agent's fallback for the stage, and the stage's local engine when
// the agent asks for it). One link is active at a time; when a request on it fails, the caller
// asks the chain to `fail_over` and retries on the link it gets back. The chain never moves back.
//
// A chain is shared (shared_ptr) between a session and its tasks and may be used from any thread:
// `links_`, `position_` and `switches_` sit under the chain lock, the switch callback under a
// second lock. Client building happens under the chain lock (it is a synchronous call that waits
// for no network answer); the callback is never called with either lock held, so it may call
// back into the chain.
//
// The chain is generic over the client interface of its stage (language model, speech-to-text,
// text-to-speech); a `Builder` makes the client of one link. `make_chain` (registry.h) binds the
// builder to the registry; tests hand in their own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "models/language_profile.h"
#include "models/stage.h"
#include "platform/runtime/clock.h"

namespace vortell::providers {

using models::AgentLanguage;
using models::PipelineStage;
using models::StageConfig;
using models::StageFallbacks;

// One fail-over of a chain (copied freely).
struct Switch {
    StageConfig from;  // the link that failed
    StageConfig to;    // the link that became active
    std::string cause;  // `cause_text` of the error
    ErrorCode code = ErrorCode::internal;
    runtime::Clock::time_point at{};  // monotonic instant of the switch
    PipelineStage stage = PipelineStage::stt;
    i18n::Phrase said_cause;  // `cause_phrase` of the error: `cause` in every UI language
};

// The short cause of an error, as chains, alerts and call errors show it: the trimmed message cut
// before its first ". ", without full stops at its end, at most 120 characters (Unicode scalar
// values) with "…" appended when cut; the error's code when that leaves nothing.
std::string cause_text(const AppError& error);
// The same cut of what the error says, in every UI language (a call's row keeps it so).
i18n::Phrase cause_phrase(const AppError& error);

// code "timeout", "{provider} didn't respond in time." in the current UI language, naming the
// provider by its catalogue display name (its id when the catalogue does not know it).
AppError timeout_error(const StageConfig& config);

// Comparison form of a text: only Unicode alphanumeric characters, each replaced by its full
// lower-case mapping, run together.
std::string norm(std::string_view text);

// Equal provider ids, equal models, and voices both absent or both present and equal (exact
// comparisons; the kind is not compared).
bool same_choice(const StageConfig& a, const StageConfig& b);

// Whether a fallback choice can serve the agent's language on that stage: in ro-RO the
// catalogue's "no Romanian" marks refuse speech stages; a Deepgram transcription model must
// serve the language's two-letter code.
bool language_ok(PipelineStage stage, const StageConfig& config, AgentLanguage language);

// The ordered choices of a chain (one to three), before any client is built; logs the fallbacks
// it drops for their language.
std::vector<StageConfig> chain_choices(PipelineStage stage, const StageConfig& primary,
                                       const StageFallbacks& fallbacks, bool fallback_local,
                                       AgentLanguage language);

namespace detail {
void log_link_unavailable(PipelineStage stage, std::string_view provider, const AppError& error);
void log_started_on_fallback(PipelineStage stage, std::string_view provider,
                             const AppError& primary_error);
void log_switch(const Switch& sw);
[[noreturn]] void unbuilt_active_link();
}  // namespace detail

template <class P>
class Chain {
public:
    using Client = std::shared_ptr<P>;
    using Builder = std::function<Result<Client>(const StageConfig&)>;
    using OnSwitch = std::function<void(const Switch&)>;

    // The active link as `position` reports it.
    struct Active {
        std::size_t index = 0;
        StageConfig config;
        Client client;
    };

    struct Options {
        PipelineStage stage = PipelineStage::llm;
        StageConfig primary;
        StageFallbacks fallbacks;
        bool fallback_local = false;
        AgentLanguage language = AgentLanguage::ro_ro;
        Builder build;  // makes the client of one link; must not wait for the network
        runtime::Clock* clock = &runtime::system_clock();  // instants of switches, stall limits
    };

    // Builds the chain and its first buildable link. Fails with the primary's own error when no
    // link builds; when only a later link builds, the chain starts there with one switch
    // recorded (no callback exists yet).
    static Result<std::shared_ptr<Chain>> create(Options options) {
        auto chain = std::shared_ptr<Chain>(new Chain(std::move(options)));
        std::vector<StageConfig> choices =
            chain_choices(chain->stage_, chain->primary_config(), chain->fallbacks_,
                          chain->fallback_local_, chain->language_);
        for (auto& c : choices) chain->links_.push_back(Link{std::move(c), nullptr});

        auto first = chain->build_(chain->links_[0].config);
        if (first) {
            chain->links_[0].client = std::move(*first);
            return chain;
        }
        const AppError primary_error = first.error();
        for (std::size_t i = 1; i < chain->links_.size(); ++i) {
            auto built = chain->build_(chain->links_[i].config);
            if (!built) {
                detail::log_link_unavailable(chain->stage_, chain->links_[i].config.provider,
                                             built.error());
                continue;
            }
            chain->links_[i].client = std::move(*built);
            chain->position_ = i;
            detail::log_started_on_fallback(chain->stage_, chain->links_[i].config.provider,
                                            primary_error);
            chain->switches_.push_back(Switch{chain->links_[0].config, chain->links_[i].config,
                                              cause_text(primary_error), primary_error.code,
                                              chain->clock_->now(), chain->stage_, cause_phrase(primary_error)});
            return chain;
        }
        return fail(primary_error);
    }

    // Link 0's choice, whatever the position.
    StageConfig primary() const {
        std::lock_guard lock(mu_);
        return links_[0].config;
    }

    Active position() const {
        std::lock_guard lock(mu_);
        return active_locked();
    }

    // Number of links (fixed at construction).
    std::size_t size() const {
        std::lock_guard lock(mu_);
        return links_.size();
    }

    std::vector<Switch> switches() const {
        std::lock_guard lock(mu_);
        return switches_;
    }

    // Installs the switch callback, releasing an earlier one (outside the lock).
    void set_on_switch(OnSwitch callback) {
        auto shared = callback ? std::make_shared<OnSwitch>(std::move(callback)) : nullptr;
        {
            std::lock_guard lock(callback_mu_);
            std::swap(on_switch_, shared);
        }
    }

    // Moves on after a request that ran at position `failed` failed with `error`. A caller whose
    // position is already behind the chain gets the current link and records nothing, so one
    // failure of one provider yields one switch. None when no further link can be used (the
    // chain is left as it was).
    std::optional<Active> fail_over(std::size_t failed, const AppError& error) {
        Switch sw;
        Active now;
        {
            std::lock_guard lock(mu_);
            if (failed < position_) return active_locked();
            std::optional<std::size_t> taken;
            for (std::size_t i = failed + 1; i < links_.size(); ++i) {
                if (!links_[i].client) {
                    auto built = build_(links_[i].config);
                    if (!built) {
                        detail::log_link_unavailable(stage_, links_[i].config.provider,
                                                     built.error());
                        continue;
                    }
                    links_[i].client = std::move(*built);
                }
                taken = i;
                break;
            }
            if (!taken) return std::nullopt;
            position_ = *taken;
            const std::size_t from = failed < links_.size() ? failed : position_;
            sw = Switch{links_[from].config, links_[*taken].config, cause_text(error), error.code,
                        clock_->now(), stage_, cause_phrase(error)};
            switches_.push_back(sw);
            now = active_locked();
        }
        detail::log_switch(sw);
        std::shared_ptr<OnSwitch> callback;
        {
            std::lock_guard lock(callback_mu_);
            callback = on_switch_;
        }
        if (callback) (*callback)(sw);
        return now;
    }

    PipelineStage stage() const { return stage_; }
    AgentLanguage language() const { return language_; }
    runtime::Clock& clock() const { return *clock_; }

private:
    struct Link {
        StageConfig config;
        Client client;  // null until built with success
    };

    explicit Chain(Options o)
        : stage_(o.stage),
          language_(o.language),
          fallbacks_(std::move(o.fallbacks)),
          fallback_local_(o.fallback_local),
          build_(std::move(o.build)),
          clock_(o.clock ? o.clock : &runtime::system_clock()),
          primary_(std::move(o.primary)) {}

    const StageConfig& primary_config() const { return primary_; }

    // REQUIRES: mu_ is held.
    Active active_locked() const {
        mu_.assert_held();
        const Link& link = links_[position_];
        if (!link.client) detail::unbuilt_active_link();
        return Active{position_, link.config, link.client};
    }

    const PipelineStage stage_;
    const AgentLanguage language_;
    const StageFallbacks fallbacks_;
    const bool fallback_local_;
    const Builder build_;
    runtime::Clock* const clock_;
    const StageConfig primary_;

    mutable Mutex mu_;
    std::vector<Link> links_;       // GUARDED_BY(mu_); never empty after create
    std::size_t position_ = 0;      // GUARDED_BY(mu_); only grows
    std::vector<Switch> switches_;  // GUARDED_BY(mu_); only grows

    std::mutex callback_mu_;
    std::shared_ptr<OnSwitch> on_switch_;  // GUARDED_BY(callback_mu_)
};

}  // namespace vortell::providers
