/*
 * Derives registrar addresses from a Twilio SIP domain and an edge by string work alone, tests
 * stored provisioning for completeness, and supplies the errors for a missing account or
 * provisioner.
 */
#include "telephony/sip/twilio_sip.h"

#include <algorithm>

#include "core/i18n.h"

namespace vortell::telephony::sip {
namespace {

constexpr std::string_view kTwilioDomain = "twilio.com";
constexpr std::string_view kSipDomainSuffix = ".sip.twilio.com";

constexpr i18n::Text kNoProvisioning{"Conectarea Twilio prin SIP nu este încă disponibilă în această versiune.",
                                     "Twilio over SIP isn't available in this version yet.",
                                     "Twilio tramite SIP non è ancora disponibile in questa versione.",
                                     "Twilio por SIP aún no está disponible en esta versión."};

constexpr i18n::Text kNotConnected{"Contul Twilio nu este conectat. Conectează-l în Numere și SIP.",
                                   "The Twilio account isn't connected. Connect it in Numbers & SIP.",
                                   "L'account Twilio non è collegato. Collegalo da Numeri e SIP.",
                                   "La cuenta de Twilio no está conectada. Conéctala desde Números y SIP."};

// Tests presence only: an empty string that is stored still counts as set.
bool set(const std::optional<std::string>& v) { return v.has_value(); }

}  // namespace

// The admission code also returns this when the host has no Twilio client factory, so the redirect
// to the owner fails with a readable reason.
AppError twilio_not_connected() { return AppError::make(ErrorCode::missing_key, i18n::Phrase(kNotConnected)); }

bool is_twilio_edge(std::string_view edge) {
    // Exact, case-sensitive match: "dublin" passes, "Dublin" and an empty edge don't.
    return std::find(kTwilioEdges.begin(), kTwilioEdges.end(), edge) != kTwilioEdges.end();
}

TwilioRegistrar twilio_registrar(std::string_view domain_name, std::string_view edge, SipTransport transport) {
    const auto at = domain_name.rfind(kSipDomainSuffix);
    // A view into the caller's string; the formatting below copies it, so the result owns its
    // text.
    const std::string_view label = at == std::string_view::npos ? std::string_view{} : domain_name.substr(0, at);
    TwilioRegistrar r;
    if (transport == SipTransport::tls) {
        // For "acme.sip.twilio.com" on "dublin", the server stays "acme.sip.twilio.com" and only
        // the proxy, "sip.dublin.twilio.com:5061", carries the edge.
        r.server = fmt::format("{}{}", label, kSipDomainSuffix);
        r.outbound_proxy = fmt::format("sip.{}.{}:5061", edge, kTwilioDomain);
    } else {
        // The same input gives "acme.sip.dublin.twilio.com" here, and the proxy stays empty.
        r.server = fmt::format("{}.sip.{}.{}", label, edge, kTwilioDomain);
    }
    return r;
}

std::optional<std::string> twilio_ready(const StoredAccount& account) {
    const auto& t = account.config.twilio;
    // The test of `t` must come first, since the others dereference it.
    if (!t || !set(t->domain_sid) || !set(t->registration_mapping_sid) || !set(t->build_sid) ||
        !set(t->function_domain)) {
        return std::nullopt;
    }
    return t->function_domain;
}

MakeTwilioProvisioner pending_twilio_provisioner() {
    // Making the provisioner function succeeds; the error appears only when it is called.
    return []() -> Result<std::shared_ptr<TwilioProvisioner>> {
        return fail(AppError::make(ErrorCode::coming_soon, i18n::Phrase(kNoProvisioning)));
    };
}

}  // namespace vortell::telephony::sip
