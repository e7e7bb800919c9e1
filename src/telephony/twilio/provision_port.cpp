/*
 * Offers Twilio provisioning to the SIP code through an interface, by way of a factory. Each call
 * of the factory builds a new Provisioner from the captured database, secrets and HTTP source, and
 * wraps it in an object that forwards to it.
 */
#include "telephony/twilio/provision.h"

namespace vortell::telephony::twilio {

namespace {

// The awaitables run on provisioner_, so the object has to stay alive until they finish.
class PortProvisioner final : public sip::TwilioProvisioner {
public:
    PortProvisioner(Provisioner provisioner, std::function<std::optional<std::string>()> public_base)
        : provisioner_(std::move(provisioner)), public_base_(std::move(public_base)) {}

    boost::asio::awaitable<Result<void>> point_number(models::PhoneNumber number, std::string function_domain,
                                                      std::string account_id) override {
        auto pointed = provisioner_.point_number(std::move(number), std::move(function_domain), std::move(account_id));
        co_return co_await std::move(pointed);
    }
    boost::asio::awaitable<Result<void>> release_number(models::PhoneNumber number) override {
        // The public base is asked for at each release, so an address that changed after
        // construction is taken into account.
        auto released = provisioner_.release_number(std::move(number), public_base_());
        co_return co_await std::move(released);
    }

private:
    Provisioner provisioner_;
    std::function<std::optional<std::string>()> public_base_;
};

}  // namespace

sip::MakeTwilioProvisioner sip_provisioner(db::DbPtr db, secrets::Secrets secrets,
                                           std::function<platform::http::Client()> http,
                                           std::function<std::optional<std::string>()> public_base) {
    return [db = std::move(db), secrets = std::move(secrets), http = std::move(http),
            public_base = std::move(public_base)]() -> Result<std::shared_ptr<sip::TwilioProvisioner>> {
        auto provisioner = Provisioner::create(db, secrets, http());
        if (!provisioner) return fail(std::move(provisioner).error());
        // public_base is copied and not moved, because the factory can be called again.
        return std::make_shared<PortProvisioner>(std::move(*provisioner), public_base);
    };
}

}  // namespace vortell::telephony::twilio
