// One application per data folder.
//
// Two processes writing one database would close each other's live calls as "left by a previous
// run", answer the same SIP account twice and interleave their writes. So the first process to
// start on a data folder takes an advisory lock on `vortell.lock` in it, keeps it for its whole
// life (the kernel drops it with the process, however that ends) and listens on `vortell.sock`
// beside it. A later start on the same folder sees the lock taken and never opens the database:
//
//   the window (and the test mode)  asks the running one to show its window, handing over the
//                                   launcher's activation token, and ends: status 0 when the window
//                                   was shown, saying whether the desktop made it the active window
//                                   (a compositor may refuse the focus) and if not how to reach it;
//                                   else `kAlreadyRunning` with a message saying which folder,
//                                   which process and why no window came;
//   `vortell invoke`                hands its command to the running one and prints that one's
//                                   answer, so the command runs beside the live calls, not
//                                   against them.
// A process holding the lock only for one command-line run ("invoke" in the lock file) ends in a
// moment: a start that finds it waits for the lock instead.
//
// The lock file holds one line, "<pid> <role>" (role "app" or "invoke"). The socket speaks one
// JSON line each way, and only with a peer of this user (checked with SO_PEERCRED; the data
// folder is 0700 as well):
//   {"op":"show","token":"..."}                -> {"shown":true|false,"window":"presented"|"none"|"busy",
//                                                  "active":true|false,"tray":true|false,"lang":"en"}
//     "token" (optional) is the launcher's activation token of the later start (see
//     `activation_token_from_environment`); "window" says whether the window was presented, the
//     application has none (no display), or its main thread did not present it in time; with
//     "presented", "active" says whether it became the active window within a short wait (an
//     application of an earlier version leaves it out), "tray" whether its tray icon is shown.
//   {"op":"invoke","cmd":"...","args":{...}}   -> {"kind":"result","text":"<the result's JSON>"}
//                                                 {"kind":"error","code":"...","message":"..."}
//                                                 {"kind":"rejected","text":"..."}
// A request line is at most kMaxRequestBytes; the server answers a handful of peers at once and
// gives each a few seconds to send its line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "bridge/bridge.h"
#include "core/error.h"
#include "core/i18n.h"

namespace vortell::app {

// Exit status of a start that found another application on its data folder and could not bring
// its window forward.
inline constexpr int kAlreadyRunning = 2;
inline constexpr std::size_t kMaxRequestBytes = 256 * 1024;

enum class InstanceRole { app, invoke };

// Who holds the lock; `role` is unknown (none) while the holder has not written its line yet.
struct OtherInstance {
    pid_t pid = 0;
    std::optional<InstanceRole> role;
};

// The data folder's lock, held while this object lives.
class InstanceLock {
public:
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    // Takes the lock of `data_dir` (which must exist) without waiting, or says who holds it. The
    // lock file is the application's own (core/regular_file.h): never opened through a link nor
    // created outside the folder; a link, a socket, a pipe or an empty folder at its name is
    // removed first (as a stale socket is at the socket's), and one with another name too is
    // replaced by a file of its own. Fails (`io`) when the lock file cannot be opened, or with a
    // message naming the path and what to do when a folder with files in it or a device stands
    // at its name.
    static Result<std::variant<InstanceLock, OtherInstance>> try_acquire(const std::filesystem::path& data_dir,
                                                                          InstanceRole role);
    // The same, but while a command-line run holds the lock, waits (at most `limit`) for it to
    // end. An application holding it is answered at once.
    static Result<std::variant<InstanceLock, OtherInstance>> acquire(const std::filesystem::path& data_dir,
                                                                      InstanceRole role,
                                                                      std::chrono::milliseconds limit);

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// What became of a later start's request for the window.
enum class ShowOutcome { presented, no_window, busy };

struct ShowAnswer {
    ShowOutcome outcome = ShowOutcome::no_window;
    // With `presented`: whether the window became the active window (the desktop gave it the
    // focus) within a short wait; none when the application did not say (an earlier version).
    std::optional<bool> active;
    bool in_tray = false;  // the application's tray icon is shown
    i18n::UiLanguage lang = i18n::UiLanguage::ro;  // the running application's UI language
};

// What the running application answers to a later start.
struct InstanceHandlers {
    // Brings the main window to the front with the later start's activation token (empty: none;
    // otherwise already checked with `valid_activation_token`). Called on a thread of the
    // server's own; may wait (boundedly) for the window's thread.
    // `lang` of the answer is the server's to fill.
    std::function<ShowAnswer(const std::string& activation_token)> show;
    // Runs one command as the window would (answers exactly once, from any thread).
    std::function<void(std::string cmd, json::Value args, bridge::ReplyFn reply)> invoke;
};

// The running application's side of the socket.
class InstanceServer {
public:
    // Binds the socket now, so a later start's connection waits in the backlog until `serve`.
    static Result<std::unique_ptr<InstanceServer>> listen(const std::filesystem::path& data_dir);
    ~InstanceServer();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    // Starts answering on a thread of its own. Once.
    void serve(InstanceHandlers handlers);
    // Stops taking peers; a command still running gets its few seconds to answer from now on.
    // Does not wait. Idempotent.
    void stop_accepting();
    // Stops answering (`stop_accepting`), joins every thread and removes the socket. Idempotent;
    // the destructor calls it.
    void stop();

private:
    InstanceServer(int listen_fd, int wake_read, int wake_write, std::filesystem::path path);
    void accept_loop();
    void answer(int fd);

    int listen_fd_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::filesystem::path path_;
    InstanceHandlers handlers_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stopped_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable idle_;
    int active_ = 0;  // GUARDED_BY(mu_): peers being answered, each on a thread of its own
};

// ---- a later start's side --------------------------------------------------------------------

// The launcher's activation token of this start: XDG_ACTIVATION_TOKEN (Wayland's xdg-activation),
// else DESKTOP_STARTUP_ID (X11 startup notification, which carries the click's time as
// "_TIME<n>"); none when neither is set or the value is not a valid token. The launcher waits for
// this token's startup to complete (its busy cursor), and on Wayland the compositor raises and
// focuses a window only with it. Read before the display is opened (GTK takes it out of the
// environment).
std::optional<std::string> activation_token_from_environment();
// A token is 1 to 256 printable ASCII characters without spaces; anything else is not handed on.
bool valid_activation_token(std::string_view token);

// Asks the application running on `data_dir` to show its window, with this start's activation
// token (empty: none), waiting at most `limit` for its answer. Fails (`network`) when nothing
// answers.
Result<ShowAnswer> ask_to_show(const std::filesystem::path& data_dir, const std::string& activation_token,
                               std::chrono::milliseconds limit);
// A command's reply from the running application: the result as its JSON text (keys in the
// order the application wrote them), the error, or the refusal text.
struct ForwardedReply {
    bridge::CommandReply::Kind kind = bridge::CommandReply::Kind::result;
    std::string text;
    AppError error;
};
// Runs one command in the application running on `data_dir` and gives its reply, waiting at
// most `limit`. Fails (`network`) when nothing answers.
Result<ForwardedReply> forward_command(const std::filesystem::path& data_dir, const std::string& cmd,
                                       const json::Value& args, std::chrono::milliseconds limit);

// The messages of a start that found another application (in `lang`).
// The window was presented: what the desktop did with it, and how to reach it when it stayed
// behind (`answer.outcome` is `presented`).
std::string presented_text(const ShowAnswer& answer);
std::string already_running_text(i18n::UiLanguage lang, const std::filesystem::path& data_dir, pid_t pid);
// The running application answered that it has no window (it runs without a display).
std::string no_window_text(i18n::UiLanguage lang, const std::filesystem::path& data_dir, pid_t pid);
std::string not_answering_text(i18n::UiLanguage lang, const std::filesystem::path& data_dir, pid_t pid);
// The language of these messages when the running application cannot be asked: the first of
// LANGUAGE, LC_ALL, LC_MESSAGES and LANG, by the first-run rule.
i18n::UiLanguage environment_language();

}  // namespace vortell::app
