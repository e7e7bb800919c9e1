/*
 * Turns an account's configuration into a live SIP stack, one attempt at a time, with no state
 * kept between calls except the pin store reached through the host. A Target chosen from the
 * configuration goes to build_stack, which resolves it, finds the local address, opens the
 * transport, creates the endpoint and writes the Contact, strictly in that order because each step
 * uses the result of the one before. The first step that fails ends the attempt with a translated
 * phrase. server_addresses stands apart: it blocks its thread and gathers the addresses that
 * requests may come from.
 */
#include "telephony/sip/ua_connect.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <charconv>

#include <fmt/format.h>

#include "core/i18n.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/timeout.h"

namespace vortell::telephony::sip {

namespace asio = boost::asio;

namespace {

// The seconds in the DNS, TCP and TLS timeout sentences are fixed text, while the waits come from
// host.dns_limit, host.tcp_limit and host.tls_limit. A change to one of those limits needs the
// matching sentence changed in all four languages.
constexpr i18n::Text kDnsSlow{"DNS: „{}” nu a răspuns în 10 s.", "DNS: “{}” didn't respond within 10 s.",
                              "DNS: «{}» non ha risposto entro 10 s.", "DNS: «{}» no ha respondido en 10 s."};
constexpr i18n::Text kDnsFailed{"DNS: „{}” nu a putut fi găsit ({}).", "DNS: “{}” couldn't be found ({}).",
                                "DNS: impossibile trovare «{}» ({}).", "DNS: no se ha podido encontrar «{}» ({})."};
constexpr i18n::Text kDnsEmpty{"DNS: „{}” nu are adrese.", "DNS: “{}” has no addresses.",
                               "DNS: «{}» non ha indirizzi.", "DNS: «{}» no tiene direcciones."};
constexpr i18n::Text kNoRoute{"Nu există o rută de rețea către {}.", "There's no network route to {}.",
                              "Non esiste un percorso di rete verso {}.", "No hay ninguna ruta de red hacia {}."};
constexpr i18n::Text kTcpSlow{"TCP: {} nu a răspuns în 10 s.", "TCP: {} didn't respond within 10 s.",
                              "TCP: {} non ha risposto entro 10 s.", "TCP: {} no ha respondido en 10 s."};
constexpr i18n::Text kTlsSlow{"TLS: {} nu a răspuns în 15 s.", "TLS: {} didn't respond within 15 s.",
                              "TLS: {} non ha risposto entro 15 s.", "TLS: {} no ha respondido en 15 s."};
constexpr i18n::Text kTlsFailed{"TLS: conexiunea securizată a eșuat: {}", "TLS: the secure connection failed: {}",
                                "TLS: connessione sicura non riuscita: {}", "TLS: la conexión segura ha fallado: {}"};
constexpr i18n::Text kBadContact{"Contact invalid: {}", "Invalid Contact: {}", "Contact non valido: {}",
                                 "Contact no válido: {}"};

// Three outcomes: no value when the text is empty or has a non-digit, so the caller keeps the
// colon as part of the host; 0 when the number does not fit a port; else the port. Callers replace
// 0 with their default, so "sbc:70000" gives host "sbc" with the default port.
std::optional<std::uint16_t> read_port(std::string_view digits) {
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    unsigned v = 0;
    // from_chars reports an error for a number too big for unsigned, and the second test catches
    // those between 65536 and that limit.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc{} || v > 65535) return std::uint16_t{0};  // digits, but too large
    return static_cast<std::uint16_t>(v);
}

std::string endpoint_text(const SipEndpoint& e) {
    return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                               : fmt::format("{}:{}", e.address().to_string(), e.port());
}

// Blocks until the resolver answers, so it belongs on the blocking pool. `error` receives the
// getaddrinfo code, 0 on success; the addresses keep the resolver's order, which resolve relies on
// when it takes the first one.
std::vector<IpAddress> lookup(const std::string& name, int& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing one socket type keeps getaddrinfo from listing the same address once per type. It
    // does not tie the result to UDP, since only the addresses are used.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    error = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    std::vector<IpAddress> out;
    // On failure there is no result list to free, so returning here skips freeaddrinfo rightly.
    if (error != 0) return out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            asio::ip::address_v4::bytes_type b;
            // Both sides hold the address in network byte order, so the bytes are copied without
            // swapping.
            std::memcpy(b.data(), &sa->sin_addr, 4);
            out.emplace_back(asio::ip::address_v4(b));
        } else if (ai->ai_family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sa->sin6_addr, 16);
            out.emplace_back(asio::ip::address_v6(b));
        }
    }
    freeaddrinfo(res);
    return out;
}

}  // namespace

std::uint16_t default_port(SipTransport transport) { return transport == SipTransport::tls ? 5061 : 5060; }

Target ua_target(const SipConfig& c) {
    const std::uint16_t def = default_port(c.transport);
    if (c.outbound_proxy && !c.outbound_proxy->empty()) {
        const std::string& p = *c.outbound_proxy;
        const auto colon = p.rfind(':');
        if (colon != std::string::npos) {
            if (auto port = read_port(std::string_view(p).substr(colon + 1))) {
                return Target{p.substr(0, colon), *port == 0 ? def : *port};
            }
        }
        return Target{p, def};
    }
    // Only this branch reads the configured port; it belongs to the server and is not applied to a
    // proxy written without one.
    return Target{c.server, c.port.value_or(def)};
}

Target test_target(const SipConfig& c) {
    const std::uint16_t def = c.port.value_or(default_port(c.transport));
    const std::string text = c.outbound_proxy && !c.outbound_proxy->empty() ? *c.outbound_proxy : c.server;
    // An IPv6 literal has at least two colons and so stays whole with the default port, while
    // "sbc:5080" is split into "sbc" and 5080.
    if (std::count(text.begin(), text.end(), ':') == 1) {
        const auto colon = text.find(':');
        if (auto port = read_port(std::string_view(text).substr(colon + 1))) {
            return Target{text.substr(0, colon), *port == 0 ? def : *port};
        }
    }
    return Target{text, def};
}

asio::awaitable<std::expected<SipEndpoint, i18n::Phrase>> resolve(const UaHost& host, std::string name,
                                                                 std::uint16_t port) {
    boost::system::error_code ec;
    // A literal address returns here without a DNS query, so it works even when no resolver can be
    // reached.
    const auto ip = asio::ip::make_address(name, ec);
    if (!ec) co_return SipEndpoint(ip, port);
    struct Found {
        std::vector<IpAddress> addresses;
        int error = 0;
    };
    // The job owns its copy of the name, because getaddrinfo cannot be interrupted and may still
    // be running after the wait below has timed out.
    auto work = runtime::spawn_blocking(*host.blocking, [name] {
        Found f;
        f.addresses = lookup(name, f.error);
        return f;
    });
    auto timed = co_await runtime::with_timeout(std::move(work), host.dns_limit);
    if (!timed) {
        if (timed.error() == runtime::Errc::timed_out) co_return std::unexpected(i18n::Phrase(kDnsSlow, name));
        co_return std::unexpected(i18n::Phrase(kDnsFailed, name, timed.error().message));
    }
    const Found& found = *timed;
    // Failures come in two layers: above, the job did not finish or could not run; here it ran and
    // getaddrinfo itself reported an error.
    if (found.error != 0) co_return std::unexpected(i18n::Phrase(kDnsFailed, name, gai_strerror(found.error)));
    if (found.addresses.empty()) co_return std::unexpected(i18n::Phrase(kDnsEmpty, name));
    // For an answer of one IPv6 address followed by two IPv4 ones, the second entry is taken; with
    // IPv6 only, the first.
    auto v4 = std::find_if(found.addresses.begin(), found.addresses.end(), [](const IpAddress& a) { return a.is_v4(); });
    co_return SipEndpoint(v4 != found.addresses.end() ? *v4 : found.addresses.front(), port);
}

std::set<IpAddress> server_addresses(const std::string& name, SipTransport transport) {
    std::set<IpAddress> out;
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(name, ec);
    if (!ec) {
        out.insert(ip);
        return out;
    }
    int error = 0;
    // The error code is ignored: a failed lookup yields an empty list, and the SRV query below
    // still gets its turn.
    for (const auto& a : lookup(name, error)) out.insert(a);
    const char* service = transport == SipTransport::udp ? "_sip._udp." : transport == SipTransport::tcp ? "_sip._tcp." : "_sips._tcp.";
    // A resolver state of its own, as several pool threads may run this at once. It must be closed
    // on every path after a successful res_ninit, so the code below skips bad records with
    // continue and does not return early.
    struct __res_state state {};
    if (res_ninit(&state) != 0) return out;
    unsigned char answer[4096];
    // A negative result covers a failed query as well as a name without SRV records; either way
    // the set keeps the addresses found so far.
    const int n = res_nquery(&state, (std::string(service) + name).c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
    if (n > 0) {
        ns_msg msg;
        if (ns_initparse(answer, n, &msg) == 0) {
            for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
                ns_rr rr;
                // The answer section can also hold other records, such as a CNAME that led to the
                // SRV ones; these are passed over.
                if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv) continue;
                char target[NS_MAXDNAME];
                // priority, weight, port (2 bytes each), then the target name
                if (ns_rr_rdlen(rr) < 7) continue;
                // The target follows the 6 bytes of fixed fields. dn_expand needs the bounds of
                // the whole message, because a compressed name may point back to an earlier part
                // of it.
                if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr) + 6, target, sizeof target) < 0) continue;
                for (const auto& a : lookup(target, error)) out.insert(a);
            }
        }
    }
    res_nclose(&state);
    return out;
}

asio::awaitable<std::expected<BuiltStack, i18n::Phrase>> build_stack(const UaHost& host, const AccountSpec& spec,
                                                                    Target target, asio::any_io_executor strand,
                                                                    bool remember_pin) {
    const SipConfig& c = spec.config;
    auto server = co_await resolve(host, target.host, target.port);
    if (!server) co_return std::unexpected(std::move(server).error());
    // The local address depends on the route to this particular server, which is why the name is
    // resolved first.
    const auto local_ip = local_ip_for(*server);
    if (!local_ip) co_return std::unexpected(i18n::Phrase(kNoRoute, endpoint_text(*server)));

    std::shared_ptr<Transport> transport;
    switch (c.transport) {
        case SipTransport::udp: {
            // UDP has no connection step, so a silent server is not noticed here; it shows up
            // later as a request without an answer.
            auto opened = open_udp(strand, *local_ip);
            if (!opened) co_return std::unexpected(transport_err(StackError{StackError::Kind::other, opened.error().text.str()}));
            transport = std::move(*opened);
            break;
        }
        case SipTransport::tcp: {
            auto connected = co_await connect_tcp(strand, *server, host.tcp_limit);
            if (!connected) {
                if (connected.error().timed_out) co_return std::unexpected(i18n::Phrase(kTcpSlow, endpoint_text(*server)));
                co_return std::unexpected(transport_err(StackError{StackError::Kind::other, connected.error().text.str()}));
            }
            transport = std::move(*connected);
            break;
        }
        case SipTransport::tls: {
            TlsOptions tls;
            // The name from the configuration, not the resolved address, is handed to TLS as the
            // server's name.
            tls.server_name = target.host;
            tls.verify = c.tls_verify;
            // The stored pin is read only with verification off; with it on, the pin store is
            // neither read nor written.
            if (!c.tls_verify && host.pins) tls.pin = host.pins->get(spec.id);
            auto connected = co_await connect_tls(strand, *server, tls, host.tls_limit);
            if (!connected) {
                if (connected.error().timed_out) co_return std::unexpected(i18n::Phrase(kTlsSlow, endpoint_text(*server)));
                co_return std::unexpected(i18n::Phrase(kTlsFailed, connected.error().text));
            }
            // Only a first contact stores a fingerprint: when a pin was already present it stays
            // as it is, and a caller that passes remember_pin as false leaves the store untouched.
            if (!c.tls_verify && !tls.pin && remember_pin && host.pins) {
                host.pins->set(spec.id, connected->fingerprint);
                ua_log().info("sip[{}]: certificatul serverului a fost memorat (verificarea TLS e oprită)", spec.label);
            }
            transport = std::move(connected->transport);
            break;
        }
    }
    Endpoint::Options options;
    options.target = *server;
    options.label = spec.label;
    auto endpoint = Endpoint::create(strand, transport, options);
    // The port is known only once the transport is open, so the Contact is built from the endpoint
    // and not from the configuration.
    const auto local = endpoint->local();
    // An IPv6 address needs brackets in a URI, or its colons would run into the port.
    const std::string host_text =
        local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
    // User 101 on local port 5062 over TCP gives a URI that starts with "sip:101@" and ends with
    // ":5062;transport=tcp". UDP gets no transport parameter.
    std::string contact = fmt::format("sip:{}@{}:{}", c.username, host_text, local.port());
    if (c.transport == SipTransport::tcp) contact += ";transport=tcp";
    if (c.transport == SipTransport::tls) contact += ";transport=tls";
    // The username is inserted as configured, so an unusual one can make the URI unparsable. The
    // endpoint already exists at this point and has to be shut down before leaving.
    if (!parses_as_uri(contact)) {
        endpoint->shutdown();
        co_return std::unexpected(i18n::Phrase(kBadContact, contact));
    }
    co_return BuiltStack{std::move(endpoint), std::move(contact), *local_ip, *server};
}

}  // namespace vortell::telephony::sip
