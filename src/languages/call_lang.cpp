/*
 * Turns language text or an agent's language setting into a CallLang, and a CallLang into names,
 * tags and prompt sentences. Parsing normalises the text and accepts it only if the table, or the
 * one exception "or", knows it. Core languages are then handled by an index from core() that
 * selects entries in parallel arrays, while other languages fall back to the table's English name
 * and a template. The prompt functions build on each other: multilingual_rule uses list_names, and
 * swap_rule rebuilds the sentence of language_rule in order to find it. All tables are constant,
 * so nothing needs to be initialised or locked.
 */
#include "languages/call_lang.h"

#include <array>

#include "core/i18n.h"
#include "core/util.h"
#include "providers/http.h"

namespace vortell::languages {
namespace {

using models::AgentLanguage;

// The size is fixed by hand: with fewer than 100 rows the array would be padded with empty ones,
// and table_name would then accept an empty code. Change the count together with the rows.
constexpr std::array<LanguageRow, 100> kTable = {{
    {"af", "Afrikaans"},  {"am", "Amharic"},     {"ar", "Arabic"},         {"as", "Assamese"},
    {"az", "Azerbaijani"}, {"ba", "Bashkir"},    {"be", "Belarusian"},     {"bg", "Bulgarian"},
    {"bn", "Bengali"},    {"bo", "Tibetan"},     {"br", "Breton"},         {"bs", "Bosnian"},
    {"ca", "Catalan"},    {"cs", "Czech"},       {"cy", "Welsh"},          {"da", "Danish"},
    {"de", "German"},     {"el", "Greek"},       {"en", "English"},        {"es", "Spanish"},
    {"et", "Estonian"},   {"eu", "Basque"},      {"fa", "Persian"},        {"fi", "Finnish"},
    {"fil", "Filipino"},  {"fo", "Faroese"},     {"fr", "French"},         {"gl", "Galician"},
    {"gu", "Gujarati"},   {"ha", "Hausa"},       {"he", "Hebrew"},         {"hi", "Hindi"},
    {"hr", "Croatian"},   {"ht", "Haitian Creole"}, {"hu", "Hungarian"},   {"hy", "Armenian"},
    {"id", "Indonesian"}, {"is", "Icelandic"},   {"it", "Italian"},        {"ja", "Japanese"},
    {"jw", "Javanese"},   {"ka", "Georgian"},    {"kk", "Kazakh"},         {"km", "Khmer"},
    {"kn", "Kannada"},    {"ko", "Korean"},      {"la", "Latin"},          {"lb", "Luxembourgish"},
    {"ln", "Lingala"},    {"lo", "Lao"},         {"lt", "Lithuanian"},     {"lv", "Latvian"},
    {"mg", "Malagasy"},   {"mi", "Maori"},       {"mk", "Macedonian"},     {"ml", "Malayalam"},
    {"mn", "Mongolian"},  {"mr", "Marathi"},     {"ms", "Malay"},          {"mt", "Maltese"},
    {"my", "Burmese"},    {"ne", "Nepali"},      {"nl", "Dutch"},          {"nn", "Norwegian Nynorsk"},
    {"no", "Norwegian"},  {"oc", "Occitan"},     {"pa", "Punjabi"},        {"pl", "Polish"},
    {"ps", "Pashto"},     {"pt", "Portuguese"},  {"ro", "Romanian"},       {"ru", "Russian"},
    {"sa", "Sanskrit"},   {"sd", "Sindhi"},      {"si", "Sinhala"},        {"sk", "Slovak"},
    {"sl", "Slovenian"},  {"sn", "Shona"},       {"so", "Somali"},         {"sq", "Albanian"},
    {"sr", "Serbian"},    {"su", "Sundanese"},   {"sv", "Swedish"},        {"sw", "Swahili"},
    {"ta", "Tamil"},      {"te", "Telugu"},      {"tg", "Tajik"},          {"th", "Thai"},
    {"tk", "Turkmen"},    {"tl", "Tagalog"},     {"tr", "Turkish"},        {"tt", "Tatar"},
    {"uk", "Ukrainian"},  {"ur", "Urdu"},        {"uz", "Uzbek"},          {"vi", "Vietnamese"},
    {"yi", "Yiddish"},    {"yo", "Yoruba"},      {"yue", "Cantonese"},     {"zh", "Chinese"},
}};

// The position here is the core index. The tags, names and rules below, and the default texts in
// profiles.cpp, are indexed by it, so a reordering must be made in all of them at once.
constexpr std::array<std::string_view, 4> kCoreCodes = {"ro", "en", "it", "es"};
constexpr std::array<std::string_view, 4> kCoreTags = {"ro-RO", "en-US", "it-IT", "es-ES"};

// Names of the core languages (rows) in each rule language (columns).
constexpr std::array<std::array<std::string_view, 4>, 4> kCoreNames = {{
    {"română", "Romanian", "rumeno", "rumano"},
    {"engleză", "English", "inglese", "inglés"},
    {"italiană", "Italian", "italiano", "italiano"},
    {"spaniolă", "Spanish", "spagnolo", "español"},
}};

// The speaking instructions of the core languages, the same for every rule language.
constexpr std::array<std::string_view, 4> kCoreRules = {
    "Vorbește în limba română, cu diacritice corecte.\n",
    "Speak in English.\n",
    "Parla in italiano.\n",
    "Habla en español de España y trata a quien llama de usted.\n",
};

// The speaking instruction of any other language, by rule language.
constexpr std::array<std::string_view, 4> kOtherRule = {
    "Vorbește în limba {}.\n",
    "Speak in {}.\n",
    "Parla in {}.\n",
    "Habla en {}.\n",
};

// One paragraph per rule language. The first {} takes the language list and the second the name of
// the base language, so a translation must keep both in that order, and a literal brace would have
// to be doubled. The words schimba_limba and "raspuns" stay untranslated in all four texts.
// Adjacent literals join into one entry; only the comma after a closing line break separates the
// paragraphs.
constexpr std::array<std::string_view, 4> kMultilingual = {
    "Poți vorbi aceste limbi: {}. Când clientul vorbește într-una dintre ele, alta decât cea în care "
    "vorbești acum, sau îți cere una dintre ele, folosește schimba_limba cu codul limbii și pune în "
    "„raspuns” replica ta, scrisă deja în noua limbă (sistemul o rostește cu vocea potrivită); când "
    "revine la limba de dinainte, folosește-l din nou. Limba ta de bază e {}. Nu schimba limba pentru "
    "un cuvânt străin izolat (un nume, un salut) și nu răspunde într-o limbă nouă fără schimba_limba. "
    "Dacă clientul vorbește sau cere o limbă care nu e în listă, spune-i pe scurt, în limba în care "
    "vorbești acum, că nu vorbești acea limbă, și continuă.\n",
    "You can speak these languages: {}. When the caller speaks one of them other than the one you are "
    "speaking now, or asks for one of them, call schimba_limba with the language code and put your "
    "reply, already written in the new language, in \"raspuns\" (the system speaks it with the right "
    "voice); when they go back to the previous language, call it again. Your base language is {}. Do "
    "not switch for a single foreign word (a name, a greeting) and never answer in a new language "
    "without schimba_limba. If the caller speaks or asks for a language that is not on the list, "
    "briefly tell them, in the language you are speaking now, that you don't speak that language, and "
    "go on.\n",
    "Puoi parlare queste lingue: {}. Quando il chiamante parla una di queste, diversa da quella in cui "
    "parli ora, o te ne chiede una, usa schimba_limba con il codice della lingua e metti in «raspuns» "
    "la tua risposta, già scritta nella nuova lingua (il sistema la pronuncia con la voce giusta); "
    "quando torna alla lingua di prima, usalo di nuovo. La tua lingua di base è {}. Non cambiare "
    "lingua per una sola parola straniera (un nome, un saluto) e non rispondere mai in una nuova "
    "lingua senza schimba_limba. Se il chiamante parla o chiede una lingua che non è nell'elenco, "
    "digli brevemente, nella lingua in cui parli ora, che non parli quella lingua, e continua.\n",
    "Puedes hablar estos idiomas: {}. Cuando quien llama hable uno de ellos distinto del que hablas "
    "ahora, o te pida uno de ellos, usa schimba_limba con el código del idioma y pon en «raspuns» tu "
    "respuesta, ya escrita en el nuevo idioma (el sistema la dice con la voz adecuada); cuando vuelva "
    "al idioma anterior, úsala de nuevo. Tu idioma base es {}. No cambies de idioma por una sola "
    "palabra extranjera (un nombre, un saludo) y nunca respondas en un idioma nuevo sin schimba_limba. "
    "Si quien llama habla o pide un idioma que no está en la lista, dile brevemente, en el idioma en "
    "que hablas ahora, que no hablas ese idioma, y continúa.\n",
};

// Names read an index above 3 as Romanian; the templates read it as Spanish (their last form).
std::uint8_t clamp(std::uint8_t rule_lang) { return rule_lang > 3 ? 0 : rule_lang; }
// With index 7, multilingual_rule therefore gives the Spanish paragraph with Romanian names such
// as "engleză (en)" in it.
std::uint8_t template_of(std::uint8_t rule_lang) { return rule_lang > 3 ? 3 : rule_lang; }

}  // namespace

// The span views constant data with static lifetime, so callers may keep it and the names it
// holds.
std::span<const LanguageRow> language_table() { return kTable; }

std::optional<std::string_view> table_name(std::string_view code) {
    for (const auto& row : kTable) {
        if (row.code == code) return row.name;
    }
    return std::nullopt;
}

// The order matters: trimming and lower-casing come before the subtag is cut, and the aliases are
// compared after it. So " IW-il " becomes "iw" and then "he", which the table has.
std::optional<CallLang> CallLang::parse(std::string_view text) {
    std::string code = providers::http::iso639_1(util::lower_ascii(util::trim(text)));
    // The left-hand codes have no row of their own and would be refused without this mapping. "nn"
    // has a row and is therefore not folded into "no".
    if (code == "nb") code = "no";
    else if (code == "iw") code = "he";
    else if (code == "in") code = "id";
    else if (code == "od") code = "or";
    // "or" needs its own test because table_name does not find it.
    if (code == "or" || table_name(code)) return CallLang(std::move(code));
    return std::nullopt;
}

// Yields core languages only, so core() has a value for every result; callers such as
// default_profile and LangKit rely on that.
CallLang CallLang::of_agent(AgentLanguage language) {
    switch (language) {
        case AgentLanguage::en_us: return CallLang("en");
        case AgentLanguage::it_it: return CallLang("it");
        case AgentLanguage::es_es: return CallLang("es");
        case AgentLanguage::ro_ro:
        case AgentLanguage::auto_: break;
    }
    // Reached by ro_ro and auto_, and by any value that matches no case, which is how the function
    // always has a result.
    return CallLang("ro");
}

// Exact comparison is enough, since both factories store lower-case codes.
std::optional<std::uint8_t> CallLang::core() const {
    for (std::uint8_t i = 0; i < kCoreCodes.size(); ++i) {
        if (kCoreCodes[i] == code_) return i;
    }
    return std::nullopt;
}

// A region dropped by parse does not come back: "pt_BR" was stored as "pt", and "pt" is what this
// returns.
std::string CallLang::bcp47() const {
    if (auto i = core()) return std::string(kCoreTags[*i]);
    return code_;
}

std::string CallLang::name(std::uint8_t rule_lang) const {
    // Only this branch looks at rule_lang; clamp keeps the column inside the four names.
    if (auto i = core()) return std::string(kCoreNames[*i][clamp(rule_lang)]);
    const auto english = table_name(code_);
    // The code stands in for a missing name, which happens for "or" alone.
    return fmt::format("{} ({})", english ? *english : std::string_view(code_), code_);
}

std::string list_names(std::uint8_t rule_lang, std::span<const AgentLanguage> languages) {
    std::string out;
    for (const auto language : languages) {
        const auto lang = CallLang::of_agent(language);
        if (!out.empty()) out += ", ";
        // Appending the code here does not double it: of_agent gives core languages only, and
        // their names come without parentheses.
        out += fmt::format("{} ({})", lang.name(rule_lang), lang.code());
    }
    return out;
}

// For a core language rule_lang has no effect, since its sentence is always in that language
// itself. For German, rule language 1 gives "Speak in German (de)." and 2 gives "Parla in German
// (de).", each with a line break.
std::string language_rule(std::uint8_t rule_lang, const CallLang& lang) {
    if (auto i = lang.core()) return std::string(kCoreRules[*i]);
    // fmt::runtime is needed because the template is picked at run time, so its placeholders are
    // not checked at compile time; a template asking for more arguments than are passed would
    // throw.
    return fmt::format(fmt::runtime(kOtherRule[template_of(rule_lang)]), lang.name(rule_lang));
}

std::string multilingual_rule(std::uint8_t rule_lang, std::span<const AgentLanguage> languages) {
    // Must come before front() below, which is undefined on an empty span.
    if (languages.empty()) return {};
    return fmt::format(fmt::runtime(kMultilingual[template_of(rule_lang)]), list_names(rule_lang, languages),
                       CallLang::of_agent(languages.front()).name(rule_lang));
}

// Finds the old sentence by building it again, so for a language outside the core the prompt must
// have been written with the same rule_lang. With rule language 1, going from Italian to German
// turns "Parla in italiano." into "Speak in German (de).". After a swap, the next call must pass
// the new language as `from`.
void swap_rule(std::string& prompt, std::uint8_t rule_lang, const CallLang& from, const CallLang& to) {
    const std::string old_rule = language_rule(rule_lang, from);
    // Searching from the end leaves an earlier identical sentence in the prompt untouched.
    const auto at = prompt.rfind(old_rule);
    if (at == std::string::npos) return;
    prompt.replace(at, old_rule.size(), language_rule(rule_lang, to));
}

}  // namespace vortell::languages
