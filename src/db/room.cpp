/*
 * Refuses a file that would leave too little room, by comparing what `free_room` reports with a
 * need that grows by `kFullBelow` on the data folder's disk. `room_for_file` asks before the write
 * and `room_after_file` once the bytes are down. Both answer with a `NoRoom`, whose `error` puts
 * its two sizes into the translated refusal.
 */
#include "db/room.h"

#include <sys/stat.h>

#include "core/decimal_text.h"
#include "core/i18n.h"
#include "db/db.h"
#include "db/reserve.h"

namespace vortell::db {

namespace {

// `error` fills the `{}` by position, so each translation names the needed size first and the free
// one second.
constexpr i18n::Text kNoRoom{"Nu e destul spațiu liber: trebuie {}, sunt {}.", "Not enough free space: {} needed, {} free.",
                             "Spazio libero insufficiente: servono {}, liberi {}.",
                             "No hay espacio libre suficiente: se necesitan {}, hay {}."};

// A size in the refusal: megabytes (10^6 bytes) with one decimal in the interface language's form.
std::string size_text(std::uint64_t bytes) { return i18n::decimal(static_cast<double>(bytes) / 1e6, 1) + " MB"; }

}  // namespace

bool on_data_disk(const std::filesystem::path& folder, const std::filesystem::path& data_folder) {
    struct stat here {}, data {};
    if (::stat(folder.c_str(), &here) != 0 || ::stat(data_folder.c_str(), &data) != 0) return true;
    return here.st_dev == data.st_dev;
}

std::uint64_t room_needed(const std::filesystem::path& folder, std::uint64_t bytes,
                          const std::filesystem::path& data_folder) {
    return on_data_disk(folder, data_folder) ? bytes + kFullBelow : bytes;
}

std::expected<void, NoRoom> room_for_file(const std::filesystem::path& folder, std::uint64_t bytes,
                                          const std::filesystem::path& data_folder) {
    const std::uint64_t needed = room_needed(folder, bytes, data_folder);
    // Exactly `needed` bytes free is enough; only less is refused.
    if (const auto free = free_room(folder); free && *free < needed) return std::unexpected(NoRoom{needed, *free});
    return {};
}

std::expected<void, NoRoom> room_after_file(const std::filesystem::path& folder, std::uint64_t written,
                                            const std::filesystem::path& data_folder) {
    if (!on_data_disk(folder, data_folder)) return {};
    // The file's blocks are taken by now: the room there was without it is what is left and its size.
    if (const auto free = free_room(folder); free && *free < kFullBelow) {
        // With 50 MB written and 4 MB left, under the mark, this reports 54 MB free against a need
        // of 50 MB plus `kFullBelow`.
        return std::unexpected(NoRoom{written + kFullBelow, *free + written});
    }
    return {};
}

AppError NoRoom::error() const {
    return AppError::make(ErrorCode::io, i18n::format(kNoRoom, size_text(needed), size_text(free)));
}

}  // namespace vortell::db
