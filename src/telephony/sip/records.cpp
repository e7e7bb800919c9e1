/*
 * Builds the URI of an account's server, such as "sip:h:5061;transport=tls"; UDP and an unset port
 * add nothing.
 */
#include "telephony/sip/records.h"

namespace vortell::telephony::sip {

std::string AccountSpec::server_uri() const {
    std::string uri = "sip:" + config.server;
    if (config.port) uri += ":" + std::to_string(*config.port);
    if (config.transport == SipTransport::tcp) uri += ";transport=tcp";
    if (config.transport == SipTransport::tls) uri += ";transport=tls";
    return uri;
}

}  // namespace vortell::telephony::sip
