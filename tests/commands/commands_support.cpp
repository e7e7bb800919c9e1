/*
 * Builds a complete core for each test, runs commands through its dispatcher and records the
 * events it emits. A command is answered through a callback, which call() turns into a blocking
 * wait; ok() and err() add the check on the kind of reply. The state, the runtime and the
 * dispatcher depend on one another, so they are built in that order and taken down only after the
 * runtime's threads have joined.
 */
#include "commands/commands_support.h"

#include <future>
#include <random>

#include "app/setup.h"
#include "commands/commands.h"
#include "core/i18n.h"

namespace vortell::commands::test {

Result<void> RecordingSink::emit(std::string_view event, const std::string& payload_json) {
    // A payload that doesn't parse is still recorded, with a null value.
    auto v = json::parse(payload_json);
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), v ? *v : json::Value()});
    return {};
}

std::vector<RecordedEvent> RecordingSink::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<RecordedEvent> RecordingSink::named(std::string_view name) const {
    std::vector<RecordedEvent> out;
    // events() takes the lock and returns a copy; locking here as well would deadlock, as the
    // mutex is not recursive.
    for (auto& e : events()) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

void RecordingSink::clear() {
    std::lock_guard lock(mu_);
    events_.clear();
}

void CoreFixture::SetUp() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("vortell-commands-" + std::to_string(rd()));
    std::filesystem::create_directories(root_);
    keyring_ = std::make_shared<secrets::MemoryBackend>();
    app::AppStateOptions options;
    // Kept under the test's own folder, so the user's real autostart entries are untouched.
    options.autostart.dir = root_ / "config" / "autostart";
    options.autostart.exec = "/usr/bin/vortell";
    auto state = app::open_core(
        app::AppPaths(root_ / "data"), [this](const std::string&) { return secrets::Secrets(keyring_); }, options);
    ASSERT_TRUE(state) << state.error();
    state_ = *state;
    runtime::RuntimeOptions ro;
    ro.worker_threads = 2;
    ro.blocking_threads = 2;
    ro.setup_threads = setup_threads_;
    rt_ = std::make_unique<runtime::Runtime>(ro);
    rt_->start();
    dispatcher_ = std::make_unique<app::Dispatcher>(state_, *rt_);
    auto registered = register_all(*dispatcher_);
    ASSERT_TRUE(registered) << registered.error();
    sink_ = std::make_shared<RecordingSink>();
    state_->events.subscribe(sink_);
    i18n::set_app_lang(i18n::UiLanguage::en);
}

void CoreFixture::TearDown() {
    // rt_ is null when SetUp stopped at a failed ASSERT.
    if (rt_) {
        rt_->stop();
        rt_->join();
    }
    dispatcher_.reset();
    rt_.reset();
    state_.reset();
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing.
    std::filesystem::remove_all(root_, ec);
    i18n::set_app_lang(i18n::UiLanguage::ro);
}

bridge::CommandReply CoreFixture::call(const std::string& name, json::Value args) {
    auto done = std::make_shared<std::promise<bridge::CommandReply>>();
    auto answer = done->get_future();
    dispatcher_->invoke(name, std::move(args), [done](bridge::CommandReply r) { done->set_value(std::move(r)); });
    return answer.get();
}

json::Value CoreFixture::ok(const std::string& name, json::Value args) {
    auto r = call(name, std::move(args));
    // Not fatal: after a mismatch the caller still gets r.result and goes on.
    EXPECT_EQ(r.kind, bridge::CommandReply::Kind::result)
        << name << ": " << (r.kind == bridge::CommandReply::Kind::error ? r.error.text() : r.rejection);
    return json::Value(r.result);
}

AppError CoreFixture::err(const std::string& name, json::Value args) {
    auto r = call(name, std::move(args));
    EXPECT_EQ(r.kind, bridge::CommandReply::Kind::error) << name << ": " << r.result.dump() << r.rejection;
    return r.error;
}

}  // namespace vortell::commands::test
