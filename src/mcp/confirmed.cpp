#include "mcp/confirmed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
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

bool ConfirmedCommands::contains(const McpServerConfig& config) const {
    if (file_.empty()) return false;
    const std::string want = fingerprint(config);
    std::lock_guard lock(mu_);
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line)) {
        if (line == want) return true;
    }
    return false;
}

Result<void> ConfirmedCommands::add(const McpServerConfig& config) {
    if (file_.empty()) return fail(AppError::io("no configuration folder (XDG_CONFIG_HOME, HOME)"));
    const std::string line = fingerprint(config) + "\n";
    std::lock_guard lock(mu_);
    {
        std::ifstream in(file_);
        std::string existing;
        while (std::getline(in, existing)) {
            if (existing + "\n" == line) return {};
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    ::chmod(file_.parent_path().c_str(), 0700);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fail(AppError::io(fmt::format("{}: {}", file_.string(), std::strerror(errno))));
    // A list that shares its bytes with another name (a hard link) is never appended to through
    // it: a list of its own, the lines it had and the new one, takes the name.
    struct stat st {}, at {};
    if (::fstat(fd, &st) == 0 && st.st_nlink > 1 && ::lstat(file_.c_str(), &at) == 0 && !S_ISLNK(at.st_mode)) {
        ::close(fd);
        std::ifstream in(file_, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        if (!bytes.empty() && bytes.back() != '\n') bytes += '\n';
        bytes += line;
        auto part = regular_file::Replacement::begin(file_, 0600);
        const bool written = part && ::write(part->fd(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                             part->commit();
        if (!written) return fail(AppError::io(fmt::format("{}: {}", file_.string(), std::strerror(errno != 0 ? errno : EIO))));
        return {};
    }
    ::fchmod(fd, 0600);
    const ssize_t n = ::write(fd, line.data(), line.size());
    const bool ok = n == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) return fail(AppError::io(fmt::format("{}: {}", file_.string(), std::strerror(errno))));
    return {};
}

AppError confirmation_error(const McpServerConfig& config) {
    return AppError::make(ErrorCode::confirmation_required,
                          i18n::Phrase(kConfirm, client::display_command(config.command, config.args)));
}

}  // namespace vortell::mcp
