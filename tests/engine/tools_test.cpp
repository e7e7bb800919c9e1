// The tool set of a call: which built-in tools are offered, their descriptions and schemas in the
// agent's language, the agent's HTTP tools, the preamble instructions, document hits as text, and
// the per-language prompts.
#include "engine/tools/tools.h"

#include <gtest/gtest.h>

#include "places/index.h"

namespace vortell::engine::tools {
namespace {

using models::AgentInput;
using models::AgentLanguage;
using models::PreambleMode;
using models::ToolDef;
using models::ToolKind;

// Keeps the order and the duplicates of the specs, because the tests compare both.
std::vector<std::string> names(const ToolSet& set) {
    std::vector<std::string> out;
    for (const auto& s : set.specs) out.push_back(s.name);
    return out;
}

// Returns a reference into `set`, so the set must be a named variable that outlives it. With two
// specs of one name the first is returned; an unknown name throws, which makes the test fail with
// that name in the message.
const providers::ToolSpec& spec_of(const ToolSet& set, std::string_view name) {
    for (const auto& s : set.specs) {
        if (s.name == name) return s;
    }
    throw std::runtime_error("no tool " + std::string(name));
}

// An agent without tools of its own, so a set built from it holds built-in tools and nothing else
// until a test adds more.
AgentInput agent_in(AgentLanguage lang) {
    AgentInput a;
    a.name = "Desk";
    a.language = lang;
    return a;
}

// Two languages are needed here: with one there is nothing to switch to and the language tool
// isn't offered.
BuiltinToolOptions all_on() {
    return {.languages = {AgentLanguage::ro_ro, AgentLanguage::en_us},
            .hang_up = true,
            .transfer = true,
            .documents = true,
            .place_lookup = true};
}

TEST(BuiltinTools, OfferedByTheirConditionsInOrder) {
    struct Case {
        BuiltinToolOptions options;
        std::vector<std::string> names;
    };
    // No language and a single language both give an empty set, while Romanian plus Italian brings
    // in `schimba_limba`. The other tools each hang on one flag, and the last case fixes the order
    // of the five.
    const Case cases[] = {
        {{}, {}},
        {{.languages = {AgentLanguage::ro_ro}}, {}},
        {{.documents = true}, {"cauta_in_documente"}},
        {{.hang_up = true, .place_lookup = true}, {"inchide_apelul", "cauta_localitate"}},
        {{.languages = {AgentLanguage::ro_ro, AgentLanguage::it_it}}, {"schimba_limba"}},
        {all_on(),
         {"inchide_apelul", "transfera_apelul", "cauta_in_documente", "cauta_localitate", "schimba_limba"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names(build_toolset(agent_in(AgentLanguage::ro_ro), c.options)), c.names);
    }
}

// The tool set per language: descriptions in the agent's language ("auto" reads as Romanian),
// names and argument names always Romanian.
TEST(BuiltinTools, DescriptionsFollowTheAgentLanguage) {
    // The fields are compared in different ways: `end_call_start` must open the description,
    // `switch_list` may stand anywhere in it, and `limba` and `place_county` must be the whole
    // text of an argument's description.
    struct Case {
        AgentLanguage lang;
        const char* end_call_start;
        const char* switch_list;
        const char* limba;
        const char* place_county;
    };
    const Case cases[] = {
        {AgentLanguage::ro_ro, "Închide apelul.", "Limbile disponibile: română (ro), engleză (en).",
         "Codul ISO 639-1 al limbii noi (ro, en).", "Județul, doar dacă l-a spus clientul."},
        {AgentLanguage::auto_, "Închide apelul.", "Limbile disponibile: română (ro), engleză (en).",
         "Codul ISO 639-1 al limbii noi (ro, en).", "Județul, doar dacă l-a spus clientul."},
        {AgentLanguage::en_us, "Ends the call.", "Available languages: Romanian (ro), English (en).",
         "The ISO 639-1 code of the new language (ro, en).", "The county, only if the caller said it."},
        {AgentLanguage::it_it, "Chiude la chiamata.", "Lingue disponibili: rumeno (ro), inglese (en).",
         "Il codice ISO 639-1 della nuova lingua (ro, en).", "Il distretto (județ), solo se l'ha detto il chiamante."},
        {AgentLanguage::es_es, "Cierra la llamada.", "Idiomas disponibles: rumano (ro), inglés (en).",
         "El código ISO 639-1 del nuevo idioma (ro, en).", "El distrito (județ), solo si lo ha dicho quien llama."},
    };
    for (const auto& c : cases) {
        const auto set = build_toolset(agent_in(c.lang), all_on());
        EXPECT_TRUE(spec_of(set, "inchide_apelul").description.starts_with(c.end_call_start));
        EXPECT_NE(spec_of(set, "schimba_limba").description.find(c.switch_list), std::string::npos);
        // Refers into `set`, which stays alive to the end of the loop body.
        const auto& sw = spec_of(set, "schimba_limba").parameters;
        EXPECT_EQ(sw["properties"]["limba"]["description"], c.limba);
        // The same in every case, since the argument's name isn't translated along with its
        // description.
        EXPECT_EQ(sw["required"], json::Value::array({"limba"}));
        EXPECT_EQ(spec_of(set, "cauta_localitate").parameters["properties"]["judet"]["description"], c.place_county);
    }
}

TEST(BuiltinTools, ArgumentSchemas) {
    const auto set = build_toolset(agent_in(AgentLanguage::en_us), all_on());
    // Compares parsed values, so the line breaks and indentation of the raw string don't matter.
    // The county is described but not listed as required, so the model may leave it out.
    EXPECT_EQ(spec_of(set, "cauta_localitate").parameters,
              json::Value::parse(R"({"type":"object","properties":{
                  "localitate":{"type":"string","description":"The locality exactly as you heard it from the caller, even if it seems wrong (e.g. \"Brasău\")."},
                  "judet":{"type":"string","description":"The county, only if the caller said it."}},
                  "required":["localitate"]})"));
    // A tool without required arguments still carries the key, with an empty array.
    EXPECT_EQ(spec_of(set, "inchide_apelul").parameters["required"], json::Value::array());
    EXPECT_EQ(spec_of(set, "transfera_apelul").parameters["required"], json::Value::array({"motiv"}));
    EXPECT_EQ(spec_of(set, "cauta_in_documente").parameters["required"], json::Value::array({"intrebare"}));
}

TEST(BuildToolset, EnabledHttpToolsOnlyTheLaterOfANameRuns) {
    auto a = agent_in(AgentLanguage::ro_ro);
    auto http = [](std::string id, std::string name, bool enabled = true, ToolKind kind = ToolKind::http) {
        ToolDef t;
        t.id = std::move(id);
        t.name = std::move(name);
        t.description = "d-" + t.id;
        t.enabled = enabled;
        t.kind = kind;
        t.params = {{"q", models::ToolParamType::string, "query", true, {}}};
        return t;
    };
    // Ids 2 (disabled), 3 (app) and 4 (mcp) must drop out. Ids 1 and 5 share the name "lookup" to
    // show what happens to duplicates.
    a.tools = {http("1", "lookup"), http("2", "off", false), http("3", "app", true, ToolKind::app),
               http("4", "mcp", true, ToolKind::mcp), http("5", "lookup")};
    const auto set = build_toolset(a, {.documents = true});
    // Both duplicates stay in the specs after the built-in tool, while the map by name has room
    // for one.
    EXPECT_EQ(names(set), (std::vector<std::string>{"cauta_in_documente", "lookup", "lookup"}));
    // Index 0 is the document search, so index 1 is the tool with id 1. Its description is in the
    // specs, yet a call to "lookup" resolves to id 5, as the map shows below.
    EXPECT_EQ(set.specs[1].description, "d-1");
    EXPECT_EQ(set.specs[1].parameters, a.tools[0].json_schema());
    ASSERT_EQ(set.http_tools.size(), 1u);
    EXPECT_EQ(set.http_tools.at("lookup").id, "5");
    EXPECT_TRUE(set.offers("lookup"));
    EXPECT_FALSE(set.offers("off"));
}

TEST(ApplyPreambles, InstructionsByModeInTheAgentLanguage) {
    auto a = agent_in(AgentLanguage::ro_ro);
    auto http = [](std::string name, std::string description, models::ToolPreamble p) {
        ToolDef t;
        t.id = name;
        t.name = std::move(name);
        t.description = std::move(description);
        t.preamble = std::move(p);
        return t;
    };
    // The blanks at the end of two descriptions matter. "silent" gets an instruction, so its
    // trailing blanks and line break are trimmed before the sentence is joined on with one space;
    // "plain" gets none and must keep its trailing space.
    a.tools = {http("silent", "Caută clientul.  \n", {PreambleMode::silent, {}}),
               http("flex", "Verifică stocul.", {PreambleMode::flexible, {"Un moment", "Verific imediat"}}),
               http("plain", "Fără frază. ", {PreambleMode::flexible, {}}),
               http("exact", "Trimite.", {PreambleMode::exact, {"Trimit acum"}})};
    // Has settings for the server "srv" and none for "gone", so the two external tools below take
    // different paths.
    a.mcp_servers = {{.server_id = "srv", .preamble = {PreambleMode::exact, {}}}};
    auto set = build_toolset(a, {.documents = true, .place_lookup = true});
    // The external tools are put in by hand, each as a spec plus an entry in `mcp_tools` that
    // names its server. This has to happen before `apply_preambles`, which changes the
    // descriptions it finds in the set.
    set.specs.push_back({"srv_tool", "Un instrument extern.", json::Value::object()});
    set.mcp_tools["srv_tool"] = {"srv", "Server", "tool", 30000};
    set.specs.push_back({"gone_tool", "Fără server.", json::Value::object()});
    set.mcp_tools["gone_tool"] = {"gone", "Gone", "tool", 30000};
    apply_preambles(set, a);

    // The expected text is read in three ways: null means that no silent instruction was added, a
    // leading space means the description must end with this text, and anything else is the whole
    // description.
    const std::pair<const char*, const char*> expected[] = {
        // Built-in: the search preamble is flexible without phrases by default, places silent.
        {"cauta_in_documente", nullptr},
        {"cauta_localitate", " Folosește-l fără să anunți nimic înainte."},
        {"silent", "Caută clientul. Folosește-l fără să anunți nimic înainte."},
        {"flex", "Verifică stocul. Înainte de a-l folosi, spune o frază foarte scurtă, potrivită contextului, în "
                 "stilul: „Un moment”, „Verific imediat”."},
        {"plain", "Fără frază. "},
        {"exact", "Trimite. Nu spune nimic înainte de a-l folosi: anunțul îl face sistemul."},
        {"srv_tool", "Un instrument extern. Nu spune nimic înainte de a-l folosi: anunțul îl face sistemul."},
        {"gone_tool", "Fără server."},
    };
    for (const auto& [name, text] : expected) {
        const auto& desc = spec_of(set, name).description;
        // "înainte." is how the silent instruction ends, so its absence shows that the document
        // search wasn't made silent.
        if (!text) EXPECT_FALSE(desc.ends_with("înainte.")) << name;
        else if (text[0] == ' ') EXPECT_TRUE(desc.ends_with(text)) << name << ": " << desc;
        else EXPECT_EQ(desc, text) << name;
    }
    // Two built-in, four HTTP and two external tools make eight, so a tool without any instruction
    // has an entry too.
    EXPECT_EQ(set.preambles.size(), 8u);
    // A tool whose server isn't among the agent's gets the default preamble, and its description
    // stays as it was.
    EXPECT_EQ(set.preambles.at("gone_tool"), models::ToolPreamble{});
    // The hang-up tool isn't in this set, so no entry is made for it.
    EXPECT_EQ(set.preambles.count("inchide_apelul"), 0u);
}

TEST(ApplyPreambles, FlexiblePhrasesQuotedPerLanguage) {
    // The phrases stay as the agent has them; the words around them and the quotation marks follow
    // the language.
    const std::pair<AgentLanguage, const char*> cases[] = {
        {AgentLanguage::en_us, "in the style of: \"One moment\", \"Let me see\"."},
        {AgentLanguage::it_it, "nello stile di: «One moment», «Let me see»."},
        {AgentLanguage::es_es, "al estilo de: «One moment», «Let me see»."},
    };
    for (const auto& [lang, tail] : cases) {
        auto a = agent_in(lang);
        // The preamble of the document search comes from the agent's conversation settings, as the
        // built-in tool has no definition of its own to hold one.
        a.advanced.conversation.search_preamble = {PreambleMode::flexible, {"One moment", "Let me see"}};
        auto set = build_toolset(a, {.documents = true});
        apply_preambles(set, a);
        // The document search is the single tool of this set, so it's the first spec.
        EXPECT_TRUE(set.specs[0].description.ends_with(tail)) << set.specs[0].description;
    }
}

TEST(FormatHits, NumberedPassagesOrTheNothingFoundSentence) {
    // The second argument is the language: 0 is Romanian, 1 English and 3 Spanish in this test.
    EXPECT_EQ(format_hits_in({}, 0), "Nu am găsit nimic relevant în documente.");
    EXPECT_EQ(format_hits_in({}, 3), "No he encontrado nada pertinente en los documentos.");
    // The first hit has every part of the heading line and blanks around its text, which are
    // trimmed. The second has no path, an empty heading and no page, so its line is the document's
    // name alone, without the "›" or a page.
    std::vector<models::SearchHit> hits(3);
    hits[0].doc_name = "Prețuri.pdf";
    hits[0].path = "Firmă / Prețuri.pdf";
    hits[0].heading = "Abonamente";
    hits[0].page = 3;
    hits[0].text = "  Abonamentul lunar costă 50 lei.\n";
    hits[1].doc_name = "Program";
    hits[1].heading = "";
    hits[1].text = "Luni-vineri 9-18.";
    hits[2].doc_name = "Lung";
    // One character over the limit: 1200 are kept and the cut mark follows them.
    hits[2].text = std::string(1201, 'x');
    EXPECT_EQ(format_hits_in(hits, 0),
              "[1] Firmă / Prețuri.pdf › Abonamente, pagina 3:\nAbonamentul lunar costă 50 lei.\n\n"
              "[2] Program:\nLuni-vineri 9-18.\n\n"
              "[3] Lung:\n" + std::string(1200, 'x') + "… (trunchiat)");
    // Between languages the word for the page changes, while the document's own path and heading
    // stay.
    EXPECT_TRUE(format_hits_in(std::span(hits).first(1), 3).starts_with("[1] Firmă / Prețuri.pdf › Abonamente, página 3:"));
    EXPECT_TRUE(format_hits_in(std::span(hits).first(1), 1).starts_with("[1] Firmă / Prețuri.pdf › Abonamente, page 3:"));
}

// The locality tool answers through the place lookup; without a locality list in the program it
// says so, still with a verdict line.
TEST(RunPlaceLookup, AnswersWithAVerdict) {
    warm_up_places();
    const auto text = run_place_lookup("Cluj-Napoca", std::string_view("Cluj"), 0);
    if (places::has_data()) {
        EXPECT_TRUE(text.starts_with("REZULTAT: sigur. Cluj-Napoca")) << text;
    } else {
        EXPECT_TRUE(text.starts_with("REZULTAT: negăsit")) << text;
    }
    // The verdict word stays Romanian in an English call (language 1). `place_attempts`, tested in
    // tool_run_test.cpp, counts tool results with this wording, so a translated verdict would
    // change that count.
    EXPECT_TRUE(run_place_lookup("", std::nullopt, 1).starts_with("REZULTAT: negăsit")) << text;
}

// A Romanian base whose prompt has the language rule between two other lines, plus a profile for
// English. `rule_lang` is 0, the same language index the rule was written with, so the rule can be
// found in the prompt and exchanged.
LangPrompts prompts_for_ro() {
    const auto ro = *languages::CallLang::parse("ro");
    ToolSet base_tools;
    base_tools.specs.push_back({"inchide_apelul", "x", json::Value::object()});
    LangPrompts p{.base = ro,
                  .base_prompt = "Instr.\n" + languages::language_rule(0, ro) + "Ora.\n",
                  .base_tools = base_tools,
                  .by_lang = {},
                  .rule_lang = 0};
    // Left empty on purpose, so the tools of the profile can be told from those of the base.
    ToolSet en_tools;
    p.by_lang["en"] = {"English prompt", en_tools};
    return p;
}

TEST(LangPrompts, ProfilePromptOrTheBaseWithItsRuleSwapped) {
    const auto p = prompts_for_ro();
    const auto [base_prompt, base_tools] = p.for_lang(*languages::CallLang::parse("ro"));
    EXPECT_EQ(base_prompt, p.base_prompt);
    EXPECT_EQ(base_tools, p.base_tools);
    // "en-US" finds the profile stored under "en", so the region plays no part in the choice. The
    // profile's tools are taken even though they are empty; they don't fall back to the base's.
    const auto [en_prompt, en_tools] = p.for_lang(*languages::CallLang::parse("en-US"));
    EXPECT_EQ(en_prompt, "English prompt");
    EXPECT_TRUE(en_tools.specs.empty());
    // German has no profile, so it gets the base prompt with the rule line exchanged and the lines
    // around it kept. The new rule is still a Romanian sentence, as `rule_lang` is 0, and the
    // tools are those of the base.
    const auto [de_prompt, de_tools] = p.for_lang(*languages::CallLang::parse("de"));
    EXPECT_EQ(de_prompt, "Instr.\nVorbește în limba German (de).\nOra.\n");
    EXPECT_EQ(de_tools, p.base_tools);
}

TEST(LangPromptsCell, TheFirstValueStays) {
    LangPromptsCell cell;
    // Before the first `set` there is no value, and `get` tells so with a null pointer.
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_TRUE(cell.set(prompts_for_ro()));
    auto other = prompts_for_ro();
    other.base_prompt = "other";
    // A second value is refused through the return value, and the prompt read back below is still
    // the first one.
    EXPECT_FALSE(cell.set(std::move(other)));
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_EQ(cell.get()->base_prompt, prompts_for_ro().base_prompt);
}

}  // namespace
}  // namespace vortell::engine::tools
