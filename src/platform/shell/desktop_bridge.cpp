/*
 * Carries messages between the page and the native side. A message from the page is checked,
 * parsed and routed by name, either to the shell's own commands or to the application's bridge,
 * and its answer is posted back to the main thread, where it settles the page's call. Events go
 * the other way: the sink takes them on the calling thread, posts them, and the main thread hands
 * them to a function on the page. The shared Alive record lets a posted event notice that the
 * desktop has gone.
 */
#include "platform/shell/desktop_impl.h"

#include <memory>
#include <string>
#include <utility>

#include "bridge/message.h"
#include "bridge/reply_text.h"

namespace vortell::platform::shell {

// Returns TRUE on refusals too, which tells WebKit that the message is handled and its reply is
// taken care of here.
gboolean Desktop::Impl::on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Only the application's own page may call commands.
    const char* current = impl->view != nullptr ? webkit_web_view_get_uri(impl->view) : nullptr;
    if (!is_app_uri(current)) {
        desktop_log().warn("shell: mesaj ignorat de la o pagină străină");
        webkit_script_message_reply_return_error_message(reply, "refused: not the application's page");
        return TRUE;
    }
    // The page's object as JSON text (none when WebKit cannot stringify it), read like the test
    // transport's messages: bounded in size and nesting, its parts moved out, never copied.
    char* text = jsc_value_to_json(value, 0);
    auto message = bridge::read_command_message(text != nullptr ? std::string_view(text) : std::string_view());
    g_free(text);
    if (!message) {
        webkit_script_message_reply_return_error_message(reply, message.error().text.c_str());
        return TRUE;
    }
    std::string cmd = std::move(message->cmd);
    json::Value args = std::move(message->args);

    // The command may answer long after this handler has returned, so the reply and its script
    // context are held by references of their own until then.
    auto pending = std::make_shared<PendingReply>(
        PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    auto alive = impl->alive;
    // The reply function must run once: the closure it posts gives back both references, so a
    // second call would release them twice. Posting also keeps the WebKit calls on the main
    // thread, whichever thread the command answers from.
    impl->invoke(std::move(cmd), std::move(args), [pending, alive](bridge::CommandReply r) {
        post_main([pending, alive, r = std::move(r)] {
            deliver_reply(*pending, r);
            webkit_script_message_reply_unref(pending->reply);
            g_object_unref(pending->js);
        });
    });
    return TRUE;
}

void Desktop::Impl::deliver_reply(PendingReply& p, const bridge::CommandReply& r) {
    bridge::ReplyText reply = bridge::reply_text(r);
    if (reply.kind == bridge::CommandReply::Kind::result) {
        // The result is JSON text, so the page receives a real value (an object, a number, null)
        // and need not parse a string.
        JSCValue* v = jsc_value_new_from_json(p.js, reply.text.c_str());
        if (v != nullptr) {
            webkit_script_message_reply_return_value(p.reply, v);
            g_object_unref(v);
            return;
        }
        // The script engine would not take it (its own limits): an error, never a lost reply.
        desktop_log().warn("shell: răspunsul comenzii nu a fost primit de pagină ({} octeți)", reply.text.size());
        reply = bridge::unsendable_reply();
    }
    // An error as its {code, message} text, a refusal as its plain text.
    webkit_script_message_reply_return_error_message(p.reply, reply.text.c_str());
}

void Desktop::Impl::invoke(std::string cmd, json::Value args, bridge::ReplyFn reply) {
    // The prefix alone decides: "shell_reveal" is posted to the main thread, while a name without
    // it goes to the bridge at once on the caller's thread.
    if (!cmd.starts_with("shell_")) {
        bridge.invoke(std::move(cmd), std::move(args), std::move(reply));
        return;
    }
    post([cmd = std::move(cmd), args = std::move(args), reply = std::move(reply)](Impl& impl) mutable {
        impl.shell_command(cmd, args, std::move(reply));
    });
}

void Desktop::Impl::deliver_event(const std::string& text) {
    // Events are not queued: one that arrives before the page is ready, or after the view is gone,
    // is dropped.
    if (view == nullptr || !page_ready) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    // The text travels as an argument, not spliced into the script, so quotes or backslashes in it
    // need no escaping. The page gets it as a string.
    g_variant_dict_insert(&dict, "payload", "s", text.c_str());
    webkit_web_view_call_async_javascript_function(
        view, "if (typeof window.__vortellEvent === 'function') window.__vortellEvent(payload); return null;", -1,
        g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
}

namespace {

class PageSink final : public bridge::EventSink {
public:
    explicit PageSink(std::shared_ptr<Alive> alive) : alive_(std::move(alive)) {}

    // Success means that the event was posted, not that the page saw it. The check here gives the
    // caller an early error; the posted closure looks again, since the desktop may go away in
    // between.
    Result<void> emit(std::string_view event, const std::string& payload_json) override {
        {
            std::lock_guard lock(alive_->mu);
            if (alive_->impl == nullptr) return fail(AppError::shell("the window is closed"));
        }
        std::string text = bridge::event_text(event, payload_json);
        post_main([alive = alive_, text = std::move(text)] {
            Desktop::Impl* impl = nullptr;
            {
                std::lock_guard lock(alive->mu);
                impl = alive->impl;
            }
            // Runs outside the lock, so the pointer stays good only as long as the desktop is torn
            // down on this same thread.
            if (impl != nullptr) impl->deliver_event(text);
        });
        return {};
    }

private:
    std::shared_ptr<Alive> alive_;
};

}  // namespace

std::shared_ptr<bridge::EventSink> make_page_sink(std::shared_ptr<Alive> alive) {
    return std::make_shared<PageSink>(std::move(alive));
}

}  // namespace vortell::platform::shell
