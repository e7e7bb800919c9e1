#include "server/tunnel/tunnel_support.h"

#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/runtime/run_support.h"
#include "source_tree.h"

namespace vortell::server::tunnel::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 0x0f]);
    }
    return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

namespace {

void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

const TestCa& test_ca() {
    static const TestCa ca = [] {
        // Kept for the whole program (a static TempDir would be removed at exit, which is fine).
        static TempDir dir("test-ca");
        TestCa out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
        const std::string d = dir.path().string();
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Vortell test CA'"
            " -keyout " + d + "/ca.key -out " + d + "/ca.pem");
        write_file(dir / "ext.cnf", "basicConstraints=critical,CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n");
        run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1'"
            " -keyout " + d + "/server.key -out " + d + "/server.csr");
        run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key"
            " -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
        return out;
    }();
    return ca;
}

void trust_test_ca() {
    ::setenv("VORTELL_TEST_BRIDGE", "1", 1);
    ::setenv(std::string(platform::http::kTestCaVariable).c_str(), test_ca().ca.c_str(), 1);
}

ReleaseFeed::ReleaseFeed() : dir_("feed") {
    const auto& ca = test_ca();
    platform::process::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {std::string(VORTELL_TEST_PEERS) + "/release_feed.py", "--dir", dir_.path().string(), "--cert",
                    ca.cert.string(), "--key", ca.key.string()};
    options.capture_stderr = false;
    auto child = platform::process::Child::spawn(io_.get_executor(), options);
    if (!child) throw std::runtime_error("release feed: " + child.error().message());
    server_.emplace(std::move(*child));
    auto first_line = [this]() -> asio::awaitable<void> {
        auto take = [this](std::string line) {
            if (line.starts_with("port ")) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
            return false;
        };
        co_await platform::process::read_lines(server_->take_stdout(), 256, take);
    };
    runtime::testing::run_to_end(io_, first_line());
    if (port_ == 0) throw std::runtime_error("release feed: no port");
}

ReleaseFeed::~ReleaseFeed() { server_.reset(); }

std::string ReleaseFeed::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ReleaseFeed::requests() const {
    std::vector<std::string> out;
    std::ifstream in(dir() / "requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::size_t ReleaseFeed::count(std::string_view path_prefix) const {
    std::size_t n = 0;
    for (const auto& r : requests()) {
        if (r.substr(r.find(' ') + 1).starts_with(path_prefix)) ++n;
    }
    return n;
}

std::size_t ReleaseFeed::gone() const {
    std::ifstream in(dir() / "gone.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

void ReleaseFeed::publish(std::string_view program, std::string_view asset, std::optional<std::string> digest,
                          std::string_view mode) {
    write_file(dir() / "program", program);
    const std::string url = base() + "/assets/program?mode=" + std::string(mode);
    std::ostringstream feed;
    feed << R"({"tag_name":"2025.1.0","assets":[)"
         << R"({"name":"cloudflared-darwin-arm64.tgz","browser_download_url":")" << base()
         << R"(/assets/none","digest":"sha256:00"},)"
         << R"({"name":")" << asset << R"(","browser_download_url":")" << url << R"(","digest":)"
         << (digest ? "\"" + *digest + "\"" : "null") << R"(,"size":)" << program.size() << "}]}";
    write_file(dir() / "feed.json", feed.str());
    std::error_code ec;
    fs::remove(dir() / "feed.status", ec);
}

StandIn::StandIn(std::string_view plan) : dir_("standin") {
    write_file(dir_ / "plan", std::string(plan) + "\n");
    install();
}

void StandIn::install() const {
    fs::copy_file(std::string(VORTELL_TEST_FIXTURES) + "/tunnel/cloudflared-standin.sh", dir_ / "cloudflared",
                  fs::copy_options::overwrite_existing);
    ::chmod((dir_ / "cloudflared").c_str(), 0755);
    write_file(dir_ / "cloudflared.sha256", sha256_hex(read_file(dir_ / "cloudflared")) + "\n");
}

void StandIn::remove() const { fs::remove(dir_ / "cloudflared"); }

int StandIn::runs() const {
    const std::string text = read_file(dir_ / "runs");
    return text.empty() ? 0 : std::stoi(text);
}

std::string StandIn::args(int run) const {
    std::string text = read_file(dir_ / ("args." + std::to_string(run)));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

int StandIn::pid(int run) const {
    const std::string text = read_file(dir_ / ("pid." + std::to_string(run)));
    return text.empty() ? 0 : std::stoi(text);
}

void StandIn::kill_run(int run) const { write_file(dir_ / ("die." + std::to_string(run)), ""); }

bool process_gone(int pid) {
    return wait_until(
        [pid] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            if (!stat || !std::getline(stat, line)) return true;
            const auto close = line.rfind(')');
            return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
        });
}

RecordingHost::RecordingHost(platform::http::Client client, fs::path bin_dir, std::optional<std::uint16_t> port)
    : client_(std::move(client)), bin_dir_(std::move(bin_dir)), port_(port) {}

void RecordingHost::status_changed(const TunnelStatus& status) {
    std::lock_guard lock(mu_);
    statuses_.push_back(status);
    cv_.notify_all();
}

void RecordingHost::url_changed(const std::optional<std::string>& url) {
    std::lock_guard lock(mu_);
    urls_.push_back(url);
    cv_.notify_all();
}

std::vector<TunnelStatus> RecordingHost::statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
}

std::vector<std::optional<std::string>> RecordingHost::urls() const {
    std::lock_guard lock(mu_);
    return urls_;
}

TunnelStatus RecordingHost::last() const {
    std::lock_guard lock(mu_);
    return statuses_.empty() ? TunnelStatus{} : statuses_.back();
}

bool RecordingHost::wait_for(const std::function<bool(const TunnelStatus&)>& pred, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return !statuses_.empty() && pred(statuses_.back()); });
}

}  // namespace vortell::server::tunnel::testing
