#include "commands/user_files.h"

#include <cstring>

#include "core/i18n.h"
#include "core/path_text.h"

namespace vortell::commands {
namespace {

constexpr i18n::Text kNotFullPath{"Alege unde se salvează fișierul: „{}” nu este o cale completă.",
                                  "Choose where to save the file: “{}” isn't a full path.",
                                  "Scegli dove salvare il file: «{}» non è un percorso completo.",
                                  "Elige dónde guardar el archivo: «{}» no es una ruta completa."};

}  // namespace

Result<std::filesystem::path> chosen_path(std::string_view path) {
    std::filesystem::path p = path_text::path(path);
    if (path.empty() || !p.is_absolute() || !p.has_filename()) {
        return fail(ErrorCode::invalid_input, i18n::format(kNotFullPath, path));
    }
    return p;
}

namespace {

AppError chosen_error(const std::filesystem::path& path, const regular_file::OpenError& e) {
    if (auto refused = regular_file::refusal(path, e)) return *refused;
    return AppError::io(std::strerror(e.err));
}

}  // namespace

Result<regular_file::Replacement> replace_chosen(const std::filesystem::path& path) {
    // Saving over a link updates the file it leads to, and keeps the link.
    const auto file = regular_file::file_to_write(path);
    if (!file) return fail(chosen_error(path, file.error()));
    // Listed: a kill before the rename leaves no part in the user's folder after the next start.
    auto begun = regular_file::Replacement::begin(*file, 0600, regular_file::Replacement::Listed::yes);
    if (begun) return std::move(*begun);
    return fail(chosen_error(path, begun.error()));
}

Result<void> commit_chosen(regular_file::Replacement& file) {
    if (auto done = file.commit(); !done) return fail(chosen_error(file.target(), done.error()));
    return {};
}

}  // namespace vortell::commands
