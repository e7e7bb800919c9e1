#include "commands/invoke.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "app/instance.h"
#include "app/setup.h"
#include "bridge/reply_text.h"
#include "commands/commands.h"
#include "commands/log_impl.h"
#include "commands/settings.h"
#include "core/log.h"
#include "core/part_journal.h"
#include "platform/keyring/keyring.h"
#include "platform/runtime/runtime.h"

namespace vortell::commands {

namespace {

constexpr int kFailed = 1;

// Standard output is kept for the answer alone: fd 1 is pointed at standard error before
// anything can log, and the answer is written to the saved descriptor.
class AnswerChannel {
public:
    AnswerChannel() : fd_(::dup(STDOUT_FILENO)) { ::dup2(STDERR_FILENO, STDOUT_FILENO); }
    ~AnswerChannel() {
        if (fd_ >= 0) ::close(fd_);
    }
    void write_line(std::string text) {
        text.push_back('\n');
        std::string_view rest = text;
        while (!rest.empty() && fd_ >= 0) {
            const auto n = ::write(fd_, rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
};

int answer_error(AnswerChannel& out, const AppError& e) {
    out.write_line(bridge::reply_text(bridge::CommandReply::failed(e)).text);
    return kFailed;
}

// The answer as every front end gets it: a result's JSON, an error's {code, message}, a
// refusal's text, with bytes that are not UTF-8 replaced.
int answer(AnswerChannel& out, const bridge::CommandReply& r) {
    const bridge::ReplyText text = bridge::reply_text(r);
    out.write_line(text.text);
    return text.kind == bridge::CommandReply::Kind::result ? 0 : kFailed;
}

// A command-line run waits this long for another one on the same data folder to end.
constexpr auto kCommandLineWait = std::chrono::seconds(60);
// A command handed to the running application may run this long.
constexpr auto kForwardedLimit = std::chrono::minutes(10);

// The application runs on this data folder: the command runs there, beside its live calls, and
// its answer is printed as a local run would print it.
int run_in_running_app(AnswerChannel& out, const app::AppPaths& paths, const app::OtherInstance& other,
                       const std::string& command, const json::Value& args) {
    auto forwarded = app::forward_command(paths.data_dir, command, args, kForwardedLimit);
    if (!forwarded) {
        const auto lang = app::environment_language();
        return answer_error(out, AppError::make(ErrorCode::conflict, app::not_answering_text(lang, paths.data_dir, other.pid)));
    }
    switch (forwarded->kind) {
        case bridge::CommandReply::Kind::result: out.write_line(forwarded->text); return 0;
        case bridge::CommandReply::Kind::error: return answer_error(out, forwarded->error);
        case bridge::CommandReply::Kind::rejected: return answer(out, bridge::CommandReply::refused(forwarded->text));
    }
    return kFailed;
}

}  // namespace

int invoke_main(int argc, char** argv) {
    AnswerChannel out;
    if (argc < 3 || argc > 4) {
        out.write_line("usage: vortell invoke <command> [<JSON object of arguments>]");
        return kFailed;
    }
    const std::string command = argv[2];
    json::Value args = json::Value::object();
    if (argc == 4) {
        auto parsed = json::parse(argv[3]);
        if (!parsed) {
            out.write_line("invalid arguments for command " + command + ": " + parsed.error().message);
            return kFailed;
        }
        args = std::move(*parsed);
    }

    auto paths = app::resolve_paths(app::XdgEnvironment::from_process());
    if (!paths) return answer_error(out, paths.error());
    if (auto created = app::create_folders(*paths); !created) return answer_error(out, created.error());
    // The data folder belongs to one process at a time: a running application runs the command
    // itself; another command-line run is waited for.
    auto claimed = app::InstanceLock::acquire(paths->data_dir, app::InstanceRole::invoke, kCommandLineWait);
    if (!claimed) return answer_error(out, claimed.error());
    if (const auto* other = std::get_if<app::OtherInstance>(&*claimed)) {
        return run_in_running_app(out, *paths, *other, command, args);
    }
    const app::InstanceLock lock = std::move(std::get<app::InstanceLock>(*claimed));
    (void)app::create_private_dir(paths->logs_dir);
    (void)log::init(paths->logs_dir, paths->sip_debug_marker());
    // This run holds the data folder as the application would: the parts an export of a killed
    // run (of either) left in a user's folder go now, and the ones this run begins are listed
    // the same way, so a kill of this command leaves none for good either.
    if (const auto removed = part_journal::start(paths->begun_parts_list()); removed > 0) {
        logger().info("pornire: am șters {} fișiere începute și neterminate", removed);
    }

    app::AppStateOptions options;
    options.autostart = app::AutostartConfig::from_process(paths->install_dir());
    auto state = app::open_core(
        *paths, [](const std::string& folder) { return platform::keyring::open_vault({.folder = folder}); }, options);
    if (!state) return answer_error(out, state.error());

    runtime::Runtime rt;
    rt.start();
    app::Dispatcher dispatcher(*state, rt);
    if (auto registered = register_all(dispatcher); !registered) {
        rt.stop();
        rt.join();
        return answer_error(out, registered.error());
    }

    std::promise<bridge::CommandReply> answered;
    auto reply = answered.get_future();
    dispatcher.invoke(command, std::move(args),
                      [&answered](bridge::CommandReply r) { answered.set_value(std::move(r)); });
    const bridge::CommandReply r = reply.get();
    rt.stop();
    rt.join();
    log::flush();

    return answer(out, r);
}

}  // namespace vortell::commands
