/*
 * Lets the rest of the application act on Telnyx numbers: give one up, bring its on-failure
 * forwarding in line, or point a batch of broken ones at the connection again. An operation builds
 * a fresh API client from the vault, reads the stored SIP account where it needs the connection
 * id, and leaves the real work to the provisioning functions. A missing key is an ordinary outcome
 * for release and sync, while a failure is an error; the batch repair reports only how many
 * numbers succeeded.
 */
#include "telephony/telnyx/numbers_port.h"

#include "core/util.h"
#include "telephony/telnyx/log_impl.h"
#include "telephony/telnyx/provision.h"

namespace vortell::telephony::telnyx {

namespace asio = boost::asio;
using models::PhoneNumber;
using server::CarrierOutcome;

namespace {

class Carrier final : public server::CarrierNumbers {
public:
    explicit Carrier(NumbersPortEnv env) : env_(std::move(env)) {}

    asio::awaitable<Result<CarrierOutcome>> release_number(PhoneNumber number) override {
        auto api = TelnyxApi::stored(env_.secrets, env_.http());
        if (!api) co_return fail(std::move(api).error());
        // The outer result carries a vault error; the inner optional is empty when no key is
        // stored.
        if (!*api) co_return CarrierOutcome::not_connected;
        auto account = stored_account(*env_.db);
        if (!account) co_return fail(std::move(account).error());
        // Without a connection id the release still goes on, with nothing to compare the
        // remembered connection to.
        const auto connection = *account ? connection_id(**account) : std::nullopt;
        auto releasing = telnyx::release_number(*env_.db, **api, std::move(number), connection);
        auto released = co_await std::move(releasing);
        if (!released) co_return fail(std::move(released).error());
        co_return CarrierOutcome::done;
    }

    asio::awaitable<Result<CarrierOutcome>> sync_fallback(PhoneNumber number) override {
        auto api = TelnyxApi::stored(env_.secrets, env_.http());
        if (!api) co_return fail(std::move(api).error());
        if (!*api) co_return CarrierOutcome::not_connected;
        auto syncing = sync_failover(*env_.db, **api, std::move(number));
        auto synced = co_await std::move(syncing);
        if (!synced) co_return fail(std::move(synced).error());
        co_return CarrierOutcome::done;
    }

    asio::awaitable<std::uint64_t> repair(std::vector<PhoneNumber> broken) override {
        auto account = stored_account(*env_.db);
        if (!account || !*account) co_return 0;
        const auto connection = connection_id(**account);
        if (!connection) co_return 0;
        auto api = TelnyxApi::stored(env_.secrets, env_.http());
        if (!api || !*api) co_return 0;
        std::uint64_t repaired = 0;
        for (auto& n : broken) {
            // Taken before `n` is moved away below, since the log line still needs it.
            const std::string masked = util::mask_phone(n.e164);
            auto pointing = point_number(*env_.db, **api, std::move(n), *connection);
            auto pointed = co_await std::move(pointing);
            // A number that fails is logged and the loop goes on, so one refusal doesn't hold back
            // the others.
            if (pointed) ++repaired;
            else logger().info("telnyx: numărul {} nu a fost refăcut încă: {}", masked, pointed.error().text());
        }
        co_return repaired;
    }

private:
    NumbersPortEnv env_;
};

}  // namespace

std::shared_ptr<server::CarrierNumbers> carrier_numbers(NumbersPortEnv env) {
    return std::make_shared<Carrier>(std::move(env));
}

}  // namespace vortell::telephony::telnyx
