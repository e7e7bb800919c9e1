/*
 * Sets up what the local-model tests run against: a short-lived certificate authority, a model
 * host in a Python child process, and a service over a scratch folder and database. A Peer learns
 * its port from the child's output and builds its address from it; it answers questions about
 * traffic by rereading a log in the folder it shares with the child. A Rig collects progress
 * events from the service under a mutex, and its waiting method polls copies of that record.
 * Certificates and the template database are made on first use and shared by the whole process.
 * Call trust_test_ca before building a Rig, whose constructor creates its HTTP client.
 */
#include "local_models/local_support.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "core/test_bases.h"
#include "platform/http/http.h"
#include "platform/runtime/run_support.h"
#include "source_tree.h"

namespace vortell::local_models::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return download::hex(md, n);
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // Unsigned arithmetic wraps by definition, so a seed gives the same bytes on every run. The
    // bytes come from bits 16 to 23 because the lowest bits of such a generator repeat after very
    // few steps.
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so even a zero limit gets one test, and a
    // condition that turns true during the last sleep still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

namespace {

void sh(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

struct Ca {
    fs::path ca, cert, key;
};

const Ca& test_ca() {
    // A local static is initialised once, even with several threads calling. The folder is static
    // too, so the files outlive this lambda and the returned paths stay usable.
    static const Ca ca = [] {
        static TempDir dir("local-ca");
        Ca out{dir.path() / "ca.pem", dir.path() / "server.pem", dir.path() / "server.key"};
        const std::string d = dir.path().string();
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Vortell test CA'"
           " -keyout " + d + "/ca.key -out " + d + "/ca.pem");
        write_file(dir.path() / "ext.cnf", "basicConstraints=critical,CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n");
        sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1'"
           " -keyout " + d + "/server.key -out " + d + "/server.csr");
        sh("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key"
           " -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
        return out;
    }();
    return ca;
}

}  // namespace

void trust_test_ca() {
    ::setenv("VORTELL_TEST_BRIDGE", "1", 1);
    ::setenv(std::string(platform::http::kTestCaVariable).c_str(), test_ca().ca.c_str(), 1);
}

void use_model_host(const std::string& base) { test_bases::install({{"model_host", base}}); }

Peer::Peer(bool tls) : dir_("model-host"), tls_(tls) {
    platform::process::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {std::string(VORTELL_TEST_PEERS) + "/model_host.py", "--dir", dir_.path().string()};
    if (tls) {
        options.args.insert(options.args.end(),
                            {"--cert", test_ca().cert.string(), "--key", test_ca().key.string()});
    }
    options.capture_stderr = false;
    auto child = platform::process::Child::spawn(io_.get_executor(), options);
    if (!child) throw std::runtime_error("model host: " + child.error().message());
    child_.emplace(std::move(*child));
    auto first_line = [this]() -> asio::awaitable<void> {
        auto take = [this](std::string line) {
            // "port 40123" gives 40123. Without such a line port_ stays 0, which no listening
            // server can have, and the constructor throws.
            if (line.starts_with("port ")) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
            return false;
        };
        co_await platform::process::read_lines(child_->take_stdout(), 256, take);
    };
    runtime::testing::run_to_end(io_, first_line());
    if (port_ == 0) throw std::runtime_error("model host: no port");
}

// The child goes first, while the io_context it was spawned on and the folder it was given still
// exist.
Peer::~Peer() { child_.reset(); }

std::string Peer::base() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> Peer::requests() const {
    std::vector<std::string> out;
    // The log is read afresh on each call. If it doesn't exist, the stream fails to open and the
    // result is empty.
    std::ifstream in(dir() / "requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::size_t Peer::count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : requests()) {
        // A plain prefix test: "GET /files/a" also counts "GET /files/ab".
        if (r.starts_with(prefix)) ++n;
    }
    return n;
}

void Peer::clear_requests() const {
    std::error_code ec;
    // The error_code overload keeps a log that was never written from throwing.
    fs::remove(dir() / "requests.log", ec);
}

Rig::Rig() {
    rt.start();
    fs::create_directories(data.path() / "models");
    // Migrating a new database takes a while under the sanitizers: every rig copies one made once.
    static const TempDir template_dir("local-db");
    static const fs::path kTemplate = [] {
        const fs::path path = template_dir.path() / "vortell.sqlite";
        // `made` lives only for this if statement, so the handle is released before the file is
        // copied.
        if (auto made = db::Db::open(path); !made) throw std::runtime_error("database: " + made.error().message);
        return path;
    }();
    // Each rig works on its own copy, so settings stored by one test don't show up in another.
    fs::copy_file(kTemplate, data.path() / "vortell.sqlite");
    auto opened = db::Db::open(data.path() / "vortell.sqlite");
    if (!opened) throw std::runtime_error("database: " + opened.error().message);
    db = *opened;
    LocalRuntime::Options o{data.path() / "models", db, platform::http::Client::create(rt.executor()),
                            &rt.blocking_pool()};
    ServiceHooks hooks;
    hooks.emit_progress = [this](const LocalProgressEvent& e) {
        std::lock_guard lk(mu_);
        events_.push_back(e);
    };
    // Read at each call, so a test can assign `endpoint` after construction and redirect the
    // service.
    hooks.endpoint = [this] { return endpoint; };
    service = Service::create(LocalRuntime::create(std::move(o)), rt.executor(), std::move(hooks));
}

// The order matters: jobs report through hooks that capture this Rig, so they are told to stop and
// waited for before the service is dropped, and the runtime's threads are joined before the
// members go.
Rig::~Rig() {
    service->on_shutdown();
    wait_until([&] { return service->job_count() == 0; });
    service.reset();
    rt.stop();
    rt.join();
}

std::vector<LocalProgressEvent> Rig::events() const {
    std::lock_guard lk(mu_);
    return events_;
}

std::vector<LocalProgressEvent> Rig::events_of(std::string_view id) const {
    std::vector<LocalProgressEvent> out;
    for (auto& e : events()) {
        if (e.id == id) out.push_back(e);
    }
    return out;
}

std::optional<LocalProgressEvent> Rig::wait_final(std::string_view id, std::size_t after) {
    std::optional<LocalProgressEvent> found;
    wait_until(
        [&] {
            auto list = events_of(id);
            // `after` indexes the events of this id alone, not the whole record. With 3 events
            // from an earlier download, passing 3 skips them, its final event included. On timeout
            // the result is empty.
            for (std::size_t i = after; i < list.size(); ++i) {
                const auto s = list[i].state;
                if (s == LocalProgressState::done || s == LocalProgressState::cancelled || s == LocalProgressState::error) {
                    found = list[i];
                    return true;
                }
            }
            return false;
        });
    return found;
}

}  // namespace vortell::local_models::testing
