/*
 * Answers carrier requests for Zadarma numbers by building a client from the stored keys, reading
 * the stored account's login and handing both to the coroutines of connection.h. Nothing is kept
 * between calls, so changed keys or a changed login count from the next one. In the two commands a
 * failed step ends the work with its error, while the repair goes on to the next number.
 */
#include "telephony/zadarma/numbers_port.h"

#include "core/util.h"
#include "telephony/zadarma/connection.h"
#include "telephony/zadarma/log_impl.h"

namespace vortell::telephony::zadarma {

namespace asio = boost::asio;
using models::PhoneNumber;
using server::CarrierOutcome;

namespace {

class Carrier final : public server::CarrierNumbers {
public:
    explicit Carrier(NumbersPortEnv env) : env_(std::move(env)) {}

    asio::awaitable<Result<CarrierOutcome>> release_number(PhoneNumber number) override {
        auto api = ZadarmaApi::stored(env_.secrets, env_.http());
        if (!api) co_return fail(std::move(api).error());
        // Two layers: a failed read was returned above as an error, an empty optional means no key
        // pair is stored.
        if (!*api) co_return CarrierOutcome::not_connected;
        auto account = stored_account(*env_.db);
        if (!account) co_return fail(std::move(account).error());
        const auto l = login(*account);
        // Copied before `number` is moved into the release; the sync below needs it to leave this
        // number out.
        const std::string id = number.id;
        auto releasing = zadarma::release_number(*env_.db, **api, std::move(number), l);
        auto released = co_await std::move(releasing);
        if (!released) co_return fail(std::move(released).error());
        // The login's forwarding follows the fallback number of the numbers that stay.
        if (l) {
            auto syncing = zadarma::sync_fallback(*env_.db, **api, *l, id);
            auto synced = co_await std::move(syncing);
            // By now the number is already released, so this error does not mean that nothing
            // changed.
            if (!synced) co_return fail(std::move(synced).error());
        }
        co_return CarrierOutcome::done;
    }

    // The number is not read: the forwarding belongs to the login.
    asio::awaitable<Result<CarrierOutcome>> sync_fallback(PhoneNumber) override {
        auto api = ZadarmaApi::stored(env_.secrets, env_.http());
        if (!api) co_return fail(std::move(api).error());
        if (!*api) co_return CarrierOutcome::not_connected;
        auto account = stored_account(*env_.db);
        if (!account) co_return fail(std::move(account).error());
        const auto l = login(*account);
        if (!l) co_return CarrierOutcome::done;
        auto syncing = zadarma::sync_fallback(*env_.db, **api, *l, std::nullopt);
        auto synced = co_await std::move(syncing);
        if (!synced) co_return fail(std::move(synced).error());
        co_return CarrierOutcome::done;
    }

    // Counts the numbers pointed again: of three with one refused, 2. An unreadable account, no
    // login or no keys gives 0, not an error.
    asio::awaitable<std::uint64_t> repair(std::vector<PhoneNumber> broken) override {
        auto account = stored_account(*env_.db);
        if (!account) co_return 0;
        const auto l = login(*account);
        if (!l) co_return 0;
        auto api = ZadarmaApi::stored(env_.secrets, env_.http());
        if (!api || !*api) co_return 0;
        std::uint64_t repaired = 0;
        for (auto& n : broken) {
            // Taken first, as `n` is moved from before the log line needs it.
            const std::string masked = util::mask_phone(n.e164);
            auto pointing = point_number(*env_.db, **api, std::move(n), *l);
            auto pointed = co_await std::move(pointing);
            if (pointed) ++repaired;
            else logger().info("zadarma: numărul {} nu a fost refăcut încă: {}", masked, pointed.error().text());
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

}  // namespace vortell::telephony::zadarma
