#include "commands/user_files.h"

#include <cstring>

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

Result<regular_file::OpenFile> open_chosen(const std::filesystem::path& path) {
    auto opened = regular_file::open_write(path, 0600);
    if (opened) return std::move(*opened);
    if (opened.error().fault == regular_file::Fault::not_regular) return fail(regular_file::not_a_file(path));
    return fail(AppError::io(std::strerror(opened.error().err)));
}

}  // namespace vortell::commands
