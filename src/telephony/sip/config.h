// The configuration of one SIP account (`SipConfig`) with its enumerations and the resources a
// carrier integration created for it.
//
// One JSON form everywhere: the `config` column of `sip_accounts`, the `config` member of the
// account records the front end lists and sends, and the rows an export carries.
// - Writing: all 21 keys in declaration order, absent optionals as null, nested resources as
//   objects with all their keys, `codecs` as an array of codec strings.
// - Reading: every key may be missing (it takes the default below); keys that are not fields are
//   skipped and vanish on the next write; null only for the optional fields; an integer outside a
//   field's width, or an enumeration or codec string not listed (lower case only), fails the
//   whole reading. From text (`json::from_text`) a repeated key fails and trailing text fails.
//   The array form (values in declaration order, trailing ones defaulted) is read, never written.
//
// Equality is field by field over all 21 fields, nested resources included; `codecs` compares in
// order. A restart compares the stored configuration with the running one this way.
//
// The account's password is never part of these records: it lives in the vault under
// "sip:{account id}:password".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "telephony/sip/codec.h"

namespace vortell::telephony::sip {

// Who set the account up. In memory and in the `kind` column; written, never read from JSON (a
// stored text other than these four reads as generic).
enum class SipAccountKind : std::uint8_t {
    twilio,   // Twilio SIP provisioning
    generic,  // the owner, for any PBX or SIP service
    telnyx,   // the Telnyx integration
    zadarma,  // the Zadarma integration
};
VORTELL_JSON_ENUM(SipAccountKind, "twilio", "generic", "telnyx", "zadarma")

enum class SipMode : std::uint8_t {
    register_,  // the user agent registers with the server
    ip_trunk,   // a trunk without registration: read, refused when saved
};
VORTELL_JSON_ENUM(SipMode, "register", "ip_trunk")

enum class SipTransport : std::uint8_t { udp, tcp, tls };
VORTELL_JSON_ENUM(SipTransport, "udp", "tcp", "tls")

// How the caller's key presses arrive.
enum class DtmfMode : std::uint8_t {
    rfc4733,  // telephone events in the RTP stream
    info,     // SIP INFO requests
    both,
};
VORTELL_JSON_ENUM(DtmfMode, "rfc4733", "info", "both")

// How a call is transferred to a person.
enum class TransferMode : std::uint8_t {
    refer,        // SIP REFER to the PBX
    rest_twilio,  // Twilio's REST interface (the Twilio-managed account)
    none,
};
VORTELL_JSON_ENUM(TransferMode, "refer", "rest_twilio", "none")

// Where the called number (DID) of an incoming INVITE is read.
enum class DidSource : std::uint8_t {
    to,           // the To header
    request_uri,  // the Request-URI
    diversion,    // the first Diversion header
    header,       // the header named in `did_header`
};
VORTELL_JSON_ENUM(DidSource, "to", "request_uri", "diversion", "header")

// What Twilio SIP provisioning created or reused for the account.
struct TwilioSipResources {
    std::optional<std::string> domain_name;  // the SIP domain's full name
    std::optional<std::string> domain_sid;
    std::optional<std::string> credential_list_sid;
    std::optional<std::string> credential_sid;
    std::optional<std::string> registration_mapping_sid;
    std::optional<std::string> service_sid;  // the Functions (Serverless) service
    std::optional<std::string> service_unique_name;
    std::optional<std::string> environment_sid;
    std::optional<std::string> function_sid;
    std::optional<std::string> build_sid;
    std::optional<std::string> function_domain;  // host name the deployed function is served under
    std::optional<std::string> code_hash;        // hash of the deployed function code

    bool operator==(const TwilioSipResources&) const = default;
};
constexpr auto json_record(const TwilioSipResources*) {
    using R = TwilioSipResources;
    return json::record<R>(
        "TwilioSipResources", json::def("domain_name", &R::domain_name), json::def("domain_sid", &R::domain_sid),
        json::def("credential_list_sid", &R::credential_list_sid), json::def("credential_sid", &R::credential_sid),
        json::def("registration_mapping_sid", &R::registration_mapping_sid),
        json::def("service_sid", &R::service_sid), json::def("service_unique_name", &R::service_unique_name),
        json::def("environment_sid", &R::environment_sid), json::def("function_sid", &R::function_sid),
        json::def("build_sid", &R::build_sid), json::def("function_domain", &R::function_domain),
        json::def("code_hash", &R::code_hash));
}

// The Telnyx credential connection of the Telnyx account.
struct TelnyxSipResources {
    std::optional<std::string> connection_id;
    std::optional<std::string> connection_name;

    bool operator==(const TelnyxSipResources&) const = default;
};
constexpr auto json_record(const TelnyxSipResources*) {
    using R = TelnyxSipResources;
    return json::record<R>("TelnyxSipResources", json::def("connection_id", &R::connection_id),
                           json::def("connection_name", &R::connection_name));
}

// The default of every member is the default configuration a new account form starts from.
struct SipConfig {
    SipMode mode = SipMode::register_;
    // A domain name or an IP address; once saved the host alone, without scheme or port.
    std::string server;
    std::optional<std::uint16_t> port;  // absent: the transport's default
    SipTransport transport = SipTransport::udp;
    std::string username;  // the SIP user (extension)
    std::optional<std::string> auth_username;  // only when it differs from `username`
    std::optional<std::string> realm;          // absent: the realm the server asks for
    std::optional<std::string> outbound_proxy;  // "host[:port]" of an SBC the carrier requires
    std::uint32_t register_expires = 600;       // [s] lifetime asked of the registrar
    bool keepalive = true;                      // periodic OPTIONS keep a NAT mapping open
    std::uint32_t keepalive_interval_s = 25;
    std::vector<Codec> codecs{Codec::g722, Codec::pcmu, Codec::pcma};  // in order of preference
    DtmfMode dtmf_mode = DtmfMode::rfc4733;
    TransferMode transfer_mode = TransferMode::refer;
    DidSource did_source = DidSource::to;
    std::optional<std::string> did_header;  // when `did_source` is header
    bool tls_verify = true;                 // off only for an own PBX with a self-signed certificate
    std::uint32_t max_calls = 4;            // calls at once; further ones are refused
    std::optional<std::string> twilio_edge;
    std::optional<TwilioSipResources> twilio;
    std::optional<TelnyxSipResources> telnyx;

    bool operator==(const SipConfig&) const = default;
};
constexpr auto json_record(const SipConfig*) {
    using C = SipConfig;
    return json::record<C>(
        "SipConfig", json::def("mode", &C::mode), json::def("server", &C::server), json::def("port", &C::port),
        json::def("transport", &C::transport), json::def("username", &C::username),
        json::def("auth_username", &C::auth_username), json::def("realm", &C::realm),
        json::def("outbound_proxy", &C::outbound_proxy), json::def("register_expires", &C::register_expires),
        json::def("keepalive", &C::keepalive), json::def("keepalive_interval_s", &C::keepalive_interval_s),
        json::def("codecs", &C::codecs), json::def("dtmf_mode", &C::dtmf_mode),
        json::def("transfer_mode", &C::transfer_mode), json::def("did_source", &C::did_source),
        json::def("did_header", &C::did_header), json::def("tls_verify", &C::tls_verify),
        json::def("max_calls", &C::max_calls), json::def("twilio_edge", &C::twilio_edge),
        json::def("twilio", &C::twilio), json::def("telnyx", &C::telnyx));
}

}  // namespace vortell::telephony::sip
