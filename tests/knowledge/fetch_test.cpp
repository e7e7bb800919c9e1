// The download of web page documents from a real HTTP server on loopback (page_server.py):
// the kind and charset taken from the Content-Type, redirect chains (at most 5 hops, http and
// https only), error statuses, the 15 MiB cap with and without a Content-Length, and the time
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
        options.args = {VORTELL_KNOWLEDGE_TESTS "/page_server.py"};
        options.capture_stderr = false;
        auto child = platform::process::Child::spawn(io_.get_executor(), options);
        if (!child) throw std::runtime_error("page_server.py: " + child.error().message());
        child_.emplace(std::move(*child));
        auto first_line = [this]() -> asio::awaitable<void> {
            auto take = [this](std::string line) {
                if (line.starts_with("port ")) port_ = std::stoi(line.substr(5));
                return false;
            };
            co_await platform::process::read_lines(child_->take_stdout(), 256, take);
        };
        runtime::testing::run_to_end(io_, first_line());
        if (port_ == 0) throw std::runtime_error("page_server.py printed no port");
    }
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

private:
    asio::io_context io_;
    std::optional<platform::process::Child> child_;
    int port_ = 0;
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
    EXPECT_EQ(fetch("/hop/6").error(), unreachable);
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
