/*
 * Receives the browser's redirect at the end of a sign-in on a loopback socket and turns it into a
 * `CallbackParams` result or an error. `serve_once` starts an accept loop, which starts a
 * coroutine per connection; that one collects the request head, lets `handle_request` judge it,
 * writes the page and, if the request decides the sign-in, sends the outcome through a channel
 * back to `serve_once`. Parsing and page building touch no sockets and no listener state. The
 * acceptor, the socket list and the `closed` flag are shared, so they are used only on the
 * listener's strand once `bind` has returned.
 */
#include "providers/chatgpt/callback.h"

#include <array>
#include <map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/i18n.h"
#include "core/util.h"
#include "platform/runtime/channel.h"

namespace vortell::providers::chatgpt::callback {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using i18n::Text;

// Each `Text` holds one sentence in Romanian, English, Italian and Spanish, in that order. A
// placeholder has to appear in all four, since the same argument is formatted into whichever is
// shown.
constexpr Text kCannotListen{"Serverul local pentru conectarea la ChatGPT nu poate porni: {}",
                             "Can't start the local server for connecting to ChatGPT: {}",
                             "Impossibile avviare il server locale per collegarsi a ChatGPT: {}",
                             "No se puede iniciar el servidor local para conectarse a ChatGPT: {}"};
// Goes to the app as the error of the wait, while `kRejectedText` tells the browser about the same
// event. `kNoCode` and `kIncompleteText` are paired the same way.
constexpr Text kStateMismatch{
    "Răspunsul din browser nu corespunde încercării de conectare (alt state). Din motive de siguranță, "
    "conectarea a fost oprită; încearcă din nou.",
    "The response from the browser doesn't match the connection attempt (different state). For security, the "
    "connection was stopped; try again.",
    "La risposta del browser non corrisponde al tentativo di collegamento (state diverso). Per sicurezza, il "
    "collegamento è stato interrotto; riprova.",
    "La respuesta del navegador no coincide con el intento de conexión (state distinto). Por seguridad, la "
    "conexión se detuvo; inténtalo de nuevo."};
constexpr Text kNoCode{"OpenAI nu a trimis codul de autorizare. Încearcă să te conectezi din nou.",
                       "OpenAI didn't send the authorization code. Try connecting again.",
                       "OpenAI non ha inviato il codice di autorizzazione. Prova a collegarti di nuovo.",
                       "OpenAI no envió el código de autorización. Intenta conectarte de nuevo."};

// Pages: title, text.
constexpr Text kNotFoundTitle{"Pagina nu există", "Page not found", "Pagina non trovata", "Página no encontrada"};
constexpr Text kNotFoundText{"Această adresă nu face parte din conectarea ChatGPT.",
                             "This address isn't part of the ChatGPT connection.",
                             "Questo indirizzo non fa parte del collegamento ChatGPT.",
                             "Esta dirección no forma parte de la conexión con ChatGPT."};
constexpr Text kRejectedTitle{"Conectare respinsă", "Connection rejected", "Collegamento rifiutato",
                              "Conexión rechazada"};
constexpr Text kRejectedText{
    "Răspunsul nu corespunde încercării de conectare pornite din Vortell (parametrul state diferă). Pornește "
    "din nou conectarea din aplicație.",
    "The response doesn't match the connection attempt started from Vortell (the state parameter differs). "
    "Start connecting again from the app.",
    "La risposta non corrisponde al tentativo di collegamento avviato da Vortell (il parametro state è "
    "diverso). Avvia di nuovo il collegamento dall'app.",
    "La respuesta no coincide con el intento de conexión iniciado desde Vortell (el parámetro state es "
    "distinto). Vuelve a iniciar la conexión desde la aplicación."};
constexpr Text kNotMadeTitle{"Conectarea nu s-a făcut", "Connection not made", "Collegamento non effettuato",
                             "Conexión no realizada"};
constexpr Text kDeniedText{
    "Nu ai permis accesul. Conectarea nu s-a făcut; poți încerca oricând din nou din Vortell.",
    "You didn't allow access. The connection wasn't made; you can try again any time from Vortell.",
    "Non hai consentito l'accesso. Il collegamento non è stato effettuato; puoi riprovare quando vuoi da "
    "Vortell.",
    "No permitiste el acceso. La conexión no se realizó; puedes volver a intentarlo cuando quieras desde "
    "Vortell."};
// The placeholder takes text from the request, and `page` inserts its arguments unchanged, so the
// value must go through `html_escape` before it is formatted in.
constexpr Text kServiceErrorText{"OpenAI a întors eroarea „{}”. Întoarce-te în Vortell pentru detalii.",
                                 "OpenAI returned the error “{}”. Go back to Vortell for details.",
                                 "OpenAI ha restituito l'errore «{}». Torna in Vortell per i dettagli.",
                                 "OpenAI devolvió el error «{}». Vuelve a Vortell para ver los detalles."};
constexpr Text kIncompleteTitle{"Conectare incompletă", "Connection incomplete", "Collegamento incompleto",
                                "Conexión incompleta"};
constexpr Text kIncompleteText{
    "Lipsește codul de autorizare. Întoarce-te în Vortell și încearcă din nou.",
    "The authorization code is missing. Go back to Vortell and try again.",
    "Manca il codice di autorizzazione. Torna in Vortell e riprova.",
    "Falta el código de autorización. Vuelve a Vortell e inténtalo de nuevo."};
constexpr Text kDoneTitle{"Gata", "Done", "Fatto", "Listo"};
constexpr Text kDoneText{
    "Conexiunea ta ChatGPT a ajuns în Vortell. Poți închide această fereastră și te poți întoarce în aplicație.",
    "Your ChatGPT connection is back in Vortell. You can close this window and return to the app.",
    "Il tuo collegamento ChatGPT è tornato in Vortell. Puoi chiudere questa finestra e tornare all'app.",
    "Tu conexión con ChatGPT ha vuelto a Vortell. Puedes cerrar esta ventana y volver a la aplicación."};

// Handed to `fmt::format` as an argument and not as part of the format string, so its braces stay
// single.
constexpr std::string_view kStyle =
    "body{font:16px -apple-system,system-ui,sans-serif;max-width:520px;margin:15vh auto;padding:0 16px;"
    "color:#1d1d1f}h1{font-size:20px}@media(prefers-color-scheme:dark){body{background:#1c1c1e;color:#f2f2f7}}";

// Returns 0 to 15, or -1 for a character that is no hex digit; `form_decode` relies on the
// negative value to leave a malformed escape alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding: "+" is a blank, "%XX" a byte (a "%" without two hex
// digits stays as it is), the result read as UTF-8 with invalid sequences replaced.
std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return util::utf8_lossy(out);
}

// Splits on "&" and "=" before decoding, so an encoded "%26" or "%3D" stays inside its value. Only
// the first "=" separates: "state=x=y" gives "state" the value "x=y". A pair without "=" becomes a
// key with an empty value, and empty pairs, as in "a=1&&b=2", are skipped.
std::map<std::string, std::string> query_map(std::string_view query) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    // `start` may equal the size, after a trailing "&" or for an empty query; `substr` is still
    // valid there and yields an empty pair, and the missing "&" then ends the loop.
    while (start <= query.size()) {
        const auto amp = query.find('&', start);
        const std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            std::string key = form_decode(pair.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
            out[std::move(key)] = std::move(value);  // the last of a repeated key counts
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

// Folds a missing key and an empty value into one case, so "code=" is handled exactly like no code
// at all.
std::optional<std::string> non_empty(const std::map<std::string, std::string>& q, const char* key) {
    auto it = q.find(key);
    if (it == q.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::string answer(std::string_view status, const Text& title, std::string_view text) {
    return respond(status, page(title.get(), text));
}

}  // namespace

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the "&" of an entity just written is not escaped again: "a<b"
    // gives "a&lt;b".
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string page(std::string_view title, std::string_view text) {
    return fmt::format(
        "<!doctype html><html lang=\"{}\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width\"><title>Vortell · {}</title><style>{}</style></head><body><h1>{}</h1><p>{}</p>"
        "</body></html>",
        i18n::language_code(i18n::current_language()), title, kStyle, title, text);
}

// Content-Length counts bytes, which is what HTTP needs; the translated texts hold multi-byte
// characters, so a character count would cut the page short. `status_line` is only the code and
// reason, such as "404 Not Found".
std::string respond(std::string_view status_line, std::string_view page) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: "
        "no-store\r\nConnection: close\r\n\r\n{}",
        status_line, page.size(), page);
}

std::string page_ok() { return kDoneText.str(); }

Handled handle_request(std::string_view head, std::string_view expected_state) {
    // `line`, the words, `path` and `query` below are all views into this copy, so it must stay
    // alive and unchanged until `query_map` has made its own strings.
    const std::string text = util::utf8_lossy(head);
    std::string_view line(text);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Method and target: the first two words.
    std::vector<std::string_view> words;
    // "GET /auth/callback?code=abc&state=xyz HTTP/1.1" yields "GET" and
    // "/auth/callback?code=abc&state=xyz"; the version is never looked at. With fewer than two
    // words the missing ones are empty and the request ends in the 404 branch.
    std::size_t i = 0;
    while (i < line.size() && words.size() < 2) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    const std::string_view method = words.size() > 0 ? words[0] : std::string_view();
    const std::string_view target = words.size() > 1 ? words[1] : std::string_view();
    // The target read as a path on this host: an origin-form path, its query after "?", a
    // fragment dropped. Anything else is no address of ours.
    std::string_view path = target;
    std::string_view query;
    // The fragment goes first, so that a "?" inside it isn't taken for the start of the query:
    // "/auth/callback#x?code=1" has the right path and no parameters.
    if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    if (auto q = path.find('?'); q != std::string_view::npos) {
        query = path.substr(q + 1);
        path = path.substr(0, q);
    }
    // The path is compared without percent-decoding, so "/auth%2Fcallback" doesn't match. There is
    // no outcome here: a stray request, such as one for a site icon, must not end the wait.
    if (method != "GET" || !target.starts_with('/') || path != kPath)
        return Handled{answer("404 Not Found", kNotFoundTitle, kNotFoundText.get()), std::nullopt};

    const auto q = query_map(query);
    auto state = q.find("state");
    // Checked before any other parameter is used, so neither a code nor an error counts unless the
    // state matches. An empty state is refused even when `expected_state` is empty too.
    if (state == q.end() || state->second.empty() || state->second != expected_state)
        return Handled{answer("400 Bad Request", kRejectedTitle, kRejectedText.get()),
                       Result<CallbackParams>(fail(ErrorCode::unauthorized, i18n::Phrase(kStateMismatch)))};

    CallbackParams p{non_empty(q, "code"), non_empty(q, "client_id"), non_empty(q, "scope"), non_empty(q, "error"),
                     non_empty(q, "error_description")};
    // An error wins over a code that came with it. It is returned as a successful `Result` with
    // `error` set, so the caller has to look at that field before using `code`. The body is built
    // before `p` is moved from.
    if (p.error) {
        const std::string body = *p.error == "access_denied" ? kDeniedText.str()
                                                              : i18n::format(kServiceErrorText, html_escape(*p.error));
        return Handled{answer("200 OK", kNotMadeTitle, body), Result<CallbackParams>(std::move(p))};
    }
    if (!p.code)
        return Handled{answer("400 Bad Request", kIncompleteTitle, kIncompleteText.get()),
                       Result<CallbackParams>(fail(ErrorCode::provider, i18n::Phrase(kNoCode)))};
    return Handled{answer("200 OK", kDoneTitle, page_ok()), Result<CallbackParams>(std::move(p))};
}

// ---- the listener -----------------------------------------------------------------------------------

struct Listener::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(asio::any_io_executor ex) : strand(asio::make_strand(ex)), acceptor(strand) {}

    // REQUIRES: on `strand`.
    void close_now() {
        // `close` normally runs at least twice, when `serve_once` ends and again from the
        // destructor; the flag makes later calls do nothing.
        if (closed) return;
        closed = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        // Closing a socket completes its pending read or write with an error, which lets the
        // coroutine holding it finish.
        for (auto& weak : sockets)
            if (auto s = weak.lock()) s->close(ignored);
        sockets.clear();
    }

    // Declared ahead of `acceptor`, which is constructed from it; members are initialised in
    // declaration order.
    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;                          // on `strand`
    // Weak, because the connection's coroutine owns its socket; a finished connection just leaves
    // an expired entry behind.
    std::vector<std::weak_ptr<tcp::socket>> sockets;  // on `strand`
    bool closed = false;                              // on `strand`
    // Set once in `bind` before a `Listener` exists and not changed later, so `port()` reads it
    // without the strand.
    std::uint16_t port = 0;
};

Result<std::shared_ptr<Listener>> Listener::bind(asio::any_io_executor ex) {
    auto impl = std::make_shared<Impl>(std::move(ex));
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    impl->acceptor.open(at.protocol(), ec);
    // Each step runs only if the previous one succeeded, so `ec` keeps the first failure for the
    // message. Port 0 asks the system for a free port, and the real number is known only from
    // `local_endpoint` afterwards.
    if (!ec) impl->acceptor.bind(at, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ErrorCode::network, i18n::Phrase(kCannotListen, ec.message()));
    const auto local = impl->acceptor.local_endpoint(ec);
    if (ec) return fail(AppError::internal(ec.message()));
    impl->port = local.port();
    return std::shared_ptr<Listener>(new Listener(std::move(impl)));
}

Listener::~Listener() { close(); }

std::uint16_t Listener::port() const { return impl_->port; }

void Listener::close() {
    // Runs at once when already on the strand and is queued otherwise, so `close` can return
    // before the sockets are closed. The lambda holds its own reference to `Impl`, which keeps the
    // state alive when the call comes from the destructor.
    asio::dispatch(impl_->strand, [impl = impl_] { impl->close_now(); });
}

namespace {

using Outcome = Result<CallbackParams>;

asio::awaitable<void> serve_connection(std::shared_ptr<Listener::Impl> impl, std::shared_ptr<tcp::socket> sock,
                                       runtime::Sender<Outcome> out, std::string expected_state,
                                       std::chrono::milliseconds read_limit, runtime::Clock* clock) {
    // A silent or endless peer is dropped without an answer once its time is up.
    std::weak_ptr<tcp::socket> weak = sock;
    // Holds the socket weakly so that a waiting alarm doesn't keep a finished connection open.
    // Closing makes the pending read below fail, and the coroutine ends there without an outcome.
    auto on_time_up = [weak] {
        if (auto s = weak.lock()) {
            boost::system::error_code ignored;
            s->close(ignored);
        }
    };
    auto alarm = clock->alarm_at(clock->now() + read_limit, impl->strand, std::move(on_time_up));
    std::string head;
    std::array<char, kReadBytes> chunk{};
    for (;;) {
        auto [ec, n] = co_await sock->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        // A peer that hangs up or times out ends only its own connection; the wait goes on for
        // others.
        if (ec) co_return;
        head.append(chunk.data(), n);
        // Searches everything collected so far, as the blank line may be split across two reads,
        // for example "\r\n\r" and then "\n".
        if (head.find("\r\n\r\n") != std::string::npos) break;
        if (head.size() > kMaxRequestBytes) {
            boost::system::error_code ignored;
            sock->close(ignored);
            co_return;
        }
    }
    // The limit covers reading the head only; left running, the alarm could close the socket while
    // the page is being written.
    alarm->cancel();
    Handled handled = handle_request(head, expected_state);
    // `handled` lives in the coroutine frame, so the buffer stays valid during the write. A write
    // error is ignored on purpose: the sign-in result counts even if the browser has gone.
    auto [wec, written] = co_await asio::async_write(*sock, asio::buffer(handled.answer), asio::as_tuple(asio::use_awaitable));
    (void)wec;
    (void)written;
    boost::system::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
    sock->close(ignored);
    // Sent last, because receiving it makes `serve_once` return and close every socket; sent
    // earlier, it could cut off the page.
    if (handled.outcome) out.send(std::move(*handled.outcome));
}

// Holds `Impl` and not the `Listener`, so the owner can drop the listener while this loop is
// suspended. `clock` is a plain pointer and has to outlive the loop and the connections it starts.
asio::awaitable<void> accept_loop(std::shared_ptr<Listener::Impl> impl, runtime::Sender<Outcome> out,
                                  std::string expected_state, std::chrono::milliseconds read_limit,
                                  runtime::Clock* clock) {
    for (;;) {
        auto sock = std::make_shared<tcp::socket>(impl->strand);
        auto [ec] = co_await impl->acceptor.async_accept(*sock, asio::as_tuple(asio::use_awaitable));
        // An accept may have succeeded just before the close ran. Without this check its socket
        // would be added after the list was cleared, and nothing would close it until its own time
        // limit.
        if (impl->closed) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
            // A failed accept is not the end; a short pause keeps a persistent failure (no file
            // descriptors left) from spinning.
            asio::steady_timer pause(impl->strand, std::chrono::milliseconds(50));
            auto [pec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)pec;
            continue;
        }
        // Dropping expired entries at each accept keeps the list from growing with every
        // connection served.
        std::erase_if(impl->sockets, [](const std::weak_ptr<tcp::socket>& w) { return w.expired(); });
        impl->sockets.push_back(sock);
        // Connections run side by side, so one that stays silent doesn't hold up the real
        // callback. Each gets its own copy of the sender and of the expected state.
        asio::co_spawn(impl->strand, serve_connection(impl, sock, out, expected_state, read_limit, clock),
                       asio::detached);
    }
}

}  // namespace

Task<CallbackParams> serve_once(Listener& listener, std::string expected_state, std::chrono::milliseconds read_limit,
                                runtime::Clock& clock) {
    // `listener` itself must outlive this coroutine, since the guard below calls it on the way
    // out. Closing is final, so another sign-in needs a newly bound listener.
    std::shared_ptr<Listener::Impl> impl = listener.impl_;
    auto ends = runtime::channel<Outcome>(impl->strand);
    asio::co_spawn(impl->strand, accept_loop(impl, std::move(ends.first), std::move(expected_state), read_limit, &clock),
                   asio::detached);
    // Whatever ends this wait (a result, the attempt's cancellation) ends the listener with it.
    struct CloseOnExit {
        Listener& listener;
        ~CloseOnExit() { listener.close(); }
    } close_on_exit{listener};
    // Takes a single outcome, so the first deciding request settles the sign-in.
    auto got = co_await ends.second.receive();
    // Only the attempt cancelling this wait ends it without a result.
    if (!got) co_return fail(ErrorCode::cancelled, "the sign-in listener was stopped");
    co_return std::move(*got);
}

}  // namespace vortell::providers::chatgpt::callback
