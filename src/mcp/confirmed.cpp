#include "mcp/confirmed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/regular_file.h"
#include "core/util.h"
#include "mcp/client.h"

namespace vortell::mcp {

namespace {

constexpr i18n::Text kConfirm{"Confirmă rularea comenzii pe acest calculator: {}",
                              "Confirm running the command on this computer: {}",
                              "Conferma l'esecuzione del comando su questo computer: {}",
                              "Confirma la ejecución del comando en este ordenador: {}"};

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

}  // namespace

std::string ConfirmedCommands::fingerprint(const McpServerConfig& c) {
    json::Value env = json::Value::array();
    // A secret value is the vault's, typed by the owner; its mask is no part of what runs.
    for (const auto& e : c.env) env.push_back({e.name, e.secret ? std::string() : e.value, e.secret});
    const json::Value four = {std::string(util::trim(c.command)), c.args,
                              c.cwd ? json::Value(*c.cwd) : json::Value(), env};
    return sha256_hex(json::dump(four));
}

namespace {

// The list holds one line of 65 bytes per confirmed command: a list longer than this is not one
// the application wrote, and only this much of it is read.
constexpr std::size_t kMostListBytes = 4 << 20;

// The list's lines, read without waiting and without following a link: a named pipe, a device, a
// folder or a link at its name is no list (`not_regular`), and a missing file an empty one. A
// second name of the file is read as it is (only writing through it is refused).
std::expected<std::vector<std::string>, regular_file::OpenError> read_lines(const std::filesystem::path& file) {
    using regular_file::Fault;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return std::vector<std::string>{};
        return std::unexpected(regular_file::OpenError{err == ELOOP ? Fault::not_regular : Fault::system, err});
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(regular_file::OpenError{Fault::not_regular, 0});
    }
    std::string bytes;
    char piece[8192];
    while (bytes.size() < kMostListBytes) {
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(piece, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::vector<std::string> lines;
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    return lines;
}

}  // namespace

bool ConfirmedCommands::contains(const McpServerConfig& config) const {
    if (file_.empty()) return false;
    const std::string want = fingerprint(config);
    std::lock_guard lock(mu_);
    // A list that can't be read confirms nothing.
    const auto lines = read_lines(file_);
    return lines && std::find(lines->begin(), lines->end(), want) != lines->end();
}

Result<bool> ConfirmedCommands::add(const McpServerConfig& config) {
    if (file_.empty()) return fail(AppError::io("no configuration folder (XDG_CONFIG_HOME, HOME)"));
    const std::string line = fingerprint(config);
    std::lock_guard lock(mu_);
    auto lines = read_lines(file_);
    if (!lines) return fail(regular_file::error_of(file_, lines.error()));
    if (std::find(lines->begin(), lines->end(), line) != lines->end()) return false;
    lines->push_back(line);
    VT_CHECK(write_list(*lines));
    return true;
}

Result<void> ConfirmedCommands::withdraw(const McpServerConfig& config) {
    if (file_.empty()) return {};
    const std::string line = fingerprint(config);
    std::lock_guard lock(mu_);
    auto lines = read_lines(file_);
    if (!lines) return fail(regular_file::error_of(file_, lines.error()));
    const auto kept = std::erase(*lines, line);
    if (kept == 0) return {};
    return write_list(*lines);
}

Result<void> ConfirmedCommands::write_list(const std::vector<std::string>& lines) {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    ::chmod(file_.parent_path().c_str(), 0700);
    // Written whole beside it and renamed over its name, as the application's other own files: a
    // second name of the old list keeps its bytes, and a pipe, a folder or a device put at the
    // name is refused before anything is written (a link is the one name replaced, never followed).
    std::string bytes;
    for (const auto& l : lines) bytes += l + "\n";
    if (auto written = regular_file::write_whole(file_, bytes, 0600); !written) {
        return fail(regular_file::error_of(file_, written.error()));
    }
    return {};
}

AppError confirmation_error(const McpServerConfig& config) {
    return AppError::make(ErrorCode::confirmation_required,
                          i18n::Phrase(kConfirm, client::display_command(config.command, config.args)));
}

}  // namespace vortell::mcp
