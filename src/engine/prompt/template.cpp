#include "engine/prompt/template.h"

#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/i18n.h"
#include "core/utf8.h"
#include "core/util.h"
#include "engine/common/text_chars.h"

namespace vortell::engine::prompt_vars {

bool BlockNode::operator==(const BlockNode&) const = default;

namespace {

// ---- texts ---------------------------------------------------------------------------------

constexpr i18n::Text kUnknownVar{"Variabilă necunoscută: {}. Rămâne ca text.", "Unknown variable: {}. It stays as text.",
                                 "Variabile sconosciuta: {}. Resta come testo.",
                                 "Variable desconocida: {}. Se queda como texto."};
constexpr i18n::Text kStrayClose{"„{}” nu închide niciun bloc deschis.", "“{}” doesn't close any open block.",
                                 "«{}» non chiude nessun blocco aperto.", "«{}» no cierra ningún bloque abierto."};
constexpr i18n::Text kUnknownBlock{
    "Bloc necunoscut: „{}” (blocurile disponibile: #interval, #redirectionat, #altfel).",
    "Unknown block: “{}” (available blocks: #interval, #redirectionat, #altfel).",
    "Blocco sconosciuto: «{}» (blocchi disponibili: #interval, #redirectionat, #altfel).",
    "Bloque desconocido: «{}» (bloques disponibles: #interval, #redirectionat, #altfel)."};
constexpr i18n::Text kElseOutside{"{{#altfel}} în afara unui bloc {{#interval}}.",
                                  "{{#altfel}} outside an {{#interval}} block.",
                                  "{{#altfel}} fuori da un blocco {{#interval}}.",
                                  "{{#altfel}} fuera de un bloque {{#interval}}."};
constexpr i18n::Text kOnlyOneElse{"Un bloc poate avea un singur {{#altfel}}.", "A block can have only one {{#altfel}}.",
                                  "Un blocco può avere un solo {{#altfel}}.", "Un bloque solo puede tener un {{#altfel}}."};
constexpr i18n::Text kNotClosed{"Blocul {{#{}}} nu este închis cu {{/{}}}.", "The {{#{}}} block isn't closed with {{/{}}}.",
                                "Il blocco {{#{}}} non è chiuso con {{/{}}}.",
                                "El bloque {{#{}}} no está cerrado con {{/{}}}."};
constexpr i18n::Text kTooDeep{"Blocul „{}” e pus în prea multe alte blocuri (cel mult 64); rămâne ca text.",
                              "The “{}” block is nested too deeply (at most 64 levels); it stays as text.",
                              "Il blocco «{}» è annidato troppo in profondità (al massimo 64 livelli); resta come testo.",
                              "El bloque «{}» está anidado a demasiada profundidad (como máximo 64 niveles); se queda "
                              "como texto."};
constexpr i18n::Text kIntervalForm{"Intervalul „{}” trebuie scris ca 08:00-18:00.",
                                   "The interval “{}” must be written as 08:00-18:00.",
                                   "L'intervallo «{}» va scritto come 08:00-18:00.",
                                   "El intervalo «{}» debe escribirse como 08:00-18:00."};
constexpr i18n::Text kBadTime{"Ora „{}” nu e validă (ex. {}).", "The time “{}” isn't valid (e.g. {}).",
                              "L'orario «{}» non è valido (es. {}).", "La hora «{}» no es válida (p. ej. {})."};
constexpr i18n::Text kBadDays{"Zilele „{}” nu sunt valide (ex. lu-vi, sa,du).",
                              "The days “{}” aren't valid (e.g. lu-vi, sa,du).",
                              "I giorni «{}» non sono validi (es. lu-vi, sa,du).",
                              "Los días «{}» no son válidos (p. ej. lu-vi, sa,du)."};

// The messages show template tags literally ("{{#altfel}}"), so they are filled by replacing each
// "{}" in turn rather than through a format string, which would read "{{" as an escaped brace.
std::string fill(std::string_view form, std::initializer_list<std::string_view> args) {
    std::string out;
    auto it = args.begin();
    for (std::size_t i = 0; i < form.size(); ++i) {
        if (form[i] == '{' && i + 1 < form.size() && form[i + 1] == '}' && it != args.end()) {
            out += *it++;
            ++i;
        } else {
            out += form[i];
        }
    }
    return out;
}
std::string message(const i18n::Text& text, std::initializer_list<std::string_view> args = {}) {
    return fill(text.get(), args);
}

// ---- variables -----------------------------------------------------------------------------

constexpr std::array<std::string_view, 11> kVariables = {
    "salut", "ora", "data", "zi", "moment", "numar_apelant", "numar_apelat", "nume_agent",
    "numar_redirectionat", "apel_redirectionat", "id_apel"};

struct Alias {
    std::string_view alias;
    std::string_view name;
};
constexpr std::array<Alias, 27> kAliases = {{
    {"greeting", "salut"}, {"saluto", "salut"}, {"saludo", "salut"},
    {"time", "ora"}, {"hora", "ora"},
    {"date", "data"}, {"fecha", "data"},
    {"day", "zi"}, {"giorno", "zi"}, {"dia", "zi"},
    {"time_of_day", "moment"}, {"momento", "moment"},
    {"caller_number", "numar_apelant"}, {"numero_chiamante", "numar_apelant"}, {"numero_llamante", "numar_apelant"},
    {"called_number", "numar_apelat"}, {"numero_chiamato", "numar_apelat"}, {"numero_llamado", "numar_apelat"},
    {"agent_name", "nume_agent"}, {"nome_agente", "nume_agent"}, {"nombre_agente", "nume_agent"},
    {"forwarded_number", "numar_redirectionat"}, {"numero_inoltro", "numar_redirectionat"},
    {"numero_desvio", "numar_redirectionat"},
    {"forwarded_call", "apel_redirectionat"}, {"chiamata_inoltrata", "apel_redirectionat"},
    {"llamada_desviada", "apel_redirectionat"},
}};

// The Romanian name of a variable, through the alias table; none for an unknown name.
std::optional<std::string_view> variable_name(std::string_view name) {
    for (const auto& a : kAliases) {
        if (a.alias == name) return a.name;
    }
    for (const auto v : kVariables) {
        if (v == name) return v;
    }
    return std::nullopt;
}

constexpr std::array<std::string_view, 4> kUnknownWord = {"necunoscut", "unknown", "sconosciuto", "desconocido"};
constexpr std::array<std::string_view, 4> kYes = {"da", "yes", "sì", "sí"};
constexpr std::array<std::string_view, 4> kNo = {"nu", "no", "no", "no"};

bool present(const std::optional<std::string>& s) { return s && !util::trim(*s).empty(); }

std::string value_of(std::string_view name, const CallVars& vars) {
    const auto lang = vars.text_lang();
    const auto or_unknown = [&](const std::optional<std::string>& s) {
        return present(s) ? *s : std::string(kUnknownWord[lang]);
    };
    if (name == "salut") return vars.greeting();
    if (name == "ora") return vars.clock_time();
    if (name == "data") return vars.date();
    if (name == "zi") return vars.weekday();
    if (name == "moment") return vars.moment();
    if (name == "numar_apelant") return or_unknown(vars.caller_number);
    if (name == "numar_apelat") return or_unknown(vars.called_number);
    if (name == "nume_agent") return vars.agent_name;
    if (name == "numar_redirectionat") {
        return present(vars.forwarded_number) ? std::string(util::trim(*vars.forwarded_number))
                                              : std::string(kUnknownWord[lang]);
    }
    if (name == "apel_redirectionat") return std::string(present(vars.forwarded_number) ? kYes[lang] : kNo[lang]);
    return or_unknown(vars.call_id);  // id_apel
}

// ---- text helpers --------------------------------------------------------------------------

// Full Unicode lower case (names are compared in lower case whatever the owner typed).
std::string lower(std::string_view s) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The byte offset of the first white-space character, or npos.
std::size_t find_white_space(std::string_view s) {
    for (const auto& c : text::chars(s)) {
        if (text::is_white(c.c)) return c.at;
    }
    return std::string_view::npos;
}

bool is_blank(std::string_view s) { return util::trim(s).empty(); }

// ---- parser --------------------------------------------------------------------------------

enum class End { text, closed, else_tag };

constexpr int kMaxDepth = 64;  // blocks inside blocks

struct Outcome {
    End end = End::text;
    std::uint32_t else_pos = 0;  // position of the {{#altfel}} that ended the sequence
};

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Collects nodes until the end of the text, the closing tag of `open` (the innermost open
    // block; none at the top level) or an {{#altfel}} inside a block.
    Outcome nodes(std::optional<std::string_view> open, Nodes& out) {
        std::string buf;
        const auto flush = [&] {
            if (!buf.empty()) out.push_back(Node{TextNode{std::move(buf)}});
            buf.clear();
        };
        for (;;) {
            const auto opening = text_.find("{{", pos_);
            if (opening == std::string_view::npos) {
                buf += text_.substr(pos_);
                pos_ = text_.size();
                flush();
                return {};
            }
            buf += text_.substr(pos_, opening - pos_);
            const auto closing = text_.find("}}", opening + 2);
            if (closing == std::string_view::npos) {
                buf += text_.substr(opening);
                pos_ = text_.size();
                flush();
                return {};
            }
            const std::string_view raw = text_.substr(opening, closing + 2 - opening);
            const std::string_view inner = util::trim(text_.substr(opening + 2, closing - opening - 2));
            const std::uint32_t tag_pos = chars_before(opening);
            pos_ = closing + 2;
            flush();

            if (inner.starts_with('/')) {
                const std::string name = lower(util::trim(inner.substr(1)));
                if (open && name == *open) return {End::closed, 0};
                issue(message(kStrayClose, {raw}), tag_pos);
                buf += raw;
                continue;
            }
            if (inner.starts_with('#')) {
                const std::string_view rest = util::trim(inner.substr(1));
                const auto ws = find_white_space(rest);
                const std::string name = lower(rest.substr(0, ws));
                const std::string_view arg = ws == std::string_view::npos ? std::string_view{} : util::trim(rest.substr(ws));
                if (name == "altfel") {
                    if (open) return {End::else_tag, tag_pos};
                    issue(message(kElseOutside), tag_pos);
                    buf += raw;
                    continue;
                }
                if (name == "interval" || name == "redirectionat") {
                    // Parsing and rendering recurse once per level: a bound keeps any template,
                    // however it is written, from exhausting the stack.
                    if (depth_ >= kMaxDepth) {
                        issue(message(kTooDeep, {name}), tag_pos);
                        buf += raw;
                        continue;
                    }
                    block(name, arg, tag_pos, out);
                    continue;
                }
                issue(message(kUnknownBlock, {name}), tag_pos);
                buf += raw;
                continue;
            }
            std::string name = lower(inner);
            if (!variable_name(name)) issue(message(kUnknownVar, {raw}), tag_pos);
            out.push_back(Node{VarNode{std::move(name), std::string(raw)}});
        }
    }

    std::vector<TemplateIssue> take_issues() { return std::move(issues_); }

private:
    void issue(std::string msg, std::uint32_t pos) { issues_.push_back({std::move(msg), pos}); }

    // Characters before a byte offset; offsets only grow, so the count goes on from the last one.
    std::uint32_t chars_before(std::size_t offset) {
        counted_chars_ += utf8::scalar_count(text_.substr(counted_bytes_, offset - counted_bytes_));
        counted_bytes_ = offset;
        return static_cast<std::uint32_t>(counted_chars_);
    }

    void block(const std::string& name, std::string_view arg, std::uint32_t tag_pos, Nodes& out) {
        std::optional<Interval> interval;
        bool invalid = false;
        if (name == "interval") {
            auto parsed = parse_interval(arg);
            if (parsed) interval = std::move(*parsed);
            else {
                issue(std::move(parsed.error()), tag_pos);
                invalid = true;
            }
        }
        Nodes then_nodes;
        Nodes else_nodes;
        ++depth_;
        Outcome end = nodes(name, then_nodes);
        if (end.end == End::else_tag) {
            const Outcome else_end = nodes(name, else_nodes);
            if (else_end.end == End::else_tag) {
                // The block ends at the second {{#altfel}}; what follows goes on outside it.
                issue(message(kOnlyOneElse), else_end.else_pos);
            } else if (else_end.end == End::text) {
                issue(message(kNotClosed, {name, name}), tag_pos);
            }
        } else if (end.end == End::text) {
            issue(message(kNotClosed, {name, name}), tag_pos);
        }
        --depth_;
        if (invalid) {
            for (auto& n : then_nodes) out.push_back(std::move(n));
            return;
        }
        BlockNode b;
        if (interval) b.cond = std::move(*interval);
        else b.cond = Forwarded{};
        b.then_nodes = std::move(then_nodes);
        b.else_nodes = std::move(else_nodes);
        out.push_back(Node{std::move(b)});
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t counted_bytes_ = 0;
    std::size_t counted_chars_ = 0;
    int depth_ = 0;  // blocks open around the current position
    std::vector<TemplateIssue> issues_;
};

// Collapses runs of blank lines to one and settles the final line breaks.
std::string tidy(std::string_view rendered, bool template_ends_with_newline) {
    std::string out;
    out.reserve(rendered.size());
    bool previous_blank = false;
    bool first = true;
    std::size_t start = 0;
    for (;;) {
        const auto nl = rendered.find('\n', start);
        const std::string_view piece =
            rendered.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        const bool blank = is_blank(piece);
        if (!(blank && previous_blank)) {
            if (!first) out += '\n';
            out += piece;
            first = false;
        }
        previous_blank = blank;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // A run of blank lines at the end is one line break by now: kept when the template itself ends
    // with one, removed otherwise.
    if (!template_ends_with_newline) {
        while (!out.empty() && out.back() == '\n') out.pop_back();
    }
    return out;
}

}  // namespace

bool Interval::matches(std::uint32_t weekday, std::uint32_t minute) const {
    const auto allowed = [this](std::uint32_t d) {
        return days.empty() || std::find(days.begin(), days.end(), d) != days.end();
    };
    if (start_min == end_min) return allowed(weekday);
    if (start_min < end_min) return start_min <= minute && minute < end_min && allowed(weekday);
    if (minute >= start_min) return allowed(weekday);
    if (minute < end_min) return allowed((weekday + 6) % 7);
    return false;
}

std::optional<std::uint32_t> day_index(std::string_view word) {
    const std::string folded = util::ro_fold(util::trim(word));
    if (utf8::scalar_count(folded) < 2) return std::nullopt;
    const std::string two = text::first_chars(folded, 2);
    struct Pair {
        std::string_view letters;
        std::uint32_t day;
    };
    static constexpr std::array<Pair, 18> kPairs = {{
        {"lu", 0}, {"mo", 0}, {"ma", 1}, {"tu", 1}, {"mi", 2}, {"me", 2}, {"we", 2}, {"jo", 3}, {"gi", 3},
        {"ju", 3}, {"th", 3}, {"vi", 4}, {"ve", 4}, {"fr", 4}, {"sa", 5}, {"du", 6}, {"do", 6}, {"su", 6},
    }};
    for (const auto& p : kPairs) {
        if (p.letters == two) return p.day;
    }
    return std::nullopt;
}

std::expected<Interval, std::string> parse_interval(std::string_view spec) {
    spec = util::trim(spec);
    const auto ws = find_white_space(spec);
    const std::string_view times = util::trim(spec.substr(0, ws));
    const std::string_view days_part = ws == std::string_view::npos ? std::string_view{} : util::trim(spec.substr(ws));

    const auto dash = times.find('-');
    if (dash == std::string_view::npos) return std::unexpected(message(kIntervalForm, {times}));
    const std::string_view start_text = util::trim(times.substr(0, dash));
    const std::string_view end_text = util::trim(times.substr(dash + 1));
    const auto start = parse_hm(start_text);
    if (!start) return std::unexpected(message(kBadTime, {start_text, "08:00"}));
    const auto end = parse_hm(end_text);
    if (!end) return std::unexpected(message(kBadTime, {end_text, "18:00"}));

    Interval out;
    out.start_min = *start % 1440;
    out.end_min = *end % 1440;
    const auto bad_days = [&] { return std::unexpected(message(kBadDays, {days_part})); };
    std::size_t from = 0;
    while (from <= days_part.size() && !days_part.empty()) {
        const auto comma = days_part.find(',', from);
        const std::string_view item =
            util::trim(days_part.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (!item.empty()) {
            if (const auto range = item.find('-'); range != std::string_view::npos) {
                const auto a = day_index(item.substr(0, range));
                const auto b = day_index(item.substr(range + 1));
                if (!a || !b) return bad_days();
                for (std::uint32_t d = *a;; d = (d + 1) % 7) {
                    out.days.push_back(d);
                    if (d == *b) break;
                }
            } else {
                const auto d = day_index(item);
                if (!d) return bad_days();
                out.days.push_back(*d);
            }
        }
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    std::sort(out.days.begin(), out.days.end());
    out.days.erase(std::unique(out.days.begin(), out.days.end()), out.days.end());
    return out;
}

Parsed parse(std::string_view text) {
    Parser p(text);
    Parsed out;
    (void)p.nodes(std::nullopt, out.nodes);
    out.issues = p.take_issues();
    return out;
}

std::vector<TemplateIssue> check(std::string_view text) {
    if (text.find("{{") == std::string_view::npos) return {};
    return parse(text).issues;
}

namespace {

struct RenderContext {
    const CallVars& vars;
    std::uint32_t weekday;
    std::uint32_t minute;
};

void render_into(const Nodes& nodes, const RenderContext& ctx, std::string& out) {
    for (const auto& node : nodes) {
        if (const auto* t = std::get_if<TextNode>(&node.v)) {
            out += t->text;
        } else if (const auto* var = std::get_if<VarNode>(&node.v)) {
            if (const auto name = variable_name(var->name)) out += value_of(*name, ctx.vars);
            else out += var->raw;
        } else {
            const auto& b = std::get<BlockNode>(node.v);
            bool holds = false;
            if (const auto* iv = std::get_if<Interval>(&b.cond)) holds = iv->matches(ctx.weekday, ctx.minute);
            else holds = present(ctx.vars.forwarded_number);
            render_into(holds ? b.then_nodes : b.else_nodes, ctx, out);
        }
    }
}

}  // namespace

void render_nodes(const Nodes& nodes, const CallVars& vars, std::string& out) {
    render_into(nodes, RenderContext{vars, vars.local_weekday(), vars.local_minute()}, out);
}

std::string render(std::string_view text, const CallVars& vars) {
    if (text.find("{{") == std::string_view::npos) return std::string(text);
    const auto parsed = parse(text);
    std::string out;
    render_nodes(parsed.nodes, vars, out);
    return tidy(out, text.ends_with('\n'));
}

}  // namespace vortell::engine::prompt_vars
