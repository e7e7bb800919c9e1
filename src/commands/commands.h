// The general commands of the application and the command table.
//
// `register_all` fills a dispatcher with every command of the table: the general commands built
// here, and for every other command a placeholder that checks the arguments and answers that its
// area is not built yet (code "coming_soon"). An area that is built later registers its real
// command over the placeholder. A name registered twice fails with `conflict` (start-up stops).
#pragma once

#include "app/dispatcher.h"

namespace vortell::commands {

Result<void> register_all(app::Dispatcher& d);

Result<void> register_settings(app::Dispatcher& d);
Result<void> register_providers(app::Dispatcher& d);
// The provider registry and the commands that reach providers (stage status, lists, samples,
// key tests, prompt translation).
Result<void> register_stages(app::Dispatcher& d);
// The ChatGPT account's commands; the account itself into the registry (after the stages).
Result<void> register_chatgpt(app::Dispatcher& d);
Result<void> register_system(app::Dispatcher& d);
Result<void> register_agents(app::Dispatcher& d);
Result<void> register_calls(app::Dispatcher& d);
// The SIP account commands and the route of a Twilio number (SIP or media stream).
Result<void> register_sip(app::Dispatcher& d);
// The agent editor's preview of the agent's texts (template rendering and problems).
Result<void> register_texts_preview(app::Dispatcher& d);
// The tunnel and public-address commands and the telephony root behind them (after the SIP ones:
// the root drives the SIP accounts).
Result<void> register_tunnel(app::Dispatcher& d);
// The local server and its status command (the server itself starts with the application).
Result<void> register_local_server(app::Dispatcher& d);
// Availability and the number list, update and removal commands (after the tunnel ones: the
// monitor starts with the telephony root).
Result<void> register_availability(app::Dispatcher& d);
// Twilio: the webhooks and the media stream on the local server.
Result<void> register_twilio(app::Dispatcher& d);
// The knowledge base: its service, its commands and its part of the engine's hooks.
Result<void> register_knowledge(app::Dispatcher& d);
// The embedding model in use changed (chosen, or deleted): the documents are embedded again
// with the model now in use, in the background. Nothing before the knowledge base is made.
void knowledge_embedding_changed(app::AppState& state);
// An embedding model may have become usable (an OpenAI key was saved): documents that waited for
// one are indexed when one is there now, in the background.
void knowledge_model_may_have_come(app::AppState& state);
// The local models: the service, its view in the provider registry and the eight commands (after
// the stage commands, which make the provider registry).
Result<void> register_local_models(app::Dispatcher& d);
// Telnyx and Zadarma: their account commands and their side of the number commands.
Result<void> register_carriers(app::Dispatcher& d);
// The tool-server manager and its place in a call's tool set.
Result<void> register_mcp(app::Dispatcher& d);
// The owner alerts: their commands, the engine's alert hook and the service behind them.
Result<void> register_alerts(app::Dispatcher& d);
// Export and import of backups, and the import safety copies.
Result<void> register_transfer(app::Dispatcher& d);
// What an import cut short after its commit could not bring, shown when the window opens.
Result<void> register_transfer_recovery(app::Dispatcher& d);
// The four update commands and the update state behind them.
Result<void> register_updates(app::Dispatcher& d);
// This data folder's vault: whether its keys can be read, and the keys an older version left.
Result<void> register_vault(app::Dispatcher& d);
// Placeholders for every name of the table not registered yet.
Result<void> register_pending(app::Dispatcher& d);

}  // namespace vortell::commands
