/*
 * Makes signed releases with outside tools and serves them from a child process. keys() supplies
 * the key pair, package_release() runs the packaging script with it and returns the results in
 * memory, and Feed::publish() alters that result as the test asks and writes it into the folder
 * the Python server was started on. The server must have reported its port before anything is
 * published, because the port goes into the addresses of the feed and the package. A command that
 * fails or a server that does not start ends in a std::runtime_error.
 */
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
#include "source_tree.h"

namespace vortell::update::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as an empty string, not as an error; package_requests() then
// counts zero while there is no log.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The command's output is discarded, so the exception carries the command line itself. The shell
// splits the string at spaces, hence the quotes sign() puts round the trusted comment.
void sh(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look covers a condition that came true during the final sleep, and gives a limit of
    // zero a single check.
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

// Built on the first call and kept until the program ends, since package_release() passes the
// paths of its key files to the script.
const KeyPair& keys() {
    static const KeyPair k;
    return k;
}

PackagedRelease package_release(std::string_view version, std::string_view feed_url, std::string_view package_url) {
    TempDir d("package");
    const fs::path app = d.path() / "app";
    fs::create_directories(app / "resources");
    write_file(app / "vortell", "#!/bin/sh\necho " + std::string(version) + "\n");
    fs::permissions(app / "vortell", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_file(app / "resources" / "version.txt", std::string(version));
    write_file(d.path() / "notes.md", "## Noutăți\n- mai bine");
    const fs::path out = d.path() / "out";
    sh(std::string(VORTELL_TEST_SCRIPTS) + "/package --from " + app.string() + " --version " + std::string(version) +
       " --feed " + std::string(feed_url) + " --package-url " + std::string(package_url) + " --key " +
       keys().secret_key().string() + " --pub " + keys().public_key().string() + " --notes " +
       (d.path() / "notes.md").string() + " --out " + out.string());
    PackagedRelease r;
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().extension() == ".gz") r.archive_name = e.path().filename().string();
    r.archive = read_file(out / r.archive_name);
    r.feed = read_file(out / "feed.json");
    return r;
}

std::string make_package(std::string_view version) { return package_release(version).archive; }

// Members are destroyed in reverse order, so io must stay above server: the child is spawned on
// its executor.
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
            // A line "port 43121" gives 43121. Port 0 means that no such line came, which the
            // constructor turns into an exception.
            if (line.starts_with("port ")) impl_->port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
            return false;
        };
        co_await platform::process::read_lines(impl_->server->take_stdout(), 256, take);
    };
    runtime::testing::run_to_end(impl_->io, first_line());
    if (impl_->port == 0) throw std::runtime_error("release feed: no port");
}

// Defined here, where Impl is complete, because the unique_ptr in the header cannot delete an
// incomplete type.
Feed::~Feed() { impl_->server.reset(); }

std::string Feed::feed_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port) + "/feed.json"; }

fs::path Feed::ca_file() const { return impl_->ca_file; }

void Feed::publish(const Publish& release) {
    const std::string base = "https://127.0.0.1:" + std::to_string(impl_->port);
    const auto made = package_release(release.version, feed_url(), base + "/assets/");
    auto feed = nlohmann::json::parse(made.feed);
    // Just the document changes: with version 1.0.5 and claimed version 1.1.0, the feed offers
    // 1.1.0 while the archive name and the trusted comment remain those made for 1.0.5.
    if (release.claimed_version) feed["version"] = *release.claimed_version;
    for (auto& entry : feed["platforms"]) entry["url"] = entry["url"].get<std::string>() + "?mode=" + release.mode;
    // Replacement bytes go under the signed archive's name while the feed keeps the signature made
    // for the original, so the two no longer match. The package is written before the feed that
    // names it.
    write_file(impl_->dir.path() / made.archive_name, release.served_bytes.value_or(made.archive));
    write_file(impl_->dir.path() / "feed.json", feed.dump());
}

// Counts over the whole log, so requests from before a later publish() are included; fetches of
// feed.json do not match the searched path.
std::size_t Feed::package_requests() const {
    std::istringstream in(read_file(impl_->dir.path() / "requests.log"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("/assets/vortell-") != std::string::npos) ++n;
    return n;
}

}  // namespace vortell::update::testing
