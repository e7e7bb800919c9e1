// vortell-llm-probe: prints the deltas of one streamed reply from a given base address.
//
//   vortell-llm-probe --base http://127.0.0.1:11434/v1 --provider local_openai --model llama3 "Salut"
//   vortell-llm-probe --base http://127.0.0.1:9000 --provider anthropic --model M --key-env ANTHROPIC_KEY "Salut"
//
// Providers: openai, groq, deepseek, local_openai, anthropic, gemini. The key is read from the
// environment variable named by --key-env (never from the command line, which other users of the
// machine can see).
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "platform/runtime/runtime.h"
#include "providers/anthropic.h"
#include "providers/gemini.h"
#include "providers/openai.h"

using namespace vortell;
using namespace vortell::providers;

namespace {

// Exit status 2 marks a bad command line; 1 is used for endpoint and stream errors, and 0 for a
// reply that ended without one.
int usage() {
    std::cerr << "usage: vortell-llm-probe --base URL --provider ID [--model M] [--key-env VAR] [--system TEXT] \"prompt\"\n";
    return 2;
}

// Formats one delta as one output line. std::visit picks the overload by alternative, so a new
// kind of delta needs its own operator() here. Text and argument fragments are dumped as JSON,
// which escapes line breaks and makes leading or trailing spaces visible.
std::string show(const LlmDelta& d) {
    struct V {
        std::string operator()(const delta::Text& t) const { return "text " + json::Value(t.text).dump(); }
        std::string operator()(const delta::ToolCallStart& s) const {
            return "tool_start #" + std::to_string(s.index) + " " + s.id + " " + s.name;
        }
        std::string operator()(const delta::ToolCallArgs& a) const {
            return "tool_args #" + std::to_string(a.index) + " " + json::Value(a.fragment).dump();
        }
        std::string operator()(const delta::ProviderData& p) const { return "provider_data " + p.data.dump(); }
        std::string operator()(const delta::Done& d) const {
            // Indexed by the numeric value of the finish reason, so the order must match the
            // enumerators, and a new reason needs a name here.
            static const char* names[] = {"stop", "tool_calls", "length", "other"};
            std::string s = std::string("done ") + names[static_cast<int>(d.finish)];
            // Usage is optional; when present it prints as prompt/completion, for example "usage
            // 12/34".
            if (d.usage) s += " usage " + std::to_string(d.usage->prompt_tokens) + "/" + std::to_string(d.usage->completion_tokens);
            return s;
        }
    };
    return std::visit(V{}, d);
}

}  // namespace

int main(int argc, char** argv) {
    std::string base, provider, model, key_env, system, prompt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the following argument by advancing the loop's own index, so the loop doesn't
        // read it again as a prompt. With nothing left it gives an empty string, so a trailing
        // "--base" ends in the usage text.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        // Repeated options overwrite earlier ones, and so do bare arguments: a prompt of several
        // words must be quoted or just its last word is sent. A prompt can't begin with "--".
        if (a == "--base") base = value();
        else if (a == "--provider") provider = value();
        else if (a == "--model") model = value();
        else if (a == "--key-env") key_env = value();
        else if (a == "--system") system = value();
        else if (a.starts_with("--")) return usage();
        else prompt = a;
    }
    // The model, key and system text may be left out; these three may not.
    if (base.empty() || provider.empty() || prompt.empty()) return usage();
    std::string key;
    if (!key_env.empty())
        if (const char* k = std::getenv(key_env.c_str())) key = k;

    runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    rt.start();
    auto client = http::client(rt.executor());

    // Any id other than the two named here goes to make_endpoint, which can refuse it. That branch
    // also turns an empty key into nullopt, whereas the other two pass the empty string on.
    std::shared_ptr<LlmProvider> llm;
    if (provider == "anthropic") {
        llm = std::make_shared<anthropic::AnthropicLlm>(key, client, anthropic::AnthropicOptions{.test_base_url = base});
    } else if (provider == "gemini") {
        llm = std::make_shared<gemini::GeminiLlm>(key, client, gemini::GeminiOptions{.test_base_url = base});
    } else {
        auto ep = openai::make_endpoint(provider, key.empty() ? std::nullopt : std::optional(key), base, client,
                                        openai::EndpointOptions{.test_base_url = base});
        if (!ep) {
            std::cerr << ep.error().text() << "\n";
            return 1;
        }
        llm = std::make_shared<openai::OpenAiLlm>(std::move(*ep));
    }

    LlmRequest req;
    req.model = model;
    if (!system.empty()) req.messages.push_back(ChatMessage::system(system));
    req.messages.push_back(ChatMessage::user(prompt));

    // Carries the exit status from the coroutine, which runs on the runtime's executor, to the
    // main thread waiting below.
    std::promise<int> done;
    // The closure is kept in a named variable because the coroutine reaches its captures through
    // it after suspending; a temporary would be gone by then.
    auto task = [&]() -> boost::asio::awaitable<void> {
        auto stream = co_await llm->chat_stream(std::move(req));
        if (!stream) {
            std::cout << "error " << stream.error().text() << "\n";
            done.set_value(1);
            co_return;
        }
        int rc = 0;
        // There are two levels to unpack: an empty optional ends the stream, while a filled one
        // holds either a delta or an error. An error sets the exit status to 1, but reading goes
        // on until the stream ends.
        while (auto item = co_await stream->next()) {
            if (*item) {
                // Flushed per delta so the output shows the pace of the stream even when it is
                // piped.
                std::cout << show(**item) << "\n" << std::flush;
            } else {
                std::cout << "error " << item->error().text() << "\n";
                rc = 1;
            }
        }
        done.set_value(rc);
    };
    boost::asio::co_spawn(rt.executor(), task(), [](std::exception_ptr) {});
    const int rc = done.get_future().get();
    llm.reset();
    return rc;
}
