/*
 * Implements the carrier port without contacting a carrier: releasing a number and syncing its
 * fallback both succeed with `not_connected`, so callers see no error.
 */
#include "server/carrier_numbers.h"

namespace vortell::server {

namespace {

class NotConnected final : public CarrierNumbers {
public:
    boost::asio::awaitable<Result<CarrierOutcome>> release_number(models::PhoneNumber) override {
        co_return CarrierOutcome::not_connected;
    }
    boost::asio::awaitable<Result<CarrierOutcome>> sync_fallback(models::PhoneNumber) override {
        co_return CarrierOutcome::not_connected;
    }
    boost::asio::awaitable<std::uint64_t> repair(std::vector<models::PhoneNumber>) override { co_return 0; }
};

}  // namespace

std::shared_ptr<CarrierNumbers> carrier_not_connected() {
    // Built once, on the first call; sharing it is fine because it holds no state.
    static const auto stand_in = std::make_shared<NotConnected>();
    return stand_in;
}

}  // namespace vortell::server
