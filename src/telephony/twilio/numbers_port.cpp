/*
 * Binds stored Twilio media-stream numbers to a public address and gives single numbers back to
 * Twilio. `sync_numbers` selects the numbers, loads the stored account once and binds them one
 * after another, collecting a result for each. `Sync` and `Carrier` are thin adapters that hold
 * the environment and expose this work through the interfaces the rest of the program calls.
 * Neither caches an account, so it is read anew for each operation.
 */
#include "telephony/twilio/numbers_port.h"

#include "core/log.h"
#include "core/util.h"
#include "db/numbers.h"
#include "telephony/twilio/binding.h"
#include "telephony/twilio/errors.h"
#include "telephony/twilio/log_impl.h"
#include "telephony/twilio/rest.h"

namespace vortell::telephony::twilio {

namespace asio = boost::asio;
using models::NumberProvider;
using models::NumberRoute;
using models::PhoneNumber;

namespace {

// Keeps the order of the stored list. A read error and a table without matching numbers both give
// an empty vector, and the sync then returns no results.
std::vector<PhoneNumber> stream_numbers(db::Db& db) {
    // A numbers table that cannot be read has nothing to sync.
    auto all = db.with([](db::Conn& c) { return db::numbers::list(c); });
    std::vector<PhoneNumber> out;
    if (!all) return out;
    for (auto& n : *all)
        if (n.provider == NumberProvider::twilio && n.route == NumberRoute::stream) out.push_back(std::move(n));
    return out;
}

class Sync final : public NumberSync {
public:
    explicit Sync(NumbersPortEnv env) : env_(std::move(env)) {}
    asio::awaitable<std::vector<WebhookSyncResult>> sync_numbers(std::string address) override {
        // The `twilio::` qualifier is required: unqualified, the name would find this member and
        // not the free function. The environment is copied, so the adapter can be used again.
        auto work = twilio::sync_numbers(env_, std::move(address));
        co_return co_await std::move(work);
    }

private:
    NumbersPortEnv env_;
};

class Carrier final : public server::CarrierNumbers {
public:
    explicit Carrier(NumbersPortEnv env) : env_(std::move(env)) {}

    asio::awaitable<Result<server::CarrierOutcome>> release_number(PhoneNumber number) override {
        auto api = TwilioApi::stored(*env_.db, env_.secrets, env_.http());
        if (!api) co_return fail(std::move(api).error());
        // The outer result reports a failed read of the account, the inner optional an account
        // that was never stored. The latter is an outcome and not an error, which lets the caller
        // carry on without Twilio.
        if (!*api) co_return server::CarrierOutcome::not_connected;
        auto giving = give_back(*env_.db, std::move(**api), number.sid);
        auto given = co_await std::move(giving);
        if (!given) co_return fail(std::move(given).error());
        co_return server::CarrierOutcome::done;
    }

    // A media-stream number's fallback lives in the application, not at Twilio; a SIP number's is
    // carried by the provisioner.
    asio::awaitable<Result<server::CarrierOutcome>> sync_fallback(PhoneNumber) override {
        co_return server::CarrierOutcome::done;
    }

    // Twilio's broken numbers are repaired through the webhook sync and the provisioner, not here.
    asio::awaitable<std::uint64_t> repair(std::vector<PhoneNumber>) override { co_return 0; }

private:
    NumbersPortEnv env_;
};

}  // namespace

asio::awaitable<std::vector<WebhookSyncResult>> sync_numbers(NumbersPortEnv env, std::string address) {
    std::vector<WebhookSyncResult> out;
    const auto numbers = stream_numbers(*env.db);
    if (numbers.empty()) co_return out;

    auto api = TwilioApi::stored(*env.db, env.secrets, env.http());
    if (!api || !*api) {
        // Both ways of having no usable account end here: nothing stored gives the short text, a
        // failed read gives its own message. Each number gets a failed entry, so callers still see
        // one result per number.
        const std::string reason = api ? not_connected_short() : api.error().message;
        for (const auto& n : numbers) out.push_back({n.id, n.e164, false, reason});
        co_return out;
    }
    // Requests run one at a time, and a failure is recorded and passed over. The log line masks
    // the phone number, whereas the result carries it in full.
    for (const auto& n : numbers) {
        auto binding = bind_number(*env.db, **api, n, address);
        auto bound = co_await std::move(binding);
        if (!bound) {
            logger().warn("twilio: webhook-ul pentru {} nu a fost actualizat: {}", util::mask_phone(n.e164),
                          bound.error().text());
            out.push_back({n.id, n.e164, false, bound.error().message});
        } else {
            out.push_back({n.id, n.e164, true, std::nullopt});
        }
    }
    co_return out;
}

std::shared_ptr<NumberSync> number_sync(NumbersPortEnv env) { return std::make_shared<Sync>(std::move(env)); }

std::shared_ptr<server::CarrierNumbers> carrier_numbers(NumbersPortEnv env) {
    return std::make_shared<Carrier>(std::move(env));
}

}  // namespace vortell::telephony::twilio
