// The browser test transport over loopback: recordings under /asset/ (the scheme's refusals, the
// token, Range answers and their cap), the test-only event command and the queued answers of the
// file dialogs. The client side is plain
// sockets so this file stays cheap to compile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/message.h"
#include "platform/shell/shell.h"

#include "uri_support.h"

namespace vortell::platform::shell {
namespace {
namespace fs = std::filesystem;

using test::encode;

// A connected loopback socket that gives up after a few seconds of silence.
class Conn {
public:
    // Connects at once and does not throw: a failure is only kept in ok_, which the caller has to
    // ask for before relying on the socket.
    explicit Conn(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The limit of 10 s holds for each recv, not for a whole read. A silent peer thus ends a
        // read with a short result instead of hanging the test.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Conn() { ::close(fd_); }
    // The object owns the descriptor; a copy would close the same number twice.
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool ok() const { return ok_; }
    // No more bytes from this side (the peer reads the end of the stream).
    void end_writing() { ::shutdown(fd_, SHUT_WR); }
    void write(const std::string& s) {
        std::size_t done = 0;
        while (done < s.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed connection into an error return; without it SIGPIPE would end the test
            // process. A failed write returns quietly, and the caller notices by the answer that
            // does not come.
            const ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // Exactly `n` bytes (fewer when the peer closes or stays silent).
    std::string read_exact(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            char buf[65536];
            // Asks for no more than is still missing, so bytes of the next message stay in the
            // socket for the next read.
            const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    // Up to and including the blank line that ends a header block.
    std::string read_head() {
        // Reads byte by byte so that nothing past the blank line is taken: the body, or the first
        // WebSocket frame after a handshake, is left for the next read.
        std::string out;
        while (!out.ends_with("\r\n\r\n")) {
            char c;
            if (::recv(fd_, &c, 1, 0) != 1) break;
            out.push_back(c);
        }
        return out;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// One parsed HTTP answer; status stays 0 when the head was too short to hold a code.
struct Reply {
    int status = 0;
    std::string head;
    std::string body;
    // Finds the name in a lower-case copy of the head, then cuts the value out of the original at
    // the same offsets, so the value keeps its case. The key starts with a line break, so a name
    // matches only at the start of a line: "Length" is not found inside "Content-Length: 10". The
    // status line has no break before it and is never taken for a header.
    std::optional<std::string> header(const std::string& name) const {
        std::string lower_head;
        for (char c : head) lower_head.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        std::string key = "\r\n";
        for (char c : name) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        key += ": ";
        const auto at = lower_head.find(key);
        if (at == std::string::npos) return std::nullopt;
        const auto from = at + key.size();
        return head.substr(from, head.find("\r\n", from) - from);
    }
};

// Fakes the dispatcher: remembers what reached it and refuses everything as unknown.
class RecordingBridge final : public bridge::CommandBridge {
public:
    void invoke(std::string cmd, json::Value, bridge::ReplyFn reply) override {
        {
            // The lock ends before reply is called: reply runs code of the transport, and a
            // further invoke from there would block on a mutex that is still held.
            std::lock_guard lock(mu);
            seen.push_back(cmd);
        }
        reply(bridge::CommandReply::refused("Command " + cmd + " not found"));
    }
    std::mutex mu;
    std::vector<std::string> seen;
};

// Holds the files and the running transport of one test. SetUp makes only the files; the test then
// calls start() with its own options, and port_ and token_, which the requests need, are set
// there.
class TestTransport : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("vortell-transport-" + std::to_string(::getpid()));
        fs::create_directories(base_ / "data" / "recordings");
        root_ = fs::canonical(base_ / "data" / "recordings");
        content_.resize(1000);
        // The letters run from a to z and repeat, so a slice taken at a slightly wrong offset does
        // not compare equal. Offset 100 holds 'w', as 100 % 26 = 22.
        for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
        std::ofstream(root_ / "abc12345.wav", std::ios::binary) << content_;
        std::ofstream(base_ / "data" / "secret.txt") << "secret";
        fs::create_symlink(base_ / "data" / "secret.txt", root_ / "link.wav");
    }
    void TearDown() override {
        // The transport stops before its files go. bridge_ is null when the test never got it
        // started.
        if (bridge_) bridge_->stop();
        fs::remove_all(base_);
    }

    // Commands go to `front`, or to fake_ when there is none. The options are moved in, so a test
    // sets them all before this call.
    void start(TestBridgeOptions options, bridge::CommandBridge* front = nullptr) {
        auto started = TestBridge::start(front != nullptr ? *front : fake_, std::move(options));
        ASSERT_TRUE(started.has_value()) << started.error().message;
        bridge_ = std::move(*started);
        const std::string url = bridge_->page_url();  // http://127.0.0.1:<port>/?token=<token>
        const auto colon = url.find(':', 7);
        port_ = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
        // Takes the rest of the URL, which works because the token is its last part; 6 is the
        // length of "token=".
        token_ = url.substr(url.find("token=") + 6);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    // Expects `encoded` to be encoded already, so a test can pass a malformed or doubly encoded
    // path as it is. Without a token the whole query is left out.
    std::string asset(const std::string& encoded, const std::optional<std::string>& token) const {
        return "/asset/" + encoded + (token ? "?token=" + *token : "");
    }

    // Sends one request on a connection of its own and reads the answer to its end. `extra` holds
    // whole header lines, each with its line break, because the blank line that ends the head is
    // added right after it.
    Reply get(const std::string& target, const std::string& extra = {}, std::optional<std::string> host_header = {},
              const char* method = "GET") {
        Conn c(port_);
        EXPECT_TRUE(c.ok());
        c.write(std::string(method) + " " + target + " HTTP/1.1\r\nHost: " + host_header.value_or(host()) +
                "\r\nConnection: close\r\n" + extra + "\r\n");
        Reply r;
        r.head = c.read_head();
        // In "HTTP/1.1 206" nine characters come before the code, hence 9 and 3.
        if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
        const auto length = r.header("Content-Length");
        // The answer to a HEAD request gives a length but no body, so reading that many bytes
        // would only wait for the peer to close or for the timeout.
        if (length && std::string(method) != "HEAD") r.body = c.read_exact(std::stoull(*length));
        return r;
    }

    fs::path base_;
    fs::path root_;
    std::string content_;
    // Declared before bridge_, so it is destroyed after the transport that was given a reference
    // to it.
    RecordingBridge fake_;
    std::unique_ptr<TestBridge> bridge_;
    std::uint16_t port_ = 0;
    std::string token_;
};

TEST_F(TestTransport, ServesRecordingsWithRangesBehindTheToken) {
    TestBridgeOptions o;
    // The option has a ".." in it while the requests name the resolved path, so the file is found
    // only if the transport resolves its own folder first.
    o.recordings_dir = base_ / "data" / ".." / "data" / "recordings";  // made canonical by the transport
    start(std::move(o));
    const std::string file = encode((root_ / "abc12345.wav").string());

    Reply whole = get(asset(file, token_));
    EXPECT_EQ(whole.status, 200) << whole.head;
    EXPECT_EQ(whole.body, content_);
    EXPECT_EQ(whole.header("Content-Type").value_or(""), "audio/wav");
    EXPECT_EQ(whole.header("Accept-Ranges").value_or(""), "bytes");

    Reply part = get(asset(file, token_), "Range: bytes=100-199\r\n");
    EXPECT_EQ(part.status, 206) << part.head;
    EXPECT_EQ(part.header("Content-Range").value_or(""), "bytes 100-199/1000");
    EXPECT_EQ(part.body, content_.substr(100, 100));

    // A suffix range: the last 10 of 1000 bytes, offsets 990 to 999.
    Reply tail = get(asset(file, token_), "Range: bytes=-10\r\n");
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, content_.substr(990));

    Reply past = get(asset(file, token_), "Range: bytes=5000-\r\n");
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.header("Content-Range").value_or(""), "bytes */1000");
    EXPECT_EQ(past.body, "");

    // HEAD goes through the same range logic: bytes 0 to 9 are announced as a length of 10.
    Reply head = get(asset(file, token_), "Range: bytes=0-9\r\n", std::nullopt, "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("Content-Length").value_or(""), "10");
}

TEST_F(TestTransport, CapsAnOpenRange) {
    TestBridgeOptions o;
    o.recordings_dir = root_;
    start(std::move(o));
    // One MiB more than the most that one answer carries. The open range is cut to 8 MiB, so its
    // last byte is 8 * 1048576 - 1 = 8388607, while Content-Range still names all 9437184 bytes
    // and lets the client ask for the rest.
    constexpr std::uint64_t kSize = 9ull << 20;
    {
        // The block around the stream closes it, so all nine blocks are written out before the
        // request is made.
        std::ofstream big(root_ / "big.wav", std::ios::binary);
        const std::string block(1 << 20, 'z');
        for (std::uint64_t i = 0; i < kSize / block.size(); ++i) big << block;
    }
    Reply r = get(asset(encode((root_ / "big.wav").string()), token_), "Range: bytes=0-\r\n");
    EXPECT_EQ(r.status, 206) << r.head;
    EXPECT_EQ(r.header("Content-Range").value_or(""), "bytes 0-8388607/" + std::to_string(kSize));
    EXPECT_EQ(r.body.size(), 8u << 20);
}

TEST_F(TestTransport, RefusesWhatTheSchemeRefusesAndForeignRequests) {
    TestBridgeOptions o;
    o.recordings_dir = root_;
    start(std::move(o));
    const std::string good = encode((root_ / "abc12345.wav").string());
    // The real token with its last character changed: wrong whatever the token is.
    std::string wrong_token = token_;
    wrong_token.back() = wrong_token.back() == '0' ? '1' : '0';
    // 403 is for a wrong token or host and for a path refused by its form; 404 is for a
    // well-formed path that names no file to serve. An empty `host` sends the right one, so each
    // case has a single thing wrong.
    const struct {
        const char* what;
        std::string target;
        std::optional<std::string> host;
        int status;
    } cases[] = {
        {"no token", asset(good, std::nullopt), {}, 403},
        {"wrong token", asset(good, wrong_token), {}, 403},
        {"short token", asset(good, token_.substr(0, 10)), {}, 403},
        {"foreign host", asset(good, token_), "localhost:" + std::to_string(port_), 403},
        {"dns rebinding host", asset(good, token_), std::string("evil.example"), 403},
        {"plain ..", "/asset/" + root_.string() + "/../secret.txt?token=" + token_, {}, 403},
        {"encoded ..", asset(encode(root_.string() + "/../secret.txt"), token_), {}, 403},
        {"double-encoded ..", asset(encode(encode(root_.string() + "/../secret.txt")), token_), {}, 403},
        {"control character", asset(encode(root_.string() + "/abc\n12345.wav"), token_), {}, 403},
        {"encoded NUL", asset(encode(root_.string()) + "%2Fabc%00.wav", token_), {}, 403},
        {"malformed escape", asset(encode(root_.string()) + "%2Fabc%zz.wav", token_), {}, 403},
        {"relative path", asset("abc12345.wav", token_), {}, 403},
        {"symlink out of the folder", asset(encode((root_ / "link.wav").string()), token_), {}, 404},
        {"file outside the folder", asset(encode((base_ / "data" / "secret.txt").string()), token_), {}, 404},
        {"the folder itself", asset(encode(root_.string()), token_), {}, 404},
        {"missing file", asset(encode((root_ / "nope.wav").string()), token_), {}, 404},
    };
    for (const auto& c : cases) {
        Reply r = get(c.target, {}, c.host);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head;
        // The word is the outside file's content and part of its name, so a refusal that repeated
        // either would fail here.
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.what;
    }
}

TEST_F(TestTransport, WithoutARecordingsFolderNothingIsServed) {
    // The file exists and the token is right; the 404 comes from the unset recordings folder
    // alone.
    start({});
    Reply r = get(asset(encode((root_ / "abc12345.wav").string()), token_));
    EXPECT_EQ(r.status, 404);
}

// A minimal WebSocket client: handshake, masked text frames out, unmasked frames in.
class WsClient {
public:
    // Sends the upgrade request with the host and origin the bridge expects. Only the status 101
    // decides open(); the other headers of the answer are not looked at, and frames that follow
    // them stay unread for next().
    WsClient(std::uint16_t port, const std::string& token) : c_(port) {
        const std::string host = "127.0.0.1:" + std::to_string(port);
        c_.write("GET /bridge?token=" + token + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n");
        open_ = c_.read_head().starts_with("HTTP/1.1 101");
    }
    bool open() const { return open_; }
    void end_writing() { c_.end_writing(); }
    void send(const std::string& text) {
        std::string f;
        // The top bit marks the final frame of a message and the 1 marks text, so each message
        // goes out as a single text frame.
        f.push_back(static_cast<char>(0x81));
        // The length has three forms: under 126 it fits in the second byte, up to 65535 it follows
        // the marker 126 in two bytes, and above that it follows 127 in eight, high byte first.
        // The 0x80 is the mask bit, which a client's frames must carry. A text of 300 bytes gives
        // 0xFE 0x01 0x2C.
        if (text.size() < 126) {
            f.push_back(static_cast<char>(0x80 | text.size()));
        } else if (text.size() < 65536) {
            f.push_back(static_cast<char>(0x80 | 126));
            f.push_back(static_cast<char>(text.size() >> 8));
            f.push_back(static_cast<char>(text.size() & 0xff));
        } else {
            f.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((text.size() >> shift) & 0xff));
        }
        f.append(4, '\0');  // a zero mask leaves the payload as it is
        f += text;
        c_.write(f);
    }
    // The next text message as JSON (null when none arrives).
    json::Value next() {
        // The kind of frame in the first byte is not looked at. A close frame therefore counts as
        // no message, because its payload does not parse as JSON.
        const std::string h = c_.read_exact(2);
        if (h.size() != 2) return nullptr;
        std::uint64_t n = static_cast<unsigned char>(h[1]) & 0x7f;
        if (n == 126 || n == 127) {
            const std::string ext = c_.read_exact(n == 126 ? 2 : 8);
            n = 0;
            // Builds the length high byte first: 0x01 0x2C gives 1 * 256 + 44 = 300.
            for (unsigned char b : ext) n = (n << 8) | b;
        }
        // When the connection ends inside a frame, the text is cut short, does not parse and gives
        // null too.
        auto v = json::parse(c_.read_exact(n));
        return v ? *v : json::Value(nullptr);
    }

private:
    Conn c_;
    bool open_ = false;
};

TEST_F(TestTransport, EmitsTestEventsOnlyWhenGivenTheFanOut) {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> emitted;
    TestBridgeOptions o;
    // Setting this callback is what makes the transport handle test_emit_event itself. It uses
    // bridge_, which start() fills before a client can connect.
    o.emit_event = [&](std::string_view name, const std::string& payload) {
        {
            // Held only for the vector, not during the emit below, which goes back into the
            // transport.
            std::lock_guard lock(mu);
            emitted.emplace_back(std::string(name), payload);
        }
        // Back through the transport's own sink, as the application's fan-out does.
        (void)bridge_->event_sink()->emit(name, payload);
    };
    start(std::move(o));
    WsClient ws(port_, token_);
    ASSERT_TRUE(ws.open());

    ws.send(R"({"id":1,"cmd":"test_emit_event","args":{"name":"call:started","payload":{"call":{"id":"live0001"}}}})");
    // The answer and the event, in either order.
    json::Value answer;
    json::Value event;
    // Reads exactly two messages and sorts them by the "event" key, which the answer does not
    // have.
    for (int i = 0; i < 2; ++i) {
        json::Value m = ws.next();
        (m.contains("event") ? event : answer) = m;
    }
    EXPECT_EQ(answer["id"], 1);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(event["event"], "call:started");
    EXPECT_EQ(event["payload"]["call"]["id"], "live0001");

    // In turn: no name, an empty one, one that is not a string, then a space, angle brackets and
    // capitals, none of which a name may hold. Each gets an error as its answer, and the
    // connection stays open for the next.
    for (const char* bad : {R"({})", R"({"name":""})", R"({"name":7})", R"({"name":"call started"})", R"({"name":"a<b>"})",
                            R"({"name":"Call:Started"})"}) {
        ws.send(std::string(R"({"id":2,"cmd":"test_emit_event","args":)") + bad + "}");
        json::Value m = ws.next();
        EXPECT_EQ(m["ok"], false) << bad;
        EXPECT_TRUE(m["error"].is_string()) << bad;
    }
    {
        std::lock_guard lock(mu);
        // Still the one good event: a refused name does not reach the callback. The payload
        // arrives as JSON text, not as a parsed value.
        ASSERT_EQ(emitted.size(), 1u);
        EXPECT_EQ(emitted[0].first, "call:started");
        EXPECT_EQ(emitted[0].second, R"({"call":{"id":"live0001"}})");
    }
    // The transport may call the fake from another thread, so its list is read under its lock.
    std::lock_guard lock(fake_.mu);
    EXPECT_TRUE(fake_.seen.empty()) << "the command never reaches the dispatcher";
}

TEST_F(TestTransport, WithoutTheFanOutTheEventCommandIsAnOrdinaryUnknownCommand) {
    start({});
    WsClient ws(port_, token_);
    ASSERT_TRUE(ws.open());
    ws.send(R"({"id":5,"cmd":"test_emit_event","args":{"name":"call:started","payload":null}})");
    json::Value m = ws.next();
    EXPECT_EQ(m["id"], 5);
    EXPECT_EQ(m["ok"], false);
    // This is the fake's own refusal text, so the command was passed on to it like any other.
    EXPECT_EQ(m["error"], "Command test_emit_event not found");
    std::lock_guard lock(fake_.mu);
    EXPECT_EQ(fake_.seen, std::vector<std::string>{"test_emit_event"});
}

// A message over the bridge's limit gets the bridge's own answer under its id and the connection
// goes on; only a frame past the transport's hard cap closes it.
TEST_F(TestTransport, AnOversizeMessageIsAnsweredUnderItsIdAndOnlyAHugeFrameCloses) {
    start({});
    WsClient ws(port_, token_);
    ASSERT_TRUE(ws.open());
    // Pads the content until the text is about `size` bytes long; the 1000 bytes added to the
    // limits below make the exact length unimportant. `size` has to exceed the fixed parts, or the
    // unsigned subtraction wraps.
    auto message = [](int id, std::size_t size) {
        std::string text = R"({"id":)" + std::to_string(id) + R"(,"cmd":"doc_save","args":{"content":")";
        text.append(size - text.size() - 4, 'a');
        return text + R"("}})";
    };
    // Over the limit for a message but under the one for a frame, so the message is still received
    // and its id can be used in the answer.
    ws.send(message(42, bridge::kMaxMessageBytes + 1000));
    json::Value m = ws.next();
    EXPECT_EQ(m["id"], 42);
    EXPECT_EQ(m["ok"], false);
    EXPECT_EQ(m["error"], "Mesajul comenzii are peste 4 MB și nu a fost executat.");

    // An ordinary command after the refusal shows that the connection still works.
    ws.send(R"({"id":43,"cmd":"settings_get","args":{}})");
    m = ws.next();
    EXPECT_EQ(m["id"], 43);
    EXPECT_EQ(m["error"], "Command settings_get not found");

    ws.send(message(44, bridge::kMaxFrameBytes + 1000));
    // Ends this side's stream, so the peer does not wait for more bytes from this client.
    ws.end_writing();
    EXPECT_TRUE(ws.next().is_null()) << "the connection is closed, not answered";
    std::lock_guard lock(fake_.mu);
    // Neither large message reached the dispatcher.
    EXPECT_EQ(fake_.seen, std::vector<std::string>{"settings_get"});
}

// Holds every command's reply until the test lets them go.
class HeldBridge final : public bridge::CommandBridge {
public:
    // Stores the reply and returns, so the command stays open and the transport can go on to
    // receive the next one.
    void invoke(std::string, json::Value, bridge::ReplyFn reply) override {
        std::lock_guard lock(mu_);
        held_.push_back(std::move(reply));
        cv_.notify_all();
    }
    // The replies of the first `n` commands, once that many have arrived (none after 10 s).
    std::vector<bridge::ReplyFn> take(std::size_t n) {
        std::unique_lock lock(mu_);
        // The condition is checked before waiting, so commands that came before this call count as
        // well.
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_.size() >= n; })) return {};
        // Hands over all that is held, which may be more than n. A member is not moved on return
        // by itself, hence std::move; the bridge is meant to be emptied once.
        return std::move(held_);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<bridge::ReplyFn> held_;
};

// A page that asks for large answers and never reads them is closed once what waits for it passes
// the byte bound, long before the message count would trip: its answers cannot take the
// application's memory.
TEST_F(TestTransport, AClientThatDoesNotReadIsClosedPastTheByteBound) {
    HeldBridge held;
    TestBridgeOptions o;
    o.max_unread_bytes = 4u << 20;
    start(std::move(o), &held);
    WsClient ws(port_, token_);
    ASSERT_TRUE(ws.open());
    constexpr std::size_t kAnswerBytes = 256u << 10;
    // Twice the bound and more, far below the message count.
    const std::size_t n = 2 * (4u << 20) / kAnswerBytes + 1;
    // n is 2 * 16 + 1 = 33, as 16 answers of 256 KiB make 4 MiB. The check makes sure that the
    // limit on the number of messages cannot be what closes the connection.
    ASSERT_LT(n, TestBridge::kMaxUnreadMessages);
    for (std::size_t i = 0; i < n; ++i) ws.send(R"({"id":)" + std::to_string(i) + R"(,"cmd":"doc_content","args":{}})");
    auto replies = held.take(n);
    ASSERT_EQ(replies.size(), n);
    // All answers reach the transport before the client reads a byte.
    const std::string body(kAnswerBytes, 'x');
    // All 33 bodies together are just over 8 MiB, twice what may wait unread.
    for (auto& reply : replies) reply(bridge::CommandReply::ok(body));
    // Then the client reads what the socket's buffers held, and the end of the connection; had
    // everything been kept for it, every answer would arrive.
    std::size_t answers = 0;
    while (!ws.next().is_null()) ++answers;
    // At most 16 + 1 = 17 of the 33 answers may arrive. If the transport kept them all, the loop
    // above would count 33.
    EXPECT_LE(answers, (4u << 20) / kAnswerBytes + 1);
}

// Wired as the application does in its test mode: one queue filled through the transport, read
// by the headless router that the page's dialog commands reach.
TEST_F(TestTransport, FileDialogsAnswerWhatATestQueuedInOrder) {
    // One queue with two holders: the transport adds to it on test_dialog_answer, and the router
    // takes from it when a dialog is asked for.
    auto answers = std::make_shared<DialogAnswers>();
    auto router = make_headless_router(fake_, answers);
    TestBridgeOptions o;
    o.dialog_answers = answers;
    start(std::move(o), router.get());
    WsClient ws(port_, token_);
    ASSERT_TRUE(ws.open());

    // Sends one command and waits for its answer before returning, so commands do not overlap.
    // Checking the id shows at once if an answer belongs to an earlier command.
    auto ask = [&](int id, const std::string& cmd, const std::string& args) {
        ws.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
        json::Value m = ws.next();
        EXPECT_EQ(m["id"], id) << cmd << " " << args;
        return m;
    };
    // Nothing queued: cancelled, as a dialog the user closed.
    EXPECT_EQ(ask(1, "shell_open_dialog", "{}")["result"], nullptr);

    // Four answers are queued before any dialog opens. Open and save dialogs draw from the same
    // queue, each taking the oldest answer, so the calls below have to keep this order.
    for (const char* queued : {R"({"paths":["/tmp/a.pdf","/tmp/b c.txt"]})", R"({"paths":null})",
                               R"({"paths":["/tmp/out.zip","/tmp/ignored"]})", R"({"paths":["/tmp/last.md"]})"}) {
        EXPECT_EQ(ask(2, "test_dialog_answer", queued)["ok"], true) << queued;
    }
    json::Value open = ask(3, "shell_open_dialog", R"({"options":{"multiple":true}})");
    EXPECT_EQ(open["ok"], true);
    EXPECT_EQ(open["result"], json::Value::array({"/tmp/a.pdf", "/tmp/b c.txt"}));
    // Takes the second answer, whose null paths stand for a cancelled dialog; a cancellation uses
    // up its place like any other answer.
    EXPECT_EQ(ask(4, "shell_save_dialog", "{}")["result"], nullptr);
    // A save dialog answers one path, the first of its answer.
    EXPECT_EQ(ask(5, "shell_save_dialog", "{}")["result"], "/tmp/out.zip");
    // An open dialog answers with an array even for a single path, unlike a save dialog.
    EXPECT_EQ(ask(6, "shell_open_dialog", "{}")["result"], json::Value::array({"/tmp/last.md"}));
    EXPECT_EQ(ask(7, "shell_open_dialog", "{}")["result"], nullptr);

    // Refused answers queue nothing.
    for (const char* bad : {R"({})", R"({"paths":[]})", R"({"paths":"/tmp/a"})", R"({"paths":["relative.txt"]})",
                            R"({"paths":["/tmp/a",7]})", R"([])"}) {
        // In turn: no paths, an empty list, a string instead of a list, a relative path, a list
        // with a number in it, and arguments that are no object. One bad entry refuses the whole
        // answer, so the good path before the 7 is not queued either.
        json::Value m = ask(8, "test_dialog_answer", bad);
        EXPECT_EQ(m["ok"], false) << bad;
        EXPECT_TRUE(m["error"].is_string()) << bad;
    }
    EXPECT_EQ(answers->size(), 0u);
    // The queue is bounded.
    for (std::size_t i = 0; i < DialogAnswers::kMaxQueued; ++i) ASSERT_EQ(ask(9, "test_dialog_answer", R"({"paths":null})")["ok"], true);
    // The loop has filled every place, so one more answer is refused.
    EXPECT_EQ(ask(10, "test_dialog_answer", R"({"paths":null})")["ok"], false);

    std::lock_guard lock(fake_.mu);
    EXPECT_TRUE(fake_.seen.empty()) << "neither the test command nor the dialogs reach the dispatcher";
}

TEST_F(TestTransport, WithoutAQueueTheDialogCommandIsUnknownAndDialogsCancel) {
    // Neither the router nor the transport is given a queue here, so nothing handles
    // test_dialog_answer before it reaches the fake.
    auto router = make_headless_router(fake_);
    start({}, router.get());
    WsClient ws(port_, token_);
    ASSERT_TRUE(ws.open());
    ws.send(R"({"id":1,"cmd":"test_dialog_answer","args":{"paths":["/tmp/a"]}})");
    json::Value m = ws.next();
    EXPECT_EQ(m["ok"], false);
    EXPECT_EQ(m["error"], "Command test_dialog_answer not found");
    ws.send(R"({"id":2,"cmd":"shell_open_dialog","args":{}})");
    m = ws.next();
    EXPECT_EQ(m["ok"], true);
    // A cancelled dialog is a success with a null result, not an error.
    EXPECT_EQ(m["result"], nullptr);
}

}  // namespace
}  // namespace vortell::platform::shell
