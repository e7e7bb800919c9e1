#include "commands/user_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/i18n.h"

namespace vortell::commands {
namespace {

constexpr i18n::Text kNotFullPath{"Alege unde se salvează fișierul: „{}” nu este o cale completă.",
                                  "Choose where to save the file: “{}” isn't a full path.",
                                  "Scegli dove salvare il file: «{}» non è un percorso completo.",
                                  "Elige dónde guardar el archivo: «{}» no es una ruta completa."};

}  // namespace

Result<std::filesystem::path> chosen_path(std::string_view path) {
    std::filesystem::path p(path);
    if (path.empty() || !p.is_absolute() || !p.has_filename()) {
        return fail(ErrorCode::invalid_input, i18n::format(kNotFullPath, path));
    }
    return p;
}

std::expected<int, int> open_chosen(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno);
    // An existing file keeps its mode through O_TRUNC; a regular one is narrowed as well.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, 0600);
    return fd;
}

}  // namespace vortell::commands
