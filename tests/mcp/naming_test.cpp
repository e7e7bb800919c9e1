// Tool naming: model-facing names (mapping, length, collisions within a list and between
// servers), server prefixes, tool records from a "tools/list" answer and the model's description.
#include <gtest/gtest.h>

#include "mcp/naming.h"

namespace vortell::mcp::schema {
namespace {

using Value = json::Value;

// The set passed to llm_name carries the names already taken, so the result depends on call order
// as well as on the arguments. Each block starts with an empty set to keep its cases independent.
TEST(ToolNames, MapCharactersAndCutLongOrRepeatedNames) {
    std::set<std::string> used;
    EXPECT_EQ(llm_name("weather", "get_forecast", used), "weather__get_forecast");
    // One character gives one underscore, however many bytes it has in UTF-8: "é" is two bytes but
    // becomes a single "_".
    EXPECT_EQ(llm_name("weather", "Crée un fichier", used), "weather__Cr_e_un_fichier");
    // The hyphen is kept, while ".", "/" and "ș" each become an underscore. Neighbouring and
    // trailing underscores are not merged, hence the "__" at the end.
    EXPECT_EQ(llm_name("weather", "a-b.c/ș", used), "weather__a-b_c__");

    // Two tools of one list that map to the same name: the second gets the hash of its own name.
    std::set<std::string> list;
    EXPECT_EQ(llm_name("p", "a.b", list), "p__a_b");
    EXPECT_EQ(llm_name("p", "a_b", list), "p__a_b_648fa9b3");

    // 64 characters stay; 65 become 55, "_" and eight hex digits.
    std::set<std::string> fresh;
    // The prefix and its separator count towards the limit: "p__" is 3 characters, and 3 + 61 =
    // 64.
    const std::string exact = llm_name("p", std::string(61, 'x'), fresh);
    EXPECT_EQ(exact, "p__" + std::string(61, 'x'));
    const std::string cut = llm_name("p", std::string(62, 'x'), fresh);
    EXPECT_EQ(cut.size(), 64u);
    // The first 56 characters are "p__" (3), 52 of the 62 x's and the joining "_"; the hash fills
    // the other 8.
    EXPECT_EQ(cut.substr(0, 56), "p__" + std::string(52, 'x') + "_");
    // The hash is taken over the tool's own full name, without the prefix and before any cutting.
    EXPECT_EQ(cut.substr(56), short_hash(std::string(62, 'x')));
    // The set must hold the shortened form, since that is the name later tools could collide with.
    EXPECT_TRUE(fresh.contains(cut));
}

TEST(ToolNames, ServersOfTheSameNameGetPrefixesThatKeepTheirToolsApart) {
    std::vector<std::string> existing;
    // Each new prefix is added before the next call, so the second and third calls see what is
    // taken and count on from 2.
    for (int i = 0; i < 3; ++i) existing.push_back(unique_prefix("Tools", existing));
    EXPECT_EQ(existing, (std::vector<std::string>{"tools", "tools_2", "tools_3"}));
    // Each server's list is named on its own; the prefixes keep "search" apart.
    const auto a = tool_infos(existing[0], Value::array({Value{{"name", "search"}}}));
    const auto b = tool_infos(existing[1], Value::array({Value{{"name", "search"}}}));
    EXPECT_EQ(a[0].llm_name, "tools__search");
    EXPECT_EQ(b[0].llm_name, "tools_2__search");
}

// Prefixes follow stricter rules than tool names: lower case, accented letters reduced to their
// base letter, and each run of other characters turned into one underscore, with none left at the
// ends. A leading digit gets "m_" in front, and a name with nothing usable becomes "mcp". The
// limit is 20 characters: in "abcdefghijklmnopqrs tuv" the 20th is the underscore made from the
// space, so the cut leaves it at the end and it is dropped, giving 19.
TEST(ToolNames, Prefixes) {
    struct Case {
        const char* name;
        const char* prefix;
    };
    const Case cases[] = {
        {"Știri & Vreme (RO)", "stiri_vreme_ro"},
        {"2024 Tools", "m_2024_tools"},
        {"!!! ???", "mcp"},
        {"", "mcp"},
        {"abcdefghijklmnopqrstuvwxyzabcd", "abcdefghijklmnopqrst"},
        {"abcdefghijklmnopqrs tuv", "abcdefghijklmnopqrs"},
        {"__CRM__ intern", "crm_intern"},
        {"Ünïcödé Fișiere", "unicode_fisiere"},
    };
    for (const auto& c : cases) EXPECT_EQ(slug_prefix(c.name), c.prefix) << c.name;
}

// Six entries go in and two come out: those without a usable name (missing, a number, only blanks)
// and the one that is not an object are skipped without failing the rest. Fields of the wrong type
// inside a kept entry are treated as absent.
TEST(ToolList, EntriesBecomeRecordsInOrder) {
    const auto list = json::parse(R"([
        {"name":"read","title":"Citește","description":"Reads a file.","inputSchema":{"type":"object",
         "properties":{"path":{"type":"string","description":"Where."},"mode":{"type":["string","null"]},
         "opt":{"anyOf":[{"type":"string"}]},"bare":{}},"required":["path"]},
         "annotations":{"readOnlyHint":true,"destructiveHint":"no","title":"ignored"}},
        {"description":"no name"},
        {"name":5},
        {"name":"   "},
        {"name":"list","annotations":{"title":"Listează","openWorldHint":false},"description":7},
        "not an object"
    ])");
    ASSERT_TRUE(list);
    const auto tools = tool_infos("files", *list);
    // Must stop the test on a mismatch, because tools[0] and tools[1] are indexed below.
    ASSERT_EQ(tools.size(), 2u);

    const auto& read = tools[0];
    EXPECT_EQ(read.name, "read");
    // The entry's own title wins over the one in its annotations.
    EXPECT_EQ(read.title, "Citește");
    EXPECT_EQ(read.llm_name, "files__read");
    EXPECT_EQ(read.read_only, true);
    EXPECT_FALSE(read.destructive);  // not a boolean
    ASSERT_EQ(read.params.size(), 4u);
    // Parameters come out sorted by name, not in the order of the schema, which lists path first
    // and bare last. A property without a type gets an empty type text.
    EXPECT_EQ(read.params[0], (McpToolParam{"bare", "", "", false}));
    EXPECT_EQ(read.params[1], (McpToolParam{"mode", "string | null", "", false}));
    EXPECT_EQ(read.params[2], (McpToolParam{"opt", "variante", "", false}));
    EXPECT_EQ(read.params[3], (McpToolParam{"path", "string", "Where.", true}));
    // Compared as parsed values, so the layout of the stored text does not matter.
    EXPECT_EQ(json::parse(read.schema_json), (*list)[0]["inputSchema"]);

    const auto& l = tools[1];
    EXPECT_EQ(l.title, "Listează");  // from the annotations
    EXPECT_EQ(l.description, "");
    EXPECT_EQ(l.open_world, false);
    // An entry without an input schema gets this default, so a record always carries an object
    // schema.
    EXPECT_EQ(l.schema_json, "{\n  \"type\": \"object\"\n}");
    EXPECT_TRUE(l.params.empty());

    // A schema nested beyond use is kept as a plain object schema, never copied.
    json::Value deep = json::Value::object();
    // Each round wraps the value in two more objects, "properties" and "n", for about 6000 levels
    // in the end. Moving the value in and out avoids copying the whole tree every round.
    for (int i = 0; i < 3000; ++i) {
        json::Value outer = json::Value::object();
        outer["properties"] = json::Value::object();
        outer["properties"]["n"] = std::move(deep);
        deep = std::move(outer);
    }
    json::Value entries = json::Value::array();
    entries.push_back(json::Value::object());
    entries[0]["name"] = "deep";
    entries[0]["inputSchema"] = std::move(deep);
    EXPECT_EQ(tool_infos("p", entries).at(0).schema_json, "{\n  \"type\": \"object\"\n}");
}

// The text is the description if there is one, else the title, else the name, followed by a note
// naming the server. The steps below fill in the record in the reverse of that order, so each
// newly set field takes over from the last.
TEST(ToolList, DescriptionForTheModel) {
    McpToolInfo t;
    t.name = "read";
    EXPECT_EQ(llm_description("Fișiere", t),
              "read [Instrument extern de pe serverul MCP „Fișiere”; descrierea e furnizată de server.]");
    t.title = "  Citește  ";
    EXPECT_TRUE(llm_description("F", t).starts_with("Citește [Instrument")) << llm_description("F", t);
    t.description = std::string(1000, 'd');
    const std::string long_name(70, 's');
    const std::string d = llm_description(long_name, t);
    // The two limits apply separately, 900 characters for the description and 60 for the server
    // name, and the ellipsis is added on top of them.
    EXPECT_EQ(d, std::string(900, 'd') + "… [Instrument extern de pe serverul MCP „" + std::string(60, 's') +
                     "…”; descrierea e furnizată de server.]");
    // Lengths are counted in characters, not bytes: these three letters take six bytes and still
    // fit a limit of 3.
    EXPECT_EQ(truncate_chars("ăîâ", 3), "ăîâ");
    EXPECT_EQ(truncate_chars("ăîâș", 3), "ăîâ…");
}

}  // namespace
}  // namespace vortell::mcp::schema
