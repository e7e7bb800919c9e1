// The local commands the owner confirmed on this computer.
//
// A local tool server runs a program with the owner's rights, so the program line is run only
// once the owner has seen and confirmed it here, in the editor: the command, its arguments, its
// working folder and its environment (names, secret flags and the values that are not secret). What was
// confirmed is kept as a SHA-256 of those four, one per line, in a 0600 file of the user's
// configuration folder ($XDG_CONFIG_HOME/vortell/confirmed-commands), outside the database and
// its backups: a configuration changed behind the editor's back or brought by an import stays
// unconfirmed, and the manager refuses to start it ("confirmation_required"), until the owner
// confirms it in the editor.
//
// The list is one of the application's own files: read without waiting and without following a
// link, and written whole beside its name and renamed over it. A named pipe, a device, a folder or
// a link at its name confirms nothing and fails a confirmation with a clear error ("isn't a file"),
// never waiting for the other end of a pipe.
//
// Threads: any thread; the file is read and written under one mutex, never while the database's
// lock is held (a slow disk then holds only the one save). An unreadable file counts as empty; a
// file that cannot be written fails the confirmation (`io`, `invalid_input` for a name that holds
// no file).
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "mcp/types.h"

namespace vortell::mcp {

class ConfirmedCommands {
public:
    // `file` empty: nothing can be confirmed (no configuration folder).
    explicit ConfirmedCommands(std::filesystem::path file) : file_(std::move(file)) {}

    // The hash of the four fields of a configuration (64 hex digits).
    static std::string fingerprint(const McpServerConfig& config);

    bool contains(const McpServerConfig& config) const;
    // True when the line was added, false when it was there already.
    Result<bool> add(const McpServerConfig& config);
    // Takes back what `add` added, for a save that failed after it.
    Result<void> withdraw(const McpServerConfig& config);

    const std::filesystem::path& file() const { return file_; }

private:
    // REQUIRES: mu_ is held.
    Result<void> write_list(const std::vector<std::string>& lines);
    std::filesystem::path file_;
    mutable std::mutex mu_;
};

// "Confirm running the command on this computer: {command line}" with code
// "confirmation_required".
AppError confirmation_error(const McpServerConfig& config);

}  // namespace vortell::mcp
