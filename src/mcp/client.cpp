// Connecting (the transport chosen by the configuration), the connection record and the
// classification of failures.
#include <algorithm>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/i18n.h"
#include "core/util.h"
#include "mcp/client_impl.h"
#include "mcp/log_impl.h"
#include "mcp/naming.h"
#include "mcp/url.h"
#include "platform/http/http.h"
#include "platform/runtime/timeout.h"

namespace vortell::mcp::client {

namespace asio = boost::asio;

namespace {

// Rows 0 to 8 match kTable index for index, so a row added or moved in one table must be added or
// moved in the other. Row 9 is the fallback for text no pattern matches. Rows 0 and 1 have no
// placeholder, rows 2 to 8 take the host, and row 9 takes the failure's own text. Row 5 is also
// used directly by not_in_time.
constexpr i18n::Text kRows[] = {
    {"Serverul MCP a respins autentificarea (HTTP 401): tokenul nu se potrivește cu cel de pe server. Verifică să nu "
     "aibă ghilimele sau spații în plus; dacă serverul așteaptă alt antet decât Authorization, alege „Anteturi "
     "personalizate” la Autentificare.",
     "The MCP server rejected authentication (HTTP 401): the token doesn't match the one on the server. Check it has "
     "no extra quotes or spaces; if the server expects a header other than Authorization, choose “Custom headers” "
     "under Authentication.",
     "Il server MCP ha rifiutato l'autenticazione (HTTP 401): il token non corrisponde a quello sul server. "
     "Controlla che non abbia virgolette o spazi in più; se il server si aspetta un'intestazione diversa da "
     "Authorization, scegli «Intestazioni personalizzate» in Autenticazione.",
     "El servidor MCP rechazó la autenticación (HTTP 401): el token no coincide con el del servidor. Comprueba que "
     "no tenga comillas ni espacios de más; si el servidor espera un encabezado distinto de Authorization, elige "
     "«Encabezados personalizados» en Autenticación."},
    {"Serverul MCP a refuzat accesul (HTTP 403): tokenul nu are permisiunile necesare.",
     "The MCP server denied access (HTTP 403): the token doesn't have the required permissions.",
     "Il server MCP ha negato l'accesso (HTTP 403): il token non ha i permessi necessari.",
     "El servidor MCP denegó el acceso (HTTP 403): el token no tiene los permisos necesarios."},
    {"Nu am găsit serverul „{}” (DNS). Verifică adresa.", "Couldn't find the server “{}” (DNS). Check the address.",
     "Impossibile trovare il server «{}» (DNS). Controlla l'indirizzo.",
     "No se encontró el servidor «{}» (DNS). Comprueba la dirección."},
    {"Conexiune refuzată de {}: serverul nu rulează sau portul e greșit.",
     "Connection refused by {}: the server isn't running or the port is wrong.",
     "Connessione rifiutata da {}: il server non è in esecuzione o la porta è sbagliata.",
     "Conexión rechazada por {}: el servidor no está en marcha o el puerto es incorrecto."},
    {"Certificatul TLS al serverului {} nu este valid.", "The TLS certificate of the server {} isn't valid.",
     "Il certificato TLS del server {} non è valido.", "El certificado TLS del servidor {} no es válido."},
    {"Serverul MCP {} nu a răspuns la timp.", "The MCP server {} didn't respond in time.",
     "Il server MCP {} non ha risposto in tempo.", "El servidor MCP {} no respondió a tiempo."},
    {"Adresa nu există pe serverul {} (HTTP 404). Verifică URL-ul (de obicei se termină în /mcp sau /sse).",
     "The address doesn't exist on the server {} (HTTP 404). Check the URL (it usually ends in /mcp or /sse).",
     "L'indirizzo non esiste sul server {} (HTTP 404). Controlla l'URL (di solito termina con /mcp o /sse).",
     "La dirección no existe en el servidor {} (HTTP 404). Comprueba la URL (suele terminar en /mcp o /sse)."},
    {"Serverul {} nu acceptă MCP la această adresă (HTTP 405).",
     "The server {} doesn't accept MCP at this address (HTTP 405).",
     "Il server {} non accetta MCP a questo indirizzo (HTTP 405).",
     "El servidor {} no acepta MCP en esta dirección (HTTP 405)."},
    {"Conexiunea cu {} s-a întrerupt.", "The connection to {} was interrupted.", "La connessione con {} si è interrotta.",
     "La conexión con {} se interrumpió."},
    {"Conectarea la serverul MCP a eșuat: {}", "Connecting to the MCP server failed: {}",
     "La connessione al server MCP non è riuscita: {}", "La conexión con el servidor MCP falló: {}"},
};
constexpr i18n::Text kNoAnswerWithin{"Serverul MCP {} nu a răspuns în {} s.", "The MCP server {} didn't respond within {} s.",
                                     "Il server MCP {} non ha risposto entro {} s.",
                                     "El servidor MCP {} no respondió en {} s."};

constexpr i18n::Text kInvalidAnswer{"Serverul de instrumente a trimis un răspuns care nu este valid.",
                                    "The tool server sent an answer that isn't valid.",
                                    "Il server degli strumenti ha inviato una risposta non valida.",
                                    "El servidor de herramientas envió una respuesta que no es válida."};
constexpr i18n::Text kTooLarge{"Serverul de instrumente a trimis un răspuns mai mare decât limita de {}.",
                               "The tool server sent an answer larger than the {} allowed.",
                               "Il server degli strumenti ha inviato una risposta più grande del limite di {}.",
                               "El servidor de herramientas envió una respuesta mayor que el límite de {}."};
constexpr i18n::Text kFlooding{"Serverul de instrumente a trimis prea multe mesaje și a fost oprit.",
                               "The tool server sent too many messages and was stopped.",
                               "Il server degli strumenti ha inviato troppi messaggi ed è stato fermato.",
                               "El servidor de herramientas envió demasiados mensajes y se detuvo."};

// The patterns view an array that lives as long as the Row it initialises, which for kTable is the
// whole run. A copy of a Row does not extend that lifetime.
struct Row {
    std::initializer_list<std::string_view> patterns;
    ErrorCode code;
};
// Searched from the top, and the first row with a hit wins, so order decides between overlapping
// texts: "404 not found, connection closed" stops at row 6 and never reaches row 8. Patterns must
// be lower case because the searched text is lowered first. The codes matter beyond the message:
// connect tries the older transport only after a provider error, which 404 and 405 give and the
// rows for 401 and 403 do not.
const Row kTable[] = {
    {{"auth required", "401", "unauthorized"}, ErrorCode::unauthorized},
    {{"insufficient scope", "403", "forbidden"}, ErrorCode::unauthorized},
    {{"dns error", "failed to lookup address", "nodename nor servname", "no such host", "name or service not known"},
     ErrorCode::network},
    {{"connection refused", "actively refused"}, ErrorCode::network},
    {{"certificate", "invalidcertificate", "tls handshake"}, ErrorCode::network},
    {{"timed out", "timeout"}, ErrorCode::timeout},
    {{"404", "not found"}, ErrorCode::provider},
    {{"405", "method not allowed"}, ErrorCode::provider},
    {{"error sending request", "connection reset", "connection closed"}, ErrorCode::network},
};

// A size as the owner reads it: whole MiB or KiB where it is one, else bytes.
std::string size_text(std::size_t bytes) {
    // The larger unit is used only when it divides exactly, so nothing is rounded: 2097152 gives
    // "2 MiB", 1572864 gives "1536 KiB" and 1500 gives "1500 B".
    constexpr std::size_t kKiB = 1024;
    constexpr std::size_t kMiB = 1024 * kKiB;
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
    return std::to_string(bytes) + " B";
}

// Works byte by byte. The unsigned char parameter is needed because tolower is undefined for
// negative values, which bytes above 127 would be where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text is not replaced again without end. An empty search text would match at every position,
// hence the early return.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

}  // namespace

// Maps a failure's words to an error the user can read. Message and detail are searched as one
// lowered text, so the fixed phrases http_failure puts in the detail select a row even when the
// message is worded differently.
AppError classify_with(std::string_view text, std::string_view detail, std::string_view address, bool unauthorized) {
    const std::string haystack = lower(std::string(text) + " " + std::string(detail));
    const std::string host = url::host_of(address);
    // The flag outranks the text: a failure marked unauthorized gets the 401 row even if its words
    // would match another one.
    if (unauthorized) return AppError::make(ErrorCode::unauthorized, i18n::Phrase(kRows[0]));
    for (std::size_t i = 0; i < std::size(kTable); ++i) {
        const bool hit = std::any_of(kTable[i].patterns.begin(), kTable[i].patterns.end(),
                                     [&](std::string_view p) { return haystack.find(p) != std::string::npos; });
        if (!hit) continue;
        if (i < 2) return AppError::make(kTable[i].code, i18n::Phrase(kRows[i]));
        return AppError::make(kTable[i].code, i18n::Phrase(kRows[i], host));
    }
    // The address is replaced before the text is cut to 300, since an address cut in half would no
    // longer match and part of it would stay in the message. An empty address leaves the text as
    // it came.
    std::string shown(text);
    if (!address.empty()) replace_all(shown, address, host);
    return AppError::make(ErrorCode::provider, i18n::Phrase(kRows[9], schema::truncate_chars(shown, 300)));
}

// Kinds with a message of their own are answered first; the remaining ones, transport and timeout
// among them, go through the pattern table.
AppError classify(const rpc::Failure& f, std::string_view address) {
    // Told by their kind, never by words: a server's own text could hold any of the patterns.
    if (f.kind == rpc::Failure::Kind::invalid) return invalid_answer();
    if (f.kind == rpc::Failure::Kind::too_large) return too_large_answer(f.limit_bytes);
    if (f.kind == rpc::Failure::Kind::flooding) return flooding();
    return classify_with(f.message, f.detail, address, f.unauthorized);
}

AppError invalid_answer() { return AppError::make(ErrorCode::provider, i18n::Phrase(kInvalidAnswer)); }

AppError too_large_answer(std::size_t limit_bytes) {
    return AppError::make(ErrorCode::provider, i18n::Phrase(kTooLarge, size_text(limit_bytes)));
}

AppError flooding() { return AppError::make(ErrorCode::provider, i18n::Phrase(kFlooding)); }

AppError not_in_time(std::string_view address) {
    return AppError::make(ErrorCode::timeout, i18n::Phrase(kRows[5], url::host_of(address)));
}

// The limit is cut to whole seconds for display, so 2500 ms reads as 2 s.
AppError no_answer_within(std::string_view address, std::chrono::milliseconds limit) {
    return AppError::make(ErrorCode::timeout,
                          i18n::Phrase(kNoAnswerWithin, url::host_of(address),
                                       std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

// Gives the time an outer wait may take around an operation that has its own deadline. The largest
// time point stands for no deadline; then only the cap applies, and without a cap the result is
// empty.
std::optional<std::chrono::milliseconds> backstop(std::chrono::steady_clock::time_point deadline,
                                                  std::optional<std::chrono::milliseconds> cap) {
    if (deadline == std::chrono::steady_clock::time_point::max()) return cap;
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already past counts as zero time left. The added second lets the operation's own
    // deadline pass before this wait ends: 5 s left gives 6 s, and an expired deadline gives 1 s.
    // A shorter cap still wins, so 5 s left with a cap of 3 s gives 3 s.
    auto limit = std::max(rest, std::chrono::milliseconds(0)) + std::chrono::seconds(1);
    if (cap) limit = std::min(limit, *cap);
    return limit;
}

// Translates an HTTP client error into a transport failure. The detail strings are patterns of
// kTable, so rewording one here without the table would send the failure to the fallback row.
// `reached` is cleared only where the request did not leave.
rpc::Failure http_failure(int kind, std::string message) {
    using platform::http::ErrorKind;
    rpc::Failure f;
    f.kind = rpc::Failure::Kind::transport;
    f.message = std::move(message);
    // Reads the stored copy, because `message` has been moved from by now.
    const std::string low = lower(f.message);
    switch (static_cast<ErrorKind>(kind)) {
        case ErrorKind::timeout: f.detail = "timed out"; break;
        case ErrorKind::connect:
            // Nothing of the request left: resolving, connecting or the TLS handshake failed.
            f.reached = false;
            // The kind says only that connecting failed, so the message's words pick the cause;
            // without a known word it counts as a refused connection.
            if (low.find("resolve") != std::string::npos) f.detail = "dns error";
            else if (low.find("ssl") != std::string::npos || low.find("tls") != std::string::npos) f.detail = "tls handshake";
            else f.detail = "connection refused";
            // Overrides the choice above: a message that mentions both TLS and "refused" is
            // reported as a refused connection, not as a handshake problem.
            if (low.find("refused") != std::string::npos) f.detail = "connection refused";
            break;
        case ErrorKind::body: f.detail = "connection closed"; break;
        // No detail is set, so classification rests on the message alone.
        case ErrorKind::invalid_request: f.reached = false; break;
        case ErrorKind::other: break;
    }
    return f;
}

// Trims and checks the configured headers and merges repeated names, failing at the first bad one.
// The result keeps the order in which names first appear.
Result<std::vector<std::pair<std::string, std::string>>> header_map(
    const std::vector<std::pair<std::string, std::string>>& headers) {
    static constexpr i18n::Text kBadName{"Numele antetului „{}” nu este valid.", "The header name “{}” isn't valid.",
                                         "Il nome dell'intestazione «{}» non è valido.",
                                         "El nombre del encabezado «{}» no es válido."};
    static constexpr i18n::Text kBadValue{
        "Valoarea antetului „{}” conține caractere nepermise.",
        "The value of the header “{}” contains characters that aren't allowed.",
        "Il valore dell'intestazione «{}» contiene caratteri non consentiti.",
        "El valor del encabezado «{}» contiene caracteres no permitidos."};
    // The marks HTTP allows in a header name besides letters and digits. A space or a colon inside
    // a name is therefore refused.
    constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [raw_name, raw_value] : headers) {
        const std::string name(util::trim(raw_name));
        const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || kMarks.find(c) != std::string_view::npos;
        });
        if (!token) return fail(ErrorCode::invalid_input, i18n::Phrase(kBadName, raw_name));
        const std::string value(util::trim(raw_value));
        // The error names the header but not its value, which may be a token or a password.
        if (platform::http::has_control_chars(value)) return fail(ErrorCode::invalid_input, i18n::Phrase(kBadValue, raw_name));
        const std::string key = lower(name);
        // Header names are compared without case, as HTTP treats them. The later value wins while
        // the first spelling and place stay: "X-Key: a" followed by "x-key: b" leaves "X-Key: b".
        auto same = std::find_if(out.begin(), out.end(), [&](const auto& h) { return lower(h.first) == key; });
        if (same != out.end()) {
            same->second = value;
        } else {
            out.emplace_back(name, value);
        }
    }
    return out;
}

// Ends the connection held so far before taking over the other one; plain member moves would drop
// the old session without closing it. The self-check matters because assigning an object to itself
// would otherwise close its own session.
Conn& Conn::operator=(Conn&& other) noexcept {
    if (this != &other) {
        if (listener) listener->abort();
        rpc::close_detached(std::move(peer));
        protocol = std::move(other.protocol);
        server_name = std::move(other.server_name);
        peer = std::move(other.peer);
        transport = other.transport;
        stderr_output = std::move(other.stderr_output);
        listener = std::move(other.listener);
    }
    return *this;
}

// A destructor cannot wait, so the session is closed in the background. Call close() first where
// the end of the session has to be awaited.
Conn::~Conn() {
    if (listener) listener->abort();
    rpc::close_detached(std::move(peer));
}

// Stops the listener before the session it reads from, then waits for the session to close. A
// second call finds no peer and returns at once.
asio::awaitable<void> Conn::close() {
    if (listener) {
        listener->abort();
        listener.reset();
    }
    if (!peer) co_return;
    // Taking the peer out first means the destructor will not close it again, and nothing of this
    // object is touched after the wait begins.
    auto p = std::move(peer);
    co_await p->close();
}

// Both conditions are needed: a server on an older protocol gets no listener even if it announces
// list changes.
bool wants_listener(const rpc::ServerInfo& info) {
    return info.protocol >= rpc::kPreferredVersion && rpc::announces_list_changes(info.capabilities);
}

namespace {

constexpr std::size_t kListenerBuffer = 64;  // notifications waiting for the listener

// Whether an acknowledgement of the subscription still grants tool-list changes: one that names
// its filter must keep "toolsListChanged" in it.
bool ack_fits(const json::Value& message) {
    // Both branches yield a value of their own, a copy or a null, and the reference keeps it alive
    // to the end of the function.
    const auto& params = message.contains("params") ? message["params"] : json::Value();
    if (!params.is_object() || !params.contains("filter")) return true;
    const auto& filter = params["filter"];
    // A filter that leaves the entry out counts as a refusal, so an empty filter object gives
    // false, whereas an acknowledgement without any filter was accepted above.
    return filter.is_object() && filter.value("toolsListChanged", false);
}

// Subscribes to tool-list changes and calls the callback for each notification until the
// subscription ends, the stop token fires or the server declines. Parameters are taken by value
// because the coroutine runs detached and outlives the call that started it.
asio::awaitable<void> listen_for_changes(rpc::Peer peer, ListChanged on_list_changed, std::chrono::milliseconds limit,
                                         runtime::CancelToken stop, std::shared_ptr<std::atomic<bool>> running) {
    // Clears the running flag on every way out, including an exception, so whoever reads the flag
    // does not take a finished listener for a live one.
    struct Ended {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Ended() { flag->store(false); }
    } ended{std::move(running)};
    json::Value filter = {{"toolsListChanged", true}};
    // The time limit is given to subscribe as a deadline, so the wait around it has none and
    // serves to let the stop token interrupt it.
    auto subscribing = runtime::bounded_wait(
        peer->subscribe(std::move(filter), kListenerBuffer, std::chrono::steady_clock::now() + limit), std::nullopt,
        runtime::system_clock(), stop);
    auto subscribed = co_await std::move(subscribing);
    // Three separate outcomes end the listener quietly: the wait was stopped, it brought no value,
    // or the subscription itself failed. The connection goes on without change notices.
    if (subscribed.ended != runtime::Ended::value || !subscribed.value || !*subscribed.value) co_return;
    auto sub = std::move(*subscribed.value);
    peer.reset();  // the subscription ends with the session; the listener does not keep it
    for (;;) {
        // No time limit here, since a server may go for hours without changing its tools; only a
        // message, the end of the subscription or the stop token ends the wait.
        auto waiting = runtime::bounded_wait(sub->next(), std::nullopt, runtime::system_clock(), stop);
        auto got = co_await std::move(waiting);
        if (got.ended != runtime::Ended::value || !got.value || !*got.value) co_return;
        // Refers into `got`, so it is valid only until the end of this turn of the loop.
        const json::Value& m = **got.value;
        const std::string method = m.value("method", "");
        if (method == "notifications/tools/list_changed") {
            if (on_list_changed) on_list_changed();
        } else if (method == "notifications/subscriptions/acknowledged" && !ack_fits(m)) {
            // The server has dropped tool-list changes from the subscription, so waiting on would
            // bring nothing. A fitting acknowledgement and other methods are passed over.
            co_return;
        }
    }
}

}  // namespace

// Starts the listener on the session's own strand, so the callback runs there too and must not
// block it. `conn` must already hold a peer. The coroutine receives the stop token and the running
// flag rather than the Listener, so it does not keep that object alive; the connection record
// does, and aborts it when it closes.
void start_listener(Conn& conn, std::function<void()> on_list_changed, std::chrono::milliseconds limit) {
    auto listener = std::make_shared<Listener>();
    asio::co_spawn(conn.peer->strand(),
                   listen_for_changes(conn.peer, std::move(on_list_changed), limit, listener->stop.token(),
                                      listener->running),
                   asio::detached);
    conn.listener = std::move(listener);
}

// Creates a session over the transport and initialises it within the limit. The result takes one
// of three forms: timed out with no failure, a failure (marked as timed out when its kind is
// timeout), or a connection that owns the session.
asio::awaitable<Handshake> handshake(const Context& ctx, std::unique_ptr<rpc::Transport> transport,
                                     ListChanged on_list_changed, std::chrono::milliseconds limit, McpTransport kind,
                                     std::shared_ptr<ErrorOutput> output) {
    rpc::Handler handler{std::move(on_list_changed)};
    auto session = rpc::Session::create(ctx.executor, std::move(transport), std::move(handler), ctx.limits);
    // Until a connection record holds it the session is this attempt's alone: whichever way the
    // attempt ends (a failure, the limit, the caller's cancellation thrown through here) it is
    // closed, or its loop and transport would keep each other alive.
    struct CloseUnlessKept {
        rpc::Peer session;
        ~CloseUnlessKept() { rpc::close_detached(std::move(session)); }
    } guard{session};
    Handshake out;
    // The same limit is applied twice: as a deadline inside the session, which then reports a
    // timeout failure, and as an outer wait that ends even if the session does not answer. Either
    // may fire first, so both paths below set timed_out.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto waiting = runtime::within(limit, session->initialize(deadline));
    auto result = co_await std::move(waiting);
    if (!result) {
        out.timed_out = true;
        co_await session->close();
        co_return out;
    }
    if (*result) {
        // A message the session cut off at the deadline is the limit passing too.
        out.timed_out = (*result)->kind == rpc::Failure::Kind::timeout;
        out.failure = std::move(**result);
        co_await session->close();
        co_return out;
    }
    Conn conn;
    const auto& info = session->info();
    conn.protocol = info.protocol;
    if (info.name) {
        const std::string version = info.version.value_or("");
        // A blank version adds no trailing space: "files" with "1.2" gives "files 1.2", and with
        // an empty version just "files".
        conn.server_name = util::trim(version).empty() ? *info.name : *info.name + " " + version;
    }
    conn.transport = kind;
    conn.stderr_output = std::move(output);
    // From here the connection record is responsible for closing. Without this release the guard
    // would close the session on return, and the caller would get a dead connection. It comes
    // after the steps that copy text, so an exception there still closes the session.
    guard.session.reset();
    conn.peer = std::move(session);
    out.conn.emplace(std::move(conn));
    co_return out;
}

// Connects by the configured transport and, once that succeeds, starts the listener if the server
// qualifies. Only the http setting has a second try; stdio and sse fail with their own error.
asio::awaitable<Result<Conn>> connect(Context ctx, store::Resolved resolved,
                                      std::chrono::milliseconds limit, std::function<void()> on_list_changed) {
    // One reference of the callback goes to the branch's client handler, one stays for the listener.
    ListChanged for_listener = on_list_changed;
    // The captures refer to this coroutine's frame, and the inner coroutine reads them through the
    // lambda object. Both stay alive because the attempt is awaited below before this function
    // ends.
    auto branch = [&]() -> asio::awaitable<Result<Conn>> {
        switch (resolved.transport) {
            case McpTransport::stdio: co_return co_await connect_stdio(ctx, resolved, limit, std::move(on_list_changed));
            case McpTransport::sse: co_return co_await connect_sse(ctx, resolved, limit, std::move(on_list_changed));
            case McpTransport::http: break;
        }
        // The callback is copied here, not moved, because the second attempt may still need it.
        auto first = co_await connect_streamable(ctx, resolved, limit, on_list_changed);
        // Only a provider error, such as 404, 405 or an invalid answer, suggests a server that
        // speaks the older transport. Refused authentication, network faults and timeouts are
        // returned at once. The second attempt is given the full limit again, so both together can
        // take about twice as long.
        if (first || first.error().code != ErrorCode::provider) co_return first;
        auto older = co_await connect_sse(ctx, resolved, limit, std::move(on_list_changed));
        // When both fail, the first error is returned, as it concerns the transport the user
        // configured.
        if (!older) co_return first;
        logger().info("mcp: {} nu acceptă Streamable HTTP; conectat prin HTTP+SSE", url::host_of(resolved.url));
        co_return older;
    };
    auto attempt = branch();
    auto conn = co_await std::move(attempt);
    if (conn && wants_listener(conn->peer->info())) start_listener(*conn, std::move(for_listener), limit);
    co_return conn;
}

}  // namespace vortell::mcp::client
