// The download of web page documents from a real HTTP server on loopback (page_server.py):
// the kind and charset taken from the Content-Type, redirect chains (at most 5 hops, http and
// https only, never from the internet into this computer's network), error statuses, the 15 MiB cap with and without a Content-Length, and the time
// limit before and during the body.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/i18n.h"
#include "knowledge/fetch.h"
#include "peers/run_value.h"
#include "platform/process/process.h"
#include "platform/runtime/run_support.h"
#include "platform/runtime/runtime.h"
#include "source_tree.h"

namespace vortell::knowledge {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using models::DocKind;

// page_server.py, started once for the suite and killed with its process group at the end.
class PageServer {
public:
    PageServer() {
        platform::process::SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.args = {VORTELL_KNOWLEDGE_TESTS + "/page_server.py"};
        options.capture_stderr = false;
        auto child = platform::process::Child::spawn(io_.get_executor(), options);
        if (!child) throw std::runtime_error("page_server.py: " + child.error().message());
        child_.emplace(std::move(*child));
        auto first_line = [this]() -> asio::awaitable<void> {
            auto take = [this](std::string line) {
                if (line.starts_with("port ")) {
                    std::size_t used = 0;
                    port_ = std::stoi(line.substr(5), &used);
                    other_port_ = std::stoi(line.substr(5 + used));
                }
                return false;
            };
            co_await platform::process::read_lines(child_->take_stdout(), 256, take);
        };
        runtime::testing::run_to_end(io_, first_line());
        if (port_ == 0) throw std::runtime_error("page_server.py printed no port");
    }
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
    int port() const { return port_; }
    // The second port: a service on this computer.
    int other_port() const { return other_port_; }

private:
    asio::io_context io_;
    std::optional<platform::process::Child> child_;
    int port_ = 0;
    int other_port_ = 0;
};

class Fetch : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new PageServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        i18n::set_app_lang(i18n::UiLanguage::en);
        rt_.start();
        client_ = http::Client::create(rt_.executor());
    }
    void TearDown() override {
        client_.reset();
        rt_.stop();
        rt_.join();
        i18n::set_app_lang(i18n::UiLanguage::ro);
    }

    Result<FetchedPage> fetch(std::string_view path, FetchOptions options = {}) {
        const std::string address = path.starts_with("http") ? std::string(path) : server_->url(path);
        return vortell::testing::run_value(rt_.executor(), [&]() { return fetch_page(*client_, address, options); });
    }

    static PageServer* server_;
    runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
    std::optional<http::Client> client_;
};
PageServer* Fetch::server_ = nullptr;

TEST(PageType, TakesTheKindAndCharsetFromTheContentType) {
    struct Case {
        std::optional<std::string> header;
        DocKind kind;
        std::optional<std::string> charset;
    } cases[] = {
        {std::nullopt, DocKind::url, std::nullopt},
        {"text/html; charset=\xC3\xA9", DocKind::url, std::nullopt},  // not visible ASCII: text/html
        {"Text/HTML; Charset=\"UTF-8\"", DocKind::url, "utf-8"},
        {"application/xhtml+xml", DocKind::url, std::nullopt},
        {"application/pdf", DocKind::pdf, std::nullopt},
        {"text/csv;charset=windows-1250", DocKind::txt, "windows-1250"},
        {"application/octet-stream; name=report.pdf", DocKind::pdf, std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = page_type(c.header);
        ASSERT_TRUE(t) << c.header.value_or("(none)");
        EXPECT_EQ(t->kind, c.kind) << c.header.value_or("(none)");
        EXPECT_EQ(t->charset, c.charset) << c.header.value_or("(none)");
    }
    i18n::ScopedLanguage en(i18n::UiLanguage::en);
    EXPECT_EQ(page_type("Image/PNG ; x=1").error(),
              (AppError{ErrorCode::invalid_input, "The link points to a “image/png ” file, which can't be indexed."}));
}

TEST_F(Fetch, DownloadsAPageThroughRedirects) {
    auto page = fetch("/page");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->kind, DocKind::url);
    EXPECT_EQ(page->charset, "utf-8");
    EXPECT_EQ(page->body, "<html><body><p>Hello from the page.</p></body></html>");

    auto five = fetch("/hop/5");
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(five->body, page->body);

    const AppError unreachable{ErrorCode::network,
                               "The page couldn't be downloaded. Check the address and your internet connection."};
    // Too many redirects (a chain, a loop) is told apart from a page that can't be reached.
    const AppError loop{ErrorCode::provider,
                        "The page redirects too many times (more than 5), probably in a loop. Check the page's address."};
    EXPECT_EQ(fetch("/hop/6").error(), loop);
    EXPECT_EQ(fetch("/loop").error(), loop);
    // Hops to anything but http and https are refused, and so are such addresses themselves.
    for (const std::string to : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
        EXPECT_EQ(fetch("/away?to=" + to).error(), unreachable) << to;
    }
    EXPECT_EQ(fetch("file:///etc/passwd").error(), unreachable);

    EXPECT_EQ(fetch("/status/404").error(), (AppError{ErrorCode::provider, "The page responded with error 404."}));
    EXPECT_EQ(fetch("/type?ct=image%2Fpng").error().message,
              "The link points to a “image/png” file, which can't be indexed.");
    auto raw = fetch("/type?ct=text%2Fhtml%3B%20charset%3D%E9");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->charset, std::nullopt);
    auto untyped = fetch("/type");
    ASSERT_TRUE(untyped);
    EXPECT_EQ(untyped->kind, DocKind::url);
}

// A page on the internet that redirects to this computer (another port, any spelling of the
// loopback, any redirect status) is refused before anything connects there; the first server counts
// as the internet through the test hook. A redirect on the internet, and a local page the owner
// gave redirecting within this computer, are still followed.
TEST_F(Fetch, APublicPageMayNotRedirectIntoTheLocalNetwork) {
    FetchOptions from_internet;
    const int public_port = server_->port();
    from_internet.test_public = [public_port](std::string_view, std::uint16_t port) { return port == public_port; };
    const AppError refused{ErrorCode::invalid_input,
                           "The page redirects to an address on this computer or the local network, which a page on the "
                           "internet may not do. It wasn't downloaded."};
    const std::string other = std::to_string(server_->other_port());
    for (const std::string host : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]", "0x7f000001", "2130706433", "127.1"}) {
        for (const char* status : {"301", "302", "303", "307", "308"}) {
            const std::string to = "http://" + host + ":" + other + "/secret";
            auto got = fetch("/away?status=" + std::string(status) + "&to=" + to, from_internet);
            ASSERT_FALSE(got) << to << " " << status << ": " << got->body;
            EXPECT_EQ(got.error(), refused) << to << " " << status;
        }
    }
    // Two hops on the internet first, then home: still refused.
    const std::string home = "http://localhost:" + other + "/secret";
    EXPECT_EQ(fetch("/away?to=" + server_->url("/away?to=" + home), from_internet).error(), refused);

    auto public_hops = fetch("/hop/3", from_internet);
    ASSERT_TRUE(public_hops) << public_hops.error();
    EXPECT_EQ(public_hops->body, "<html><body><p>Hello from the page.</p></body></html>");
    auto local = fetch("/away?status=308&to=http://localhost:" + other + "/secret");
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(local->body, "<html><body><p>local service secret</p></body></html>");

    // The texts are built on the runtime's thread, in the application's language.
    i18n::set_app_lang(i18n::UiLanguage::ro);
    EXPECT_EQ(fetch("/away?to=" + home, from_internet).error().message,
              "Pagina redirecționează către o adresă de pe acest calculator sau din rețeaua locală, ceea ce unei pagini "
              "de pe internet nu îi este permis. Nu a fost descărcată.");
    EXPECT_EQ(fetch("/loop").error().message,
              "Pagina redirecționează de prea multe ori (peste 5), probabil în buclă. Verifică adresa paginii.");
}

TEST(PageAddress, TellsLocalAddressesFromPublicOnes) {
    struct Case {
        const char* ip;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},   {"127.255.0.9", true},  {"0.0.0.0", true},      {"10.1.2.3", true},
        {"100.64.0.1", true},  {"100.128.0.1", false}, {"169.254.169.254", true}, {"172.16.0.1", true},
        {"172.31.255.255", true}, {"172.32.0.1", false}, {"192.168.1.1", true}, {"192.169.0.1", false},
        {"8.8.8.8", false},    {"1.1.1.1", false},     {"::1", true},          {"::", true},
        {"fe80::1", true},     {"fec0::1", true},      {"fd12:3456::1", true}, {"fc00::1", true},
        {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false}, {"::127.0.0.1", true},
        {"2001:4860:4860::8888", false}, {"2a00:1450::1", false}, {"not an address", true}, {"", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_address(c.ip), c.local) << c.ip;
}

TEST_F(Fetch, RefusesBodiesOverFifteenMebibytes) {
    const std::size_t cap = kMaxPageBytes;
    ASSERT_EQ(cap, 15'728'640u);
    const AppError too_large{ErrorCode::invalid_input, "The page is too large (over 15 MB)."};
    for (const char* length : {"1", "0"}) {  // announced, or ended by closing the connection
        auto exact = fetch("/bytes/" + std::to_string(cap) + "?length=" + length);
        ASSERT_TRUE(exact) << exact.error();
        EXPECT_EQ(exact->body.size(), cap);
        EXPECT_EQ(exact->kind, DocKind::txt);
        EXPECT_EQ(fetch("/bytes/" + std::to_string(cap + 1) + "?length=" + length).error(), too_large) << length;
    }
    auto pdf = fetch("/bytes/10?type=application/pdf");
    ASSERT_TRUE(pdf);
    EXPECT_EQ(pdf->kind, DocKind::pdf);
}

TEST_F(Fetch, OneTimeLimitCoversTheAnswerAndTheBody) {
    FetchOptions quick;
    quick.time_limit = std::chrono::milliseconds(1500);  // /slow sends its head at once, its body over 10 s
    EXPECT_EQ(fetch("/silent", quick).error(), (AppError{ErrorCode::timeout, "The page didn't respond within 30 seconds."}));
    // A body that trickles past the limit timed out as well, and says so.
    EXPECT_EQ(fetch("/slow", quick).error(),
              (AppError{ErrorCode::timeout, "The page download timed out: it didn't finish within 30 seconds."}));
}

}  // namespace
}  // namespace vortell::knowledge
