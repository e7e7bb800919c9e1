#include "update/update_support.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "peers/py_peer.h"
#include "platform/process/process.h"
#include "platform/runtime/run_support.h"

namespace vortell::update::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void sh(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

KeyPair::KeyPair() {
    sh("minisign -G -W -p " + (dir_.path() / "key.pub").string() + " -s " + (dir_.path() / "key.sec").string());
}

std::string KeyPair::public_text() const { return read_file(dir_.path() / "key.pub"); }

std::string KeyPair::packaged_pubkey() const { return base64::encode(public_text()); }

std::string KeyPair::sign(const fs::path& file, const std::string& trusted_comment, bool legacy) const {
    const fs::path sig = file.string() + ".minisig";
    sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir_.path() / "key.sec").string() + " -m " +
       file.string() + " -x " + sig.string() + " -t '" + trusted_comment + "'");
    return read_file(sig);
}

const KeyPair& keys() {
    static const KeyPair k;
    return k;
}

std::string make_package(std::string_view version) {
    TempDir d("package");
    const fs::path app = d.path() / "app";
    fs::create_directories(app / "resources");
    write_file(app / "vortell", "#!/bin/sh\necho " + std::string(version) + "\n");
    fs::permissions(app / "vortell", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_file(app / "resources" / "version.txt", std::string(version));
    sh("tar -czf " + (d.path() / "p.tar.gz").string() + " -C " + app.string() + " .");
    return read_file(d.path() / "p.tar.gz");
}

struct Feed::Impl {
    TempDir dir{"update-feed"};
    vortell::testing::TestCa ca{"Vortell update test CA"};
    fs::path ca_file;
    asio::io_context io;
    std::optional<platform::process::Child> server;
    std::uint16_t port = 0;
};

Feed::Feed() : impl_(std::make_unique<Impl>()) {
    impl_->ca_file = impl_->dir.path() / "ca.pem";
    write_file(impl_->ca_file, impl_->ca.ca_pem());
    const auto issued = impl_->ca.issue("server", "IP:127.0.0.1,DNS:localhost");
    platform::process::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {std::string(VORTELL_TEST_PEERS) + "/release_feed.py", "--dir", impl_->dir.path().string(),
                    "--cert", issued.cert.string(), "--key", issued.key.string()};
    options.capture_stderr = false;
    auto child = platform::process::Child::spawn(impl_->io.get_executor(), options);
    if (!child) throw std::runtime_error("release feed: " + child.error().message());
    impl_->server.emplace(std::move(*child));
    auto first_line = [this]() -> asio::awaitable<void> {
        auto take = [this](std::string line) {
            if (line.starts_with("port ")) impl_->port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
            return false;
        };
        co_await platform::process::read_lines(impl_->server->take_stdout(), 256, take);
    };
    runtime::testing::run_to_end(impl_->io, first_line());
    if (impl_->port == 0) throw std::runtime_error("release feed: no port");
}

Feed::~Feed() { impl_->server.reset(); }

std::string Feed::feed_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port) + "/feed.json"; }

fs::path Feed::ca_file() const { return impl_->ca_file; }

void Feed::publish(std::string_view version, const std::string& package, const std::string& trusted_comment,
                   std::string_view mode, const std::string* signed_bytes) {
    const fs::path pkg = impl_->dir.path() / "package.tar.gz";
    const fs::path covered = impl_->dir.path() / "covered.bin";
    write_file(pkg, package);
    write_file(covered, signed_bytes ? *signed_bytes : package);
    const std::string sig = keys().sign(covered, trusted_comment);
    nlohmann::json feed = {
        {"version", std::string(version)},
        {"notes", "## Noutăți\n- mai bine"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", "https://127.0.0.1:" + std::to_string(impl_->port) + "/assets/package.tar.gz?mode=" +
                        std::string(mode)},
            {"signature", base64::encode(sig)}}}}}};
    write_file(impl_->dir.path() / "feed.json", feed.dump());
}

std::size_t Feed::package_requests() const {
    std::istringstream in(read_file(impl_->dir.path() / "requests.log"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("/assets/package.tar.gz") != std::string::npos) ++n;
    return n;
}

}  // namespace vortell::update::testing
