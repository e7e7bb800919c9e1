// libcurl's multi interface driven by Asio.
//
// Every curl call happens on one strand (`Engine::strand`). curl tells us which sockets it wants
// watched (socket callback) and when to call it back (timer callback); each watched socket is an
// Asio descriptor on that strand. Invariants:
// - Sockets curl opens through us are closed by us when curl asks (close-socket callback), after
//   the descriptor has let go of the fd (`release`), so Asio never closes an fd curl still uses
//   and never watches a number the kernel has handed to someone else.
// - Each wait carries the generation of its socket entry; cancelling or changing what we wait
//   for bumps the generation, so a handler of an old wait (or a reused fd number) does nothing.
// - The write callback never blocks: when the reader holds `max_buffered_bytes` unread, it asks
//   curl to pause, and the reader resumes the transfer once it has drained half of that.
// - Handlers hold the engine only weakly; whoever drops the last handle destroys it, and no
//   handler can be running then.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <variant>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "core/regular_file.h"
#include "platform/http/http.h"
#include "platform/runtime/channel.h"

namespace vortell::platform::http {

namespace asio = boost::asio;

namespace detail {

// One message from the strand to the reader. `kind` tells which fields are filled: headers uses
// status, header_lines and redirect_url, bytes uses data, failed uses error, done uses none. A
// response arrives as headers, then any number of bytes, then done or failed; failed can also come
// first, when no response was received.
struct Event {
    enum Kind { headers, bytes, done, failed } kind = done;
    std::string data;
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> header_lines;
    std::optional<std::string> redirect_url;
    Error error;
};

struct Engine;

// State of one request, shared by the engine's map and the reader's `Response::Impl`. curl keeps
// raw pointers into it (errbuf, body, header_list, the callback data), so it must outlive `easy`;
// the map entry holds it until the handle is being removed.
struct Transfer {
    CURL* easy = nullptr;  // strand only; null once removed
    curl_slist* header_list = nullptr;
    std::string url;
    std::string body;
    // `Request::body_file`, read by curl from its start: `upload_sent` of `upload_bytes` so far.
    std::shared_ptr<const regular_file::OpenFile> upload;
    std::uint64_t upload_bytes = 0;
    std::uint64_t upload_sent = 0;
    // Events leave here for the reader; a send that returns false tells on_write that nobody reads
    // any more.
    runtime::Sender<Event> tx;
    std::size_t max_buffered = 0;
    bool follow = false;
    bool headers_sent = false;  // strand only
    std::vector<std::pair<std::string, std::string>> header_lines;  // strand only
    char errbuf[CURL_ERROR_SIZE] = {};

    // Guards the two fields below, which the strand and the reader's executor both touch. Checking
    // `queued` and setting `paused` happen under one lock, so the reader cannot drain the buffer
    // in between and miss that it has to resume.
    std::mutex mu;
    std::size_t queued = 0;  // GUARDED_BY(mu): bytes sent to the reader and not yet taken
    bool paused = false;     // GUARDED_BY(mu)

    std::weak_ptr<Engine> engine;
    Engine* owner = nullptr;  // alive while curl calls back for this transfer
    std::function<bool(std::string_view, std::uint16_t)> allow_peer;  // `Request::allow_peer`

    ~Transfer() {
        if (header_list) curl_slist_free_all(header_list);
    }
};

namespace {

// ASCII case-insensitive equality, for header names. The size test must come first because this
// form of std::equal reads as many characters of `b` as `a` has. The casts matter since
// std::tolower is undefined for negative char values.
bool ieq(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns a view into the same storage, so the result lives only as long as the text behind it. A
// line holding just CR LF becomes empty, which is how on_header finds the end of a header block.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Turns a curl result into an error kind and a message. `headers_seen` splits failures while
// receiving: a broken connection after the headers reached the reader is a body error, the same
// code before them is `other`.
Error classify(CURLcode rc, bool headers_seen, const Transfer& t) {
    Error e;
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: e.kind = ErrorKind::timeout; break;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: e.kind = ErrorKind::connect; break;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: e.kind = ErrorKind::invalid_request; break;
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_GOT_NOTHING:
        case CURLE_WRITE_ERROR:
            e.kind = headers_seen ? ErrorKind::body : ErrorKind::other;
            break;
        default: e.kind = ErrorKind::other; break;
    }
    // The error buffer holds details of this transfer and wins over curl's generic text for the
    // code.
    std::string msg = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
    // Removes the address from the message, wherever it occurs. The empty check is needed:
    // find("") matches at 0 and erasing nothing would loop forever.
    if (!t.url.empty()) {
        for (auto pos = msg.find(t.url); pos != std::string::npos; pos = msg.find(t.url))
            msg.erase(pos, t.url.size());
    }
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
    e.message = std::move(msg);
    return e;
}

}  // namespace

// Owns the curl multi handle and everything that drives it. Work enters through start, abort and
// resume, posted to the strand, and through socket and timer handlers; the handlers and resume go
// through action, which lets curl run and then collects finished transfers.
struct Engine : std::enable_shared_from_this<Engine> {
    // One watched fd. `want` is the last CURL_POLL_ mask curl gave, while `reading` and `writing`
    // say whether a wait of that direction is outstanding. Asio waits fire once, so the two can
    // differ until arm is called again.
    struct Sock {
        std::unique_ptr<asio::posix::stream_descriptor> sd;
        int want = 0;
        std::uint64_t gen = 0;
        bool reading = false;
        bool writing = false;
        bool owned = false;  // opened through our open-socket callback; we close it
        ~Sock() {
            if (sd) {
                boost::system::error_code ec;
                // Cancel, then release: the descriptor gives up the fd without closing it.
                // Destroying it unreleased would close an fd that belongs to curl or to
                // on_close_socket.
                sd->cancel(ec);
                sd->release();
            }
        }
    };

    Engine(asio::any_io_executor ex, ClientOptions opts)
        : executor(ex), strand(asio::make_strand(ex)), options(std::move(opts)), timer(strand),
          test_ca(test_ca_file().value_or("")) {
        global_init();
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }

    // Handles must leave the multi handle before they are cleaned up, and the multi handle must go
    // while `socks` still exists, because closing connections calls back into it.
    ~Engine() {
        for (auto& [easy, t] : transfers) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            t->easy = nullptr;
        }
        transfers.clear();
        curl_multi_cleanup(multi);  // closes pooled connections through on_close_socket
        socks.clear();
    }

    // ---- curl callbacks (all on the strand, inside a curl call) ----

    static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
        static_cast<Engine*>(self)->watch(fd, what);
        return 0;
    }

    // curl keeps a single timer per multi handle, so each call replaces the previous deadline; a
    // negative timeout only cancels. Even a timeout of 0 goes through the Asio timer, since curl
    // must not be re-entered from its own callback.
    static int on_timer(CURLM*, long timeout_ms, void* self) {
        auto* e = static_cast<Engine*>(self);
        e->timer.cancel();
        // Cancelling cannot recall a handler that is already queued with success. The raised
        // generation makes such a handler return without acting on the old deadline.
        ++e->timer_gen;
        if (timeout_ms < 0) return 0;
        e->timer.expires_after(std::chrono::milliseconds(timeout_ms));
        // weak_from_this also works while the engine is being destroyed, when curl may still call
        // here: the pointer is then simply expired, where shared_from_this would throw.
        e->timer.async_wait([w = e->weak_from_this(), gen = e->timer_gen](boost::system::error_code ec) {
            auto self = w.lock();
            if (!self || ec || gen != self->timer_gen) return;
            self->action(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    // Creates the socket itself so that the peer check runs on the resolved address before any
    // connection is made, and so that the descriptor is registered from the start. CURL_SOCKET_BAD
    // makes curl give up on this address.
    static curl_socket_t on_open_socket(void* p, curlsocktype purpose, curl_sockaddr* addr) {
        auto* t = static_cast<Transfer*>(p);
        auto* e = t->owner;
        if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
        if (t->allow_peer && !peer_allowed(*t, *addr)) return CURL_SOCKET_BAD;
        // SOCK_CLOEXEC sets the flag atomically, so a process started from another thread at this
        // moment does not inherit the connection.
        const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        // A stale entry under this number (a socket curl closed without telling us) lets go of
        // the fd first, so its descriptor can never close the new socket.
        e->socks.erase(fd);
        Sock& s = e->socks[fd];
        s.sd = std::make_unique<asio::posix::stream_descriptor>(e->strand, fd);
        s.owned = true;
        return fd;
    }

    // The address curl is about to connect to, put to the request's check.
    static bool peer_allowed(const Transfer& t, const curl_sockaddr& addr) {
        char ip[INET6_ADDRSTRLEN] = {};
        std::uint16_t port = 0;
        if (addr.family == AF_INET && addr.addrlen >= sizeof(sockaddr_in)) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&addr.addr);
            if (!::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip)) return false;
            port = ntohs(in->sin_port);
        } else if (addr.family == AF_INET6 && addr.addrlen >= sizeof(sockaddr_in6)) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr.addr);
            if (!::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip)) return false;
            port = ntohs(in6->sin6_port);
        } else {
            return false;  // no address a check could judge (a Unix socket): refused
        }
        return t.allow_peer(ip, port);
    }

    // Gets the engine, not the transfer, as its data: a pooled connection may be closed long after
    // the transfer that opened it is gone.
    static int on_close_socket(void* self, curl_socket_t fd) {
        auto* e = static_cast<Engine*>(self);
        e->socks.erase(fd);  // the descriptor lets go of the fd first (Sock's destructor)
        return ::close(fd);
    }

    // Called once per header line, for each response of the transfer. Collected lines are handed
    // over at the blank line, unless the response is only a step on the way: with `follow`, a 302
    // with a Location is held back, while a 304 without one is delivered at once.
    static size_t on_header(char* buf, size_t size, size_t n, void* p) {
        auto* t = static_cast<Transfer*>(p);
        const size_t len = size * n;
        std::string_view line(buf, len);
        // A status line opens a new response, so the lines of an interim 100 or of a followed
        // redirect are dropped and the reader sees only those of the last one.
        if (line.starts_with("HTTP/")) {
            t->header_lines.clear();
            return len;
        }
        if (trim_ascii(line).empty()) {
            long code = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
            bool has_location = false;
            for (auto& [k, v] : t->header_lines) has_location |= ieq(k, "location");
            const bool redirecting = t->follow && code >= 300 && code < 400 && has_location;
            // Codes below 200 are interim and a further status line follows them. Trailers after
            // the body can end up here too, but emit_headers sends nothing a second time.
            if (code >= 200 && !redirecting) emit_headers(*t);
            return len;
        }
        // Splits at the first colon only, so a value such as "host:8080" stays whole. Repeated
        // headers stay separate entries in their order of arrival.
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            t->header_lines.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                                         std::string(trim_ascii(line.substr(colon + 1))));
        }
        return len;
    }

    // Feeds the upload to curl. pread uses its own offset and leaves the file position alone, so
    // transfers sharing one open file do not disturb each other. A file that has grown is sent
    // only up to `upload_bytes`. With 10 bytes announced and 6 present, the first call returns 6
    // and the next one reads 0 and aborts.
    static size_t on_read(char* buf, size_t size, size_t n, void* p) {
        auto* t = static_cast<Transfer*>(p);
        const std::uint64_t left = t->upload_bytes - t->upload_sent;
        if (left == 0) return 0;
        // The minimum is taken in 64 bits before narrowing, so a large remainder cannot be
        // truncated to a small or zero count.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * n));
        ssize_t got = 0;
        do {
            got = ::pread(t->upload->fd(), buf, want, static_cast<off_t>(t->upload_sent));
        } while (got < 0 && errno == EINTR);
        // A file that ends before its announced size is cut: the request fails rather than
        // sending less than it said.
        if (got <= 0) return CURL_READFUNC_ABORT;
        t->upload_sent += static_cast<std::uint64_t>(got);
        return static_cast<size_t>(got);
    }

    // Sends the headers event at most once. on_header calls it at the end of the header block;
    // on_write and reap call it again so that the headers precede bytes and done on those paths as
    // well.
    static void emit_headers(Transfer& t) {
        if (t.headers_sent) return;
        t.headers_sent = true;
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        Event ev;
        ev.kind = Event::headers;
        ev.status = static_cast<std::uint16_t>(code);
        ev.header_lines = t.header_lines;
        if (!t.follow && code >= 300 && code < 400) ev.redirect_url = redirect_target(t);
        t.tx.send(std::move(ev));
    }

    // The Location of a redirect not followed, made absolute against the address asked (curl
    // itself knows it only once the transfer is over). Empty when it names no address at all.
    static std::optional<std::string> redirect_target(const Transfer& t) {
        const std::string* location = nullptr;
        for (const auto& [k, v] : t.header_lines) {
            if (ieq(k, "location")) location = &v;
        }
        if (!location) return std::nullopt;
        std::string out;
        CURLU* u = curl_url();
        char* full = nullptr;
        if (u && curl_url_set(u, CURLUPART_URL, t.url.c_str(), 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
            out = full;
        }
        // curl_free and curl_url_cleanup both accept null, so the failed paths need no branch of
        // their own.
        curl_free(full);
        curl_url_cleanup(u);
        return out;
    }

    // Passes body bytes to the reader or pauses the transfer. The limit is tested before adding,
    // so the buffer can exceed it by one block: with a limit of 100 and 90 queued, a block of 50
    // is taken (140) and the next one pauses.
    static size_t on_write(char* buf, size_t size, size_t n, void* p) {
        auto* t = static_cast<Transfer*>(p);
        const size_t len = size * n;
        emit_headers(*t);
        if (len == 0) return 0;
        {
            std::lock_guard lock(t->mu);
            if (t->queued >= t->max_buffered) {
                t->paused = true;
                // curl keeps the refused block and delivers it again after the transfer is
                // resumed, so nothing may be counted or sent before this return.
                return CURL_WRITEFUNC_PAUSE;
            }
            t->queued += len;
        }
        Event ev;
        ev.kind = Event::bytes;
        // The buffer belongs to curl and is valid only during the callback, hence the copy.
        ev.data.assign(buf, len);
        if (!t->tx.send(std::move(ev))) return 0;  // the reader is gone: abort the transfer
        return len;
    }

    // ---- socket watching ----

    void watch(curl_socket_t fd, int what) {
        auto it = socks.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it == socks.end()) return;
            if (!it->second.owned) {
                socks.erase(it);  // curl's own socket (resolver): curl closes it
                return;
            }
            // An owned socket stays in the map: curl may only be parking the connection in its
            // pool, with the fd still open. The entry goes in on_close_socket.
            stop_waits(it->second);
            it->second.want = 0;
            return;
        }
        if (it == socks.end()) {
            Sock& s = socks[fd];
            s.sd = std::make_unique<asio::posix::stream_descriptor>(strand, fd);
            it = socks.find(fd);
        }
        stop_waits(it->second);
        it->second.want = what;
        arm(fd);
    }

    // Clears the flags itself instead of leaving that to the cancelled handlers, because those
    // fail the generation check in ready and touch nothing.
    void stop_waits(Sock& s) {
        if (s.reading || s.writing) {
            boost::system::error_code ec;
            s.sd->cancel(ec);
        }
        s.reading = s.writing = false;
        ++s.gen;
    }

    // Starts the waits that are wanted and not yet outstanding, so calling it twice does no harm.
    // It takes the fd and not a reference because the entry may have vanished since the caller
    // last saw it.
    void arm(curl_socket_t fd) {
        auto it = socks.find(fd);
        if (it == socks.end()) return;
        Sock& s = it->second;
        if ((s.want & CURL_POLL_IN) && !s.reading) {
            s.reading = true;
            s.sd->async_wait(asio::posix::stream_descriptor::wait_read,
                             [w = weak_from_this(), fd, gen = s.gen](boost::system::error_code ec) {
                                 if (auto self = w.lock()) self->ready(fd, gen, CURL_CSELECT_IN, ec);
                             });
        }
        if ((s.want & CURL_POLL_OUT) && !s.writing) {
            s.writing = true;
            s.sd->async_wait(asio::posix::stream_descriptor::wait_write,
                             [w = weak_from_this(), fd, gen = s.gen](boost::system::error_code ec) {
                                 if (auto self = w.lock()) self->ready(fd, gen, CURL_CSELECT_OUT, ec);
                             });
        }
    }

    // A wait has ended. The generation check must precede any change, otherwise an old wait would
    // clear the flag of a newer one on the same fd. Errors other than a cancel are passed on as
    // CURL_CSELECT_ERR, so that curl fails the transfer itself.
    void ready(curl_socket_t fd, std::uint64_t gen, int what, boost::system::error_code ec) {
        auto it = socks.find(fd);
        if (it == socks.end() || it->second.gen != gen) return;  // stale wait
        if (what == CURL_CSELECT_IN) it->second.reading = false;
        else it->second.writing = false;
        if (ec == asio::error::operation_aborted) return;
        action(fd, ec ? CURL_CSELECT_ERR : what);
        arm(fd);  // still wanted? wait again (the entry may be gone or replaced: arm looks it up)
    }

    // The one place where curl is told to make progress; CURL_SOCKET_TIMEOUT stands for "no
    // socket, look at your timers". A transfer may finish in any such call, so reap always
    // follows.
    void action(curl_socket_t fd, int what) {
        int running = 0;
        curl_multi_socket_action(multi, fd, what, &running);
        reap();
    }

    // Collects finished transfers and sends each its closing event. The handle and result are
    // copied first, because the message is invalid once the handle leaves the multi handle.
    void reap() {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            CURL* easy = m->easy_handle;
            const CURLcode rc = m->data.result;
            auto it = transfers.find(easy);
            if (it == transfers.end()) continue;
            // A copy of the shared pointer keeps the transfer alive after its map entry is erased.
            auto t = it->second;
            transfers.erase(it);
            if (rc == CURLE_OK) {
                // Must run before the handle is cleaned up, since it asks the handle for the
                // response code. It matters for a response that ended without its headers having
                // been emitted.
                emit_headers(*t);
                t->tx.send(Event{});
            } else {
                Event ev;
                ev.kind = Event::failed;
                ev.error = classify(rc, t->headers_sent, *t);
                t->tx.send(std::move(ev));
            }
            // Removal comes before cleanup, as curl requires; clearing `easy` then turns an abort
            // or resume that is still queued into a no-op.
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            t->easy = nullptr;
        }
    }

    // ---- transfers ----

    void start(std::shared_ptr<Transfer> t, Request req) {
        CURL* easy = curl_easy_init();
        if (!easy) {
            Event ev;
            ev.kind = Event::failed;
            ev.error = {ErrorKind::other, "curl_easy_init failed"};
            t->tx.send(std::move(ev));
            return;
        }
        t->easy = easy;
        t->owner = this;
        t->allow_peer = std::move(req.allow_peer);
        t->url = req.url;
        // curl does not copy POSTFIELDS, so the body has to live in the transfer for as long as
        // the handle does.
        t->body = std::move(req.body);
        std::optional<curl_off_t> upload_size;
        if (req.body_file) {
            if (!req.body_file->file || req.body_file->file->fd() < 0) {
                curl_easy_cleanup(easy);
                t->easy = nullptr;
                Event ev;
                ev.kind = Event::failed;
                ev.error = {ErrorKind::invalid_request, "no open file to send"};
                t->tx.send(std::move(ev));
                return;
            }
            t->upload = std::move(req.body_file->file);
            t->upload_bytes = req.body_file->size_bytes;
            upload_size = static_cast<curl_off_t>(t->upload_bytes);
        }
        curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
        curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
        // Keeps curl from using signals for timeouts, which would not work in a process with
        // several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (options.tls12_or_later) {
            curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        }
        // The test CA replaces the bundle file only: the system's certificate folder is still
        // searched, and verification stays on.
        if (!test_ca.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, test_ca.c_str());
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, t->follow ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout.count()));
        if (!options.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
        if (req.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout->count()));
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, t.get());
        // A pooled connection would be reused without opening a socket, and allow_peer would never
        // be asked.
        if (t->allow_peer) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::on_write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());

        const char* custom = nullptr;
        switch (req.method) {
            case Method::get: break;
            case Method::head: curl_easy_setopt(easy, CURLOPT_NOBODY, 1L); break;
            case Method::post: curl_easy_setopt(easy, CURLOPT_POST, 1L); break;
            // CUSTOMREQUEST changes only the verb; whether a body goes along is decided by the
            // options set below.
            case Method::put: custom = "PUT"; break;
            case Method::patch: custom = "PATCH"; break;
            case Method::del: custom = "DELETE"; break;
        }
        if (custom) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, custom);
        if (upload_size) {
            // Read from the local file on the network strand, 16 KiB at a time.
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Engine::on_read);
            curl_easy_setopt(easy, CURLOPT_READDATA, t.get());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, *upload_size);
        } else if (req.method == Method::post || !t->body.empty()) {
            // A POST takes this branch even with an empty body: without POSTFIELDS curl would ask
            // its default read function, which reads standard input.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body.data());
            // The explicit size lets the body contain zero bytes; otherwise curl would measure it
            // with strlen.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        }
        for (const auto& h : req.headers) {
            // curl reads "Name:" as an order to remove that header. The form "Name;" is its way to
            // send one with an empty value.
            const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
            t->header_list = curl_slist_append(t->header_list, line.c_str());
        }
        // Suppresses curl's own "Expect: 100-continue", so a larger body is sent without first
        // waiting for the server's interim answer.
        t->header_list = curl_slist_append(t->header_list, "Expect:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);

        // Entered in the map first, so the transfer is owned before curl knows its handle. Adding
        // the handle makes curl request a timeout through on_timer, and that timer starts the
        // transfer.
        transfers.emplace(easy, t);
        curl_multi_add_handle(multi, easy);
    }

    // The reader dropped the response: end the transfer (its connection is closed, not reused).
    void abort(const std::shared_ptr<Transfer>& t) {
        if (!t->easy) return;
        CURL* easy = t->easy;
        transfers.erase(easy);
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        t->easy = nullptr;
    }

    // Runs after the reader has drained enough. curl_easy_pause may call on_write at once with the
    // block held back, which can pause the transfer again. The action call then lets curl continue
    // and collects the transfer if it has ended.
    void resume(const std::shared_ptr<Transfer>& t) {
        if (!t->easy) return;
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
        action(CURL_SOCKET_TIMEOUT, 0);
    }

    asio::any_io_executor executor;
    // Declared before `timer`, which is constructed from it.
    asio::any_io_executor strand;
    ClientOptions options;
    CURLM* multi = nullptr;
    asio::steady_timer timer;
    const std::string test_ca;  // empty: the system store alone
    std::uint64_t timer_gen = 0;
    std::unordered_map<curl_socket_t, Sock> socks;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
};

}  // namespace detail

// The reader's side of a transfer. It holds the engine strongly, so a response stays readable
// after the last Client is gone.
struct Response::Impl {
    std::shared_ptr<detail::Engine> engine;
    std::shared_ptr<detail::Transfer> transfer;
    runtime::Receiver<detail::Event> rx;
    bool ended = false;

    ~Impl() {
        if (!engine || !transfer) return;
        // Posted, because curl may be touched only on the strand. The lambda keeps engine and
        // transfer alive until it has run; for a finished transfer abort does nothing.
        asio::post(engine->strand, [e = engine, t = transfer] { e->abort(t); });
    }

    // The reader took `n` bytes: resume a paused transfer once half the buffer is free.
    void taken(std::size_t n) {
        bool resume = false;
        {
            std::lock_guard lock(transfer->mu);
            transfer->queued -= std::min(n, transfer->queued);
            if (transfer->paused && transfer->queued <= transfer->max_buffered / 2) {
                transfer->paused = false;
                resume = true;
            }
        }
        // Posted after the lock is released; resume can run on_write, which takes the same mutex.
        if (resume) asio::post(engine->strand, [e = engine, t = transfer] { e->resume(t); });
    }
};

Response::Response(Response&&) noexcept = default;
// Assigning over a response that is still being read destroys its Impl and so ends that transfer.
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

// Returns the first match when a header is repeated.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers_)
        if (detail::ieq(k, name)) return v;
    return std::nullopt;
}

// A chunk with neither data nor error marks the end of the body, and later calls repeat it. A
// timeout or a cancelled wait does not set `ended`, so the caller may ask again and continue with
// the same transfer.
asio::awaitable<Chunk> Response::next_chunk(std::chrono::steady_clock::time_point deadline) {
    if (!impl_ || impl_->ended) co_return Chunk{};
    for (;;) {
        auto got = co_await impl_->rx.receive_until(deadline);
        if (!got) {
            if (got.error() == runtime::Errc::timed_out)
                co_return Chunk{std::nullopt, Error{ErrorKind::timeout, "no data before the deadline"}};
            if (got.error() == runtime::Errc::cancelled)
                co_return Chunk{std::nullopt, Error{ErrorKind::other, "cancelled"}};
            impl_->ended = true;
            co_return Chunk{std::nullopt, Error{ErrorKind::body, "transfer ended unexpectedly"}};
        }
        switch (got->kind) {
            case detail::Event::headers: continue;
            case detail::Event::bytes:
                // Counted when handed to the caller, so a reader that stops calling lets the
                // buffer fill and the transfer pause.
                impl_->taken(got->data.size());
                co_return Chunk{std::move(got->data), std::nullopt};
            case detail::Event::done: impl_->ended = true; co_return Chunk{};
            case detail::Event::failed:
                impl_->ended = true;
                co_return Chunk{std::nullopt, std::move(got->error)};
        }
    }
}

// Collects the rest of the body, or returns the first error and drops what was collected. The
// limit is checked before appending: with 10 allowed and 6 held, a chunk of 4 fits and one of 5
// fails.
asio::awaitable<Chunk> Response::read_all(std::size_t max_bytes) {
    std::string all;
    for (;;) {
        auto c = co_await next_chunk();
        if (c.error) co_return c;
        if (!c.data) co_return Chunk{std::move(all), std::nullopt};
        if (all.size() + c.data->size() > max_bytes) {
            impl_.reset();  // stop the transfer now
            co_return Chunk{std::nullopt, Error{ErrorKind::body, "the response body is larger than allowed"}};
        }
        all += *c.data;
    }
}

Client Client::create(asio::any_io_executor ex, ClientOptions options) {
    // The engine must be owned by a shared_ptr, because its handlers find it through
    // weak_from_this.
    return Client(std::make_shared<detail::Engine>(std::move(ex), std::move(options)));
}

asio::any_io_executor Client::executor() const { return engine_->executor; }

// Checks the request, posts it to the strand and waits for the first event. Errors up to that
// point are returned here; once the headers have arrived, later ones come out of next_chunk.
asio::awaitable<SendResult> Client::send(Request request) const {
    SendResult out;
    if (request.url.empty()) {
        out.error = {ErrorKind::invalid_request, "empty address"};
        co_return out;
    }
    bool follow = request.follow_redirects;
    for (const auto& h : request.headers) {
        // CR or LF in a name or value would start another header line in the request, and a colon
        // or space would alter where the name ends. The error message leaves out the name of a
        // sensitive header.
        if (h.name.empty() || has_control_chars(h.name) || has_control_chars(h.value) ||
            h.name.find_first_of(": ") != std::string::npos) {
            out.error = {ErrorKind::invalid_request,
                         "header " + (h.sensitive ? std::string("(sensitive)") : h.name) + " holds characters that are not allowed"};
            co_return out;
        }
        // curl can repeat custom headers on the requests a redirect leads to, so one key header
        // turns following off for the whole request. The caller then gets the 3xx response with
        // its redirect_url.
        if (h.sensitive || is_key_header(h.name)) follow = false;
    }
    if (has_control_chars(request.url) || request.url.find(' ') != std::string::npos) {
        out.error = {ErrorKind::invalid_request, "the address holds characters that are not allowed"};
        co_return out;
    }

    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = runtime::channel<detail::Event>(ex);
    auto transfer = std::make_shared<detail::Transfer>();
    transfer->tx = std::move(tx);
    // At least 1: with a limit of 0, on_write would pause while nothing is queued, and no read
    // would ever come to resume the transfer.
    transfer->max_buffered = std::max<std::size_t>(engine_->options.max_buffered_bytes, 1);
    transfer->follow = follow;
    transfer->engine = engine_;

    // Built before the request is posted, so that leaving this coroutine early, even by an
    // exception, destroys it and ends the transfer. Its abort is posted after start and the strand
    // keeps that order.
    auto impl = std::make_unique<Response::Impl>();
    impl->engine = engine_;
    impl->transfer = transfer;
    impl->rx = std::move(rx);
    asio::post(engine_->strand, [e = engine_, t = transfer, r = std::move(request)]() mutable {
        e->start(std::move(t), std::move(r));
    });

    auto first = co_await impl->rx.receive();
    if (!first) {
        out.error = {ErrorKind::other, first.error() == runtime::Errc::cancelled ? "cancelled" : "transfer lost"};
        co_return out;  // impl's destructor ends the transfer
    }
    if (first->kind == detail::Event::failed) {
        out.error = std::move(first->error);
        co_return out;
    }
    Response res;
    res.status_ = first->status;
    res.headers_ = std::move(first->header_lines);
    res.redirect_url_ = std::move(first->redirect_url);
    if (first->kind == detail::Event::bytes) {
        // Cannot happen (headers always come first), kept for safety.
        impl->ended = false;
    } else if (first->kind == detail::Event::done) {
        impl->ended = true;
    }
    res.impl_ = std::move(impl);
    out.response.emplace(std::move(res));
    co_return out;
}

// The variable counts only together with VORTELL_TEST_BRIDGE=1. Set alone it is ignored with one
// warning per process, and the certificate settings stay as they are.
std::optional<std::string> test_ca_file() {
    const char* file = std::getenv(std::string(kTestCaVariable).c_str());
    if (file == nullptr || *file == '\0') return std::nullopt;
    const char* mode = std::getenv("VORTELL_TEST_BRIDGE");
    if (mode != nullptr && std::string_view(mode) == "1") return std::string(file);
    static std::once_flag warned;
    std::call_once(warned, [] {
        log::get("http").warn("http: {} este ignorată: aplicația nu rulează în modul de test (VORTELL_TEST_BRIDGE=1)",
                              kTestCaVariable);
    });
    return std::nullopt;
}

// Compares whole names without regard to case: "X-Api-Key" matches, "x-api-key-id" does not. A
// match makes send stop following redirects.
bool is_key_header(std::string_view name) {
    for (std::string_view k : {"authorization", "proxy-authorization", "cookie", "x-api-key", "api-key",
                               "x-goog-api-key", "xi-api-key", "ocp-apim-subscription-key"})
        if (detail::ieq(name, k)) return true;
    return false;
}

bool has_control_chars(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would count as control characters. Tab is allowed.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

// Builds the whole form in memory, with the part data copied unchanged. No parts gives just the
// closing boundary line.
FormBody multipart(const std::vector<FormPart>& parts) {
    // A boundary that cannot occur in any part: random-looking and checked.
    std::string boundary = "vortell-form-7f3a9c1e52b84d06";
    // Each clash makes the boundary longer: the suffix is "0", then "01", then "012". The loop
    // ends at the latest when the boundary is longer than the longest part.
    for (int i = 0;; ++i) {
        bool clash = false;
        for (const auto& p : parts) clash |= p.data.find(boundary) != std::string::npos;
        if (!clash) break;
        boundary += std::to_string(i);
    }
    // A quote mark would end the quoted value and a line break would start a new header line, so
    // each becomes an underscore: a"b is sent as a_b.
    auto quote = [](std::string_view s) {
        std::string q;
        for (char c : s) {
            if (c == '"' || c == '\r' || c == '\n') q += '_';
            else q += c;
        }
        return q;
    };
    FormBody out;
    out.content_type = "multipart/form-data; boundary=" + boundary;
    for (const auto& p : parts) {
        out.body += "--" + boundary + "\r\n";
        out.body += "Content-Disposition: form-data; name=\"" + quote(p.name) + "\"";
        if (p.filename) out.body += "; filename=\"" + quote(*p.filename) + "\"";
        out.body += "\r\n";
        if (p.content_type) out.body += "Content-Type: " + quote(*p.content_type) + "\r\n";
        out.body += "\r\n";
        out.body += p.data;
        // This line break belongs to the next boundary line, not to the data, so a part that ends
        // in a line break of its own keeps it.
        out.body += "\r\n";
    }
    out.body += "--" + boundary + "--\r\n";
    return out;
}

}  // namespace vortell::platform::http
