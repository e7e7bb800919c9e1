/*
 * Runs REGISTER exchanges: `register_once` has `make` build each request, sends it through the
 * endpoint and repeats it while digest challenges can be answered. The free functions then read a
 * 2xx for the granted lifetime and the reported address. Both stay in the object until the next
 * exchange begins, and `known_contact` merges the address into our own Contact. Call-ID, From tag
 * and the CSeq counter belong to the object, so its exchanges form one sequence.
 */
#include "telephony/sip/registration.h"

#include <charconv>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/util.h"
#include "telephony/sip/caller_identity.h"

namespace vortell::telephony::sip {

namespace asio = boost::asio;

namespace {

// The whole trimmed text has to be one decimal within 32 bits: " 3600 " gives 3600, while "3600s",
// "-1" and "4294967296" give nothing.
std::optional<std::uint32_t> read_u32(std::string_view text) {
    text = util::trim(text);
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::uint32_t> granted_expiry(const SipMessage& response, std::string_view contact) {
    std::vector<std::string> entries;
    // Contact may be repeated and one value may list several addresses, so they are flattened
    // first: the single-entry rule below counts addresses, not header lines.
    for (const auto& value : response.all("contact")) {
        for (auto& piece : split_addresses(value)) entries.push_back(std::move(piece));
    }
    for (const auto& e : entries) {
        if (ascii::iequals(addr_uri(e), contact)) {
            // An unreadable expires ends the search with nothing; only a missing one lets the
            // later sources be tried.
            if (auto v = header_param(e, "expires")) return read_u32(*v);
        }
    }
    if (entries.size() == 1) {
        if (auto v = header_param(entries.front(), "expires")) return read_u32(*v);
    }
    if (auto v = response.header("expires")) return read_u32(*v);
    return std::nullopt;
}

std::optional<std::uint32_t> min_expires(const SipMessage& response) {
    auto v = response.header("min-expires");
    if (!v) return std::nullopt;
    std::string_view text = util::trim(*v);
    // `std::from_chars` accepts no plus sign, so one is removed here: "+60" gives 60, "++60"
    // nothing.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    return read_u32(text);
}

std::optional<HostPort> reported_address(const SipMessage& response) {
    const auto via = response.header("via");
    if (!via) return std::nullopt;
    const auto received = header_param(*via, "received");
    const auto rport = header_param(*via, "rport");
    // An rport without a value is just the request's own flag coming back, not a port the
    // registrar saw.
    const bool has_rport = rport && !rport->empty();
    if (!received && !has_rport) return std::nullopt;
    // "SIP/2.0/UDP host:port;params"
    std::string_view sent_by = util::trim(std::string_view(*via).substr(0, via->find(';')));
    if (const auto sp = sent_by.find_first_of(" \t"); sp != std::string_view::npos) sent_by = util::trim(sent_by.substr(sp));
    HostPort hp;
    std::string_view host = sent_by;
    std::uint16_t port = 5060;
    // A bracketed IPv6 host has colons of its own, so its port is looked for only after the
    // bracket.
    if (sent_by.starts_with('[')) {
        const auto close = sent_by.find(']');
        host = sent_by.substr(1, close - 1);
        if (close + 1 < sent_by.size() && sent_by[close + 1] == ':') port = read_u32(sent_by.substr(close + 2)).value_or(5060);
    } else if (const auto colon = sent_by.rfind(':'); colon != std::string_view::npos) {
        host = sent_by.substr(0, colon);
        port = static_cast<std::uint16_t>(read_u32(sent_by.substr(colon + 1)).value_or(5060));
    }
    // With sent-by h:5070, "received=r;rport=40000" gives r and 40000; without rport the port
    // stays 5070, without received the host stays h.
    hp.host = received ? *received : std::string(host);
    hp.port = has_rport ? static_cast<std::uint16_t>(read_u32(*rport).value_or(port)) : port;
    return hp;
}

std::string contact_at(std::string_view contact, const HostPort& at) {
    const auto user_end = contact.find('@');
    // Without a user part the host starts after the scheme's colon. "sip:u@h:5060;x=1" at host p,
    // port 9 becomes "sip:u@p:9;x=1".
    const std::size_t host_start = user_end == std::string_view::npos ? contact.find(':') + 1 : user_end + 1;
    std::size_t host_end = contact.find_first_of(";?", host_start);
    if (host_end == std::string_view::npos) host_end = contact.size();
    const std::string host = at.host.find(':') != std::string::npos ? "[" + at.host + "]" : at.host;
    return fmt::format("{}{}:{}{}", contact.substr(0, host_start), host, at.port, contact.substr(host_end));
}

std::string Registration::known_contact() const { return public_ ? contact_at(contact_, *public_) : contact_; }

Registration::Registration(std::shared_ptr<Endpoint> endpoint, DigestCredentials credentials, std::string server_uri,
                           std::string contact)
    : endpoint_(std::move(endpoint)),
      credentials_(std::move(credentials)),
      server_uri_(std::move(server_uri)),
      contact_(std::move(contact)),
      call_id_(random_token(24)),
      from_tag_(random_token(12)) {
    const auto hp = uri_host_port(server_uri_);
    std::string host = hp ? hp->host : std::string{};
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    aor_ = fmt::format("sip:{}@{}", credentials_.username, host);
}

SipMessage Registration::make(std::uint32_t expires) {
    SipMessage m;
    m.method = "REGISTER";
    m.uri = server_uri_;
    m.add("Via", endpoint_->via());
    m.add("From", fmt::format("<{}>;tag={}", aor_, from_tag_));
    m.add("To", fmt::format("<{}>", aor_));
    m.add("Call-ID", call_id_);
    m.add("CSeq", fmt::format("{} REGISTER", ++cseq_));
    m.add("Contact", fmt::format("<{}>", contact_));
    m.add("Expires", std::to_string(expires));
    m.add("Allow", "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, REFER");
    return m;
}

asio::awaitable<ClientResult> Registration::register_once(std::uint32_t expires) {
    // Cleared first, so that after a failed exchange no old grant is reported and `known_contact`
    // falls back to our own Contact.
    granted_.reset();
    public_.reset();
    // One credential per realm: a proxy's 407 and then the registrar's 401 are both answered.
    Authorizer auth(credentials_);
    for (int attempt = 0;; ++attempt) {
        // Building the request anew gives each retry the next CSeq. Four answered challenges mean
        // at most five REGISTERs, numbered 1 to 5 on a new object.
        SipMessage req = make(expires);
        auth.apply(req, "REGISTER", server_uri_);
        auto sending = endpoint_->request(std::move(req));
        auto result = co_await std::move(sending);
        if (!result) co_return result;
        const std::uint16_t code = result->status;
        if ((code == 401 || code == 407) && attempt < kMaxChallenges && auth.take(*result)) continue;
        if (code >= 200 && code < 300) {
            // `sip::` is needed because the member of the same name hides the free function. The
            // match is against `contact_`, the URI that `make` sent.
            granted_ = sip::granted_expiry(*result, contact_);
            public_ = sip::reported_address(*result);
        }
        co_return result;
    }
}

}  // namespace vortell::telephony::sip
