/*
 * Builds the function through which SIP calls reach Twilio's REST interface. Each time it runs, it
 * loads the stored account, and on success hands the client to a new `CallLegs`, which passes
 * hang-ups and redirects on to it.
 */
#include "telephony/twilio/sip_calls.h"

#include "telephony/twilio/rest.h"
#include "telephony/twilio/twiml.h"

namespace vortell::telephony::twilio {

namespace {

class CallLegs final : public sip::TwilioCalls {
public:
    explicit CallLegs(TwilioApi api) : api_(std::move(api)) {}

    boost::asio::awaitable<Result<void>> complete_call(std::string call_sid) override {
        auto completing = api_.complete_call(std::move(call_sid));
        co_return co_await std::move(completing);
    }

    boost::asio::awaitable<Result<void>> dial(std::string call_sid, std::string number) override {
        auto updating = api_.update_call_twiml(std::move(call_sid), twiml_dial(number));
        co_return co_await std::move(updating);
    }

private:
    TwilioApi api_;
};

}  // namespace

sip::ConnectTwilioCalls sip_call_legs(db::DbPtr db, secrets::Secrets secrets,
                                      std::function<platform::http::Client()> http) {
    // The lambda owns the database pointer, the secrets and the client maker, so it can be kept
    // and run after this function has returned.
    return [db = std::move(db), secrets = std::move(secrets),
            http = std::move(http)]() -> Result<std::shared_ptr<sip::TwilioCalls>> {
        auto api = TwilioApi::stored(*db, secrets, http());
        // Two separate outcomes: an error means the account could not be loaded, while an empty
        // value inside a success means none is connected.
        if (!api) return fail(std::move(api).error());
        if (!*api) return fail(not_connected());
        return std::make_shared<CallLegs>(std::move(**api));
    };
}

}  // namespace vortell::telephony::twilio
