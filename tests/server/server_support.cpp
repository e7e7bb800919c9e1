/*
 * Lets tests drive the local server over loopback sockets and stands in for the voice and monitor
 * services behind it. Requests are built as plain text and go through a blocking client, while
 * WebSocket traffic runs on the fixture's runtime. A test parks a session or a feed under a token;
 * claiming it uses the token up, and what the server then does lands in state the test still
 * holds. The voice state is guarded by one mutex shared by the test and the handles, so tests read
 * it through the copying accessors.
 */
#include "server/server_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ascii.h"
#include "engine/audio/pcm.h"
#include "platform/runtime/timeout.h"

namespace vortell::server::testing {

namespace asio = boost::asio;
namespace ws = platform::ws;
using namespace std::chrono_literals;

// ---- raw HTTP --------------------------------------------------------------------------------

std::optional<std::string> RawAnswer::header(std::string_view name) const {
    // The search starts at the end of the status line, which is thereby skipped. In each round pos
    // stands on the line break before the header to be looked at.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", pos + 2);
        // The head is stored without its closing blank line, so the last header has no line break
        // after it and runs to the end of the text.
        const std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
        const auto colon = line.find(':');
        // Names match in any letter case, and with duplicate headers the first one wins.
        if (colon != std::string::npos && ascii::iequals(line.substr(0, colon), name)) {
            std::string v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(v.begin());
            return v;
        }
        pos = end;
    }
    return std::nullopt;
}

// When the socket or the connection fails, fd_ is left negative, which also tells the destructor
// that there is nothing to close.
RawClient::RawClient(std::uint16_t port, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    // Set before connecting, because TCP settles its window scaling during the handshake. A small
    // buffer makes unread data back up on the sender's side sooner.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // A blocking read or write waits for the server at most this long.
    timeval tv{vortell::test::kEventually.count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        // Without this the destructor would close the same descriptor number a second time.
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may accept only part of the bytes, so the loop goes on with the rest.
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one response and keeps surplus bytes in buffered_, so several responses on one connection
// can be read in turn. If the connection ends or times out before the head is complete, the result
// is an empty answer.
RawAnswer RawClient::answer() {
    RawAnswer a;
    char buf[4096];
    auto fill = [&]() -> bool {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        buffered_.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t head_end;
    while ((head_end = buffered_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return a;
    }
    a.head = buffered_.substr(0, head_end);
    buffered_.erase(0, head_end + 4);
    // In "HTTP/1.1 200 OK" the version and the space take nine characters, so the code sits at
    // positions 9 to 11 and the head must have at least twelve.
    if (a.head.size() >= 12) a.status = static_cast<unsigned>(std::stoi(a.head.substr(9, 3)));
    // Without a Content-Length the body is taken as empty, and bytes after the head stay buffered.
    std::size_t length = 0;
    if (auto cl = a.header("content-length")) length = std::stoul(*cl);
    while (buffered_.size() < length) {
        if (!fill()) break;
    }
    // If reading stopped early, the body is what arrived: with a length of 10 and 6 bytes
    // buffered, 6 are returned and min(10, 6) are erased.
    a.body = buffered_.substr(0, length);
    buffered_.erase(0, std::min(length, buffered_.size()));
    return a;
}

// Reads and throws away what the server still sends, until the stream ends or the limit passes.
// Polling in steps of 20 ms keeps the deadline checked while the line is quiet.
bool RawClient::wait_closed(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        // A reset counts as closed too; EAGAIN and EWOULDBLOCK only mean that there was nothing to
        // read after all.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
    }
    return false;
}

// A failed connection or send gives an empty answer. The connection is closed on return, so each
// request uses a new one.
RawAnswer raw_request(std::uint16_t port, std::string_view request) {
    RawClient c(port);
    if (!c.connected() || !c.send(request)) return {};
    return c.answer();
}

// Each header line in extra must bring its own line break, because the blank line that ends the
// head follows directly. Without an origin the Origin header is left out altogether, not sent
// empty.
std::string get_request(std::string_view target, std::string_view host, std::optional<std::string_view> origin,
                        std::string_view extra) {
    std::string r = "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
    if (origin) r += "Origin: " + std::string(*origin) + "\r\n";
    r += extra;
    r += "\r\n";
    return r;
}

std::string upgrade_request(std::string_view target, std::string_view host, std::optional<std::string_view> origin,
                            std::string_view extra) {
    std::string headers =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    headers += extra;
    return get_request(target, host, origin, headers);
}

// ---- fakes -----------------------------------------------------------------------------------------

namespace {

// The server's end of a fake session. It refers to its owner for the mutex, so the owner must
// outlive it. Once alive is false, the calls that report success return false and record nothing.
class FakeSessionHandle final : public VoiceSession {
public:
    FakeSessionHandle(FakeVoiceSessions& owner, std::shared_ptr<FakeVoiceSession> s) : owner_(owner), s_(std::move(s)) {}
    std::string call_id() const override {
        std::lock_guard lock(owner_.mu);
        return s_->call_id;
    }
    bool caller_audio(std::span<const std::int16_t> samples) override {
        std::lock_guard lock(owner_.mu);
        if (!s_->alive) return false;
        // frames keeps the size of each call and samples the joined audio: calls with 160 and 80
        // samples leave {160, 80} and 240 samples.
        s_->frames.push_back(samples.size());
        s_->samples.insert(s_->samples.end(), samples.begin(), samples.end());
        return true;
    }
    bool playback_done() override {
        std::lock_guard lock(owner_.mu);
        if (!s_->alive) return false;
        ++s_->playback_done;
        return true;
    }
    bool stop_test() override {
        std::lock_guard lock(owner_.mu);
        if (!s_->alive) return false;
        ++s_->stops;
        return true;
    }
    bool attach(std::shared_ptr<VoiceLink> link) override {
        std::lock_guard lock(owner_.mu);
        if (!s_->alive) return false;
        s_->link = std::move(link);
        return true;
    }

private:
    FakeVoiceSessions& owner_;
    std::shared_ptr<FakeVoiceSession> s_;
};

class FakeFeed final : public MonitorFeed {
public:
    FakeFeed(std::string call_id, runtime::Receiver<MonitorFrame> rx, std::shared_ptr<std::atomic<int>> live)
        : call_id_(std::move(call_id)), rx_(std::move(rx)), live_(std::move(live)) {
        // Counts the feeds that exist now; the destructor takes this one off again. The counter is
        // shared, so it stays valid even if the source goes first.
        ++*live_;
    }
    ~FakeFeed() override { --*live_; }
    std::string call_id() const override { return call_id_; }
    asio::awaitable<runtime::Outcome<MonitorFrame>> next() override { return rx_.receive(); }

private:
    std::string call_id_;
    runtime::Receiver<MonitorFrame> rx_;
    std::shared_ptr<std::atomic<int>> live_;
};

}  // namespace

std::shared_ptr<FakeVoiceSession> FakeVoiceSessions::add(std::string token, std::string call_id, bool alive) {
    auto s = std::make_shared<FakeVoiceSession>();
    s->call_id = std::move(call_id);
    s->alive = alive;
    std::lock_guard lock(mu);
    // The map and the caller hold the same object, so a test can follow the session after its
    // token is gone. Adding a token again replaces the session waiting under it.
    waiting_[std::move(token)] = s;
    return s;
}

std::unique_ptr<VoiceSession> FakeVoiceSessions::take_by_token(std::string_view token) {
    std::lock_guard lock(mu);
    auto it = waiting_.find(token);
    if (it == waiting_.end()) return nullptr;
    // The pointer is copied out before the erase, which invalidates the iterator. A second try
    // with the same token finds nothing and gets null.
    auto s = it->second;
    waiting_.erase(it);
    return std::make_unique<FakeSessionHandle>(*this, std::move(s));
}

// Returns a full copy, so a test can examine it at leisure while the server keeps writing to the
// original.
FakeVoiceSession FakeVoiceSessions::snapshot(const std::shared_ptr<FakeVoiceSession>& s) const {
    std::lock_guard lock(mu);
    return *s;
}

std::shared_ptr<VoiceLink> FakeVoiceSessions::link(const std::shared_ptr<FakeVoiceSession>& s) const {
    std::lock_guard lock(mu);
    return s->link;
}

bool FakeVoiceSessions::pending(std::string_view token) const {
    std::lock_guard lock(mu);
    return waiting_.find(token) != waiting_.end();
}

// The test keeps the sending end and pushes frames through it; the receiving end waits under the
// token until a feed is made from it.
runtime::Sender<MonitorFrame> FakeMonitorSource::add(std::string token, std::string call_id) {
    auto [tx, rx] = runtime::channel<MonitorFrame>(ex_);
    std::lock_guard lock(mu_);
    waiting_.emplace(std::move(token), Waiting{std::move(call_id), std::move(rx)});
    return tx;
}

std::unique_ptr<MonitorFeed> FakeMonitorSource::subscribe(std::string_view token) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(token);
    if (it == waiting_.end()) return nullptr;
    auto feed = std::make_unique<FakeFeed>(std::move(it->second.call_id), std::move(it->second.rx), live_);
    waiting_.erase(it);
    return feed;
}

std::string le_bytes(std::span<const std::int16_t> samples) {
    const auto bytes = engine::audio::pcm16_to_le_bytes(samples);
    return std::string(bytes.begin(), bytes.end());
}

// Each pair puts the caller before the agent: two pairs with caller 1 and agent 2 give 1, 2, 1, 2,
// which is 8 bytes.
MonitorFrame audio_frame(std::size_t pairs, std::int16_t caller, std::int16_t agent) {
    std::vector<std::int16_t> interleaved;
    for (std::size_t i = 0; i < pairs; ++i) {
        interleaved.push_back(caller);
        interleaved.push_back(agent);
    }
    MonitorFrame f;
    f.kind = MonitorFrame::Kind::audio;
    f.audio = std::make_shared<const std::string>(le_bytes(interleaved));
    return f;
}

// ---- the server ---------------------------------------------------------------------------------------

ServerFixture::ServerFixture(LocalServerOptions options, std::vector<std::string> origins) {
    // The runtime comes first, since the monitor source and the server are both built on its
    // executor.
    rt.start();
    monitor = std::make_shared<FakeMonitorSource>(rt.executor());
    LocalServerEnv env;
    env.executor = rt.executor();
    // Read at the time of the call, so a test can change configured after the server has been
    // created.
    env.configured_port = [this] { return configured; };
    env.status_changed = [this](const ServerStatus& s) {
        std::lock_guard lock(mu_);
        events_.push_back(s);
    };
    env.page_origins = std::move(origins);
    server = LocalServer::create(std::move(env), std::move(options));
    server->set_voice_sessions(voice);
    server->set_monitor_source(monitor);
}

ServerFixture::~ServerFixture() {
    // The server is stopped while its runtime is still up. Joining before the members are
    // destroyed matters because the callbacks given to the server point into this fixture.
    server->stop();
    rt.stop();
    rt.join();
}

std::vector<ServerStatus> ServerFixture::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

// Counts everything recorded since construction, so events that came before the call count towards
// n.
bool ServerFixture::wait_events(std::size_t n, std::chrono::milliseconds limit) const {
    return eventually([&] { return events().size() >= n; }, limit);
}

ws::Outcome<std::shared_ptr<ws::Connection>> ServerFixture::open_socket(std::string target, std::string origin) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(port()) + target;
    ws::ConnectOptions o;
    o.headers.push_back({"Origin", std::move(origin)});
    o.timeout = vortell::test::kEventually;
    return run([&]() -> asio::awaitable<ws::Outcome<std::shared_ptr<ws::Connection>>> {
        co_return co_await ws::connect(url, o);
    });
}

ws::Outcome<ws::Message> ServerFixture::receive(const std::shared_ptr<ws::Connection>& c,
                                                std::chrono::milliseconds limit) {
    return run([&]() -> asio::awaitable<ws::Outcome<ws::Message>> {
        auto got = co_await runtime::with_timeout(c->receive(), limit);
        // Running out of time is turned into a WebSocket error, so callers have one error type to
        // check. Otherwise the connection's own outcome, message or error, is passed on.
        if (!got) co_return std::unexpected(ws::Error{ws::ErrorKind::timeout, "nothing arrived in time"});
        co_return std::move(*got);
    });
}

}  // namespace vortell::server::testing
