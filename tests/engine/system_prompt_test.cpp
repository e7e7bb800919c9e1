// The system message: the order of its parts, which tool blocks appear, the language rules and the
// quoting of closing phrases.
#include <gtest/gtest.h>

#include "engine/prompt/system_prompt.h"

namespace vortell::engine {
namespace {

using models::AgentLanguage;

models::AgentInput agent(AgentLanguage lang, std::string prompt = "Programezi consultații.") {
    models::AgentInput a;
    a.name = "Ana";
    a.language = lang;
    a.prompt = std::move(prompt);
    return a;
}

// Goes through the real build_toolset, so the prompt is tested against the tools a call with these
// options would get.
tools::ToolSet toolset(const models::AgentInput& a, tools::BuiltinToolOptions o) { return tools::build_toolset(a, o); }

TEST(SystemPrompt, PartsInOrder) {
    auto a = agent(AgentLanguage::ro_ro, "  Programezi consultații.  ");
    a.advanced.hangup_when = " după confirmare ";
    // The blank phrase must vanish from the quoted list, leaving two phrases and one comma between
    // them.
    a.advanced.closing_phrases = {"O zi bună!", "  ", "La revedere!"};
    PromptExtras extras;
    extras.clock_line = "Acum este joi.\n";
    extras.opening_line = "Bună ziua!";
    extras.memory = "Memorie.\n";
    const auto p = system_prompt(a, std::string("VIP"), toolset(a, {.hang_up = true, .transfer = true}), extras);
    EXPECT_TRUE(p.starts_with("Programezi consultații.\n\nEști „Ana”, un agent vocal care vorbește cu clienții la telefon.\n"));
    // Landmarks, not the full text: other sentences may stand between them. The memory and the
    // clock line bring their own line breaks, while the opening line is quoted inside a sentence.
    const std::vector<std::string> in_order = {
        "Reguli pentru conversația vocală",
        "Ce spune clientul ajunge la tine",
        "Nu cere din nou informații",
        "Replicile marcate [Replică neclară",
        "Acum este joi.\n",
        "Apelul a fost deja deschis cu replica ta: „Bună ziua!”.",
        "Încheierea apelului:",
        "Când închizi apelul (inchide_apelul): după confirmare\n",
        "Când îți iei la revedere, folosește una dintre frazele: „O zi bună!”, „La revedere!”.\n",
        "Dacă clientul cere un operator uman",
        "\nContext despre apelant, primit de la sistemul firmei:\nVIP\n",
        "Memorie.\n",
    };
    std::size_t at = 0;
    for (const auto& part : in_order) {
        const auto found = p.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n---\n" << p;
        // The next search starts after this match, so a part that stands too early is reported as
        // missing even though the text holds it.
        at = found + part.size();
    }
    EXPECT_TRUE(p.ends_with("Memorie.\n"));
    // The documents tool was not switched on, so the prompt must not name it.
    EXPECT_EQ(p.find("cauta_in_documente"), std::string::npos);
}

TEST(SystemPrompt, Variants) {
    struct Case {
        const char* name;
        models::AgentInput agent;
        tools::BuiltinToolOptions options;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Closing rules are set here but no hang-up tool is given, so neither the rule nor the phrase
    // may appear: the model would be told to use a tool it lacks.
    auto no_tools_but_rules = agent(AgentLanguage::en_us, "");
    no_tools_but_rules.advanced.hangup_when = "at the end";
    no_tools_but_rules.advanced.closing_phrases = {"Bye!"};
    auto italian = agent(AgentLanguage::it_it);
    italian.advanced.closing_phrases = {"Arrivederci!"};
    // Tool names stay Romanian inside Spanish text, because they are identifiers the model has to
    // repeat exactly. With automatic language the instructions are in Romanian and ask for replies
    // in the caller's language.
    const std::vector<Case> cases = {
        {"empty prompt and no tools", no_tools_but_rules, {},
         {"You are \"Ana\", a voice agent"}, {"\n\nYou are", "inchide_apelul", "Bye!"}},
        {"auto language", agent(AgentLanguage::auto_), {},
         {"Răspunde în limba în care vorbește clientul.\n"}, {}},
        {"Italian quotes with guillemets", italian, {.hang_up = true},
         {"Per congedarti, usa una di queste frasi: «Arrivederci!».\n", "Sei «Ana»"}, {"„"}},
        {"places and documents", agent(AgentLanguage::es_es), {.documents = true, .place_lookup = true},
         {"cauta_in_documente; no te lo inventes", "búscala primero con cauta_localitate"}, {"Cierre de la llamada"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = system_prompt(c.agent, std::nullopt, toolset(c.agent, c.options), {});
        // With an empty prompt the text must start at the introduction, with no blank line left
        // before it. The check is tied to the case by its name, so both strings have to change
        // together.
        if (std::string(c.name) == "empty prompt and no tools") {
            EXPECT_TRUE(p.starts_with("You are"));
        }
        for (const auto& s : c.present) EXPECT_NE(p.find(s), std::string::npos) << s << "\n---\n" << p;
        for (const auto& s : c.absent) EXPECT_EQ(p.find(s), std::string::npos) << s << "\n---\n" << p;
    }
}

}  // namespace
}  // namespace vortell::engine
