// Web pages: gumbo builds the tree by the HTML standard's rules; the page text is the text of
// its <article>, <main> or [role=main] element when one of them holds at least 200 characters,
// else of its <body>. Navigation, headers, footers, forms, scripts and hidden elements are left
// out; block elements (paragraphs, list items, table cells, headings...) become paragraphs.
//
// Guards against pages that would make the parser itself the problem:
// - parse errors are not recorded (gumbo copies the open-element stack into every error, so a
//   100 KB page of unclosed <div>s took gigabytes);
// - start tags nested deeper than kMaxHtmlDepth are dropped beforehand (`flatten_deep_html`): tree
//   construction checks the open-element stack for every tag, so a few megabytes of nested
//   elements would keep a thread busy for hours, and gumbo frees its tree recursively. Only tags
//   go; their text stays. The guard reads the tags as the parser's tokenizer does (attribute
//   quoting, raw text, a script's escapes) and follows the parser's scoping rules where they
//   close elements (a new <li> or <dd> closes the open one only up to a list or block between
//   them, a <td> or <tr> only within its own table, an end tag not across a block); where it
//   cannot tell, it counts the element as still open. It does not model every insertion mode (a
//   <frameset>, the tags a <select> ignores), which is what the next guard is for;
// - the tree is walked with explicit stacks, never by recursion;
// - pages are read in a process of their own under time and memory limits (html_reader.cpp), so
//   whatever slips past all of this costs that page, not the application.
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "core/util.h"
#include "knowledge/kinds_impl.h"

namespace vortell::knowledge::detail {

namespace {

// ---- the depth guard --------------------------------------------------------------------------

using Names = std::initializer_list<std::string_view>;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool listed(Names list, std::string_view name) { return std::find(list.begin(), list.end(), name) != list.end(); }

const Names kVoidTags = {"area", "base",  "basefont", "bgsound", "br",   "col",   "embed",
                             "frame", "hr",   "image",    "img",     "input", "keygen", "link",
                             "meta", "param", "source",   "track",   "wbr"};
// Elements whose content is text up to their own end tag (outside SVG and MathML). Not
// <noscript>: the parser runs without scripting, so its content is markup.
const Names kRawTextTags = {"style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"};
// The standard's "special" elements, at which most of the parser's searches stop.
const Names kSpecial = {
    "address", "applet",   "area",     "article", "aside",    "base",   "basefont", "bgsound",  "blockquote",
    "body",    "br",       "button",   "caption", "center",   "col",    "colgroup", "dd",       "details",
    "dir",     "div",      "dl",       "dt",      "embed",    "fieldset", "figcaption", "figure", "footer",
    "form",    "frame",    "frameset", "h1",      "h2",       "h3",     "h4",       "h5",       "h6",
    "head",    "header",   "hgroup",   "hr",      "html",     "iframe", "img",      "input",    "keygen",
    "li",      "link",     "listing",  "main",    "marquee",  "menu",   "meta",     "nav",      "noembed",
    "noframes", "noscript", "object",  "ol",      "p",        "param",  "plaintext", "pre",     "script",
    "search",  "section",  "select",   "source",  "style",    "summary", "table",   "tbody",    "td",
    "template", "textarea", "tfoot",   "th",      "thead",    "title",  "tr",       "track",    "ul",
    "wbr",     "xmp"};
// The boundaries of "has an element in scope" (the default scope).
const Names kScope = {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"};
const Names kTableScope = {"html", "table", "template"};
// SVG and MathML elements inside which HTML rules apply again; also scope boundaries.
const Names kIntegrationPoints = {"mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc",
                                      "title"};
// Start tags that first close an open <p> ("in button scope").
const Names kClosesP = {"address", "article", "aside",  "blockquote", "center", "details", "dialog",  "dir",
                            "div",     "dl",      "fieldset", "figcaption", "figure", "footer", "header", "hgroup",
                            "main",    "menu",    "nav",    "ol",         "p",      "search",  "section", "summary",
                            "ul",      "h1",      "h2",     "h3",         "h4",     "h5",      "h6",      "pre",
                            "listing", "form",    "li",     "dd",         "dt"};
// End tags that close their element when it is in scope, across anything but a boundary.
const Names kBlockEnds = {"address", "article", "aside",  "blockquote", "button", "center",  "details",
                              "dialog",  "dir",     "dl",     "fieldset",   "figcaption", "figure", "footer",
                              "header",  "hgroup",  "listing", "main",      "menu",   "nav",     "ol",
                              "pre",     "search",  "section", "summary",   "ul",     "div",     "applet",
                              "marquee", "object",  "dd",     "dt"};
const Names kHeadings = {"h1", "h2", "h3", "h4", "h5", "h6"};
// Formatting elements: the parser re-opens them ("reconstructs") after a block closed them.
const Names kFormatting = {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong",
                               "tt", "u"};
// Opening one puts a marker in the list of formatting elements; closing it clears back to it.
const Names kMarkers = {"applet", "caption", "marquee", "object", "td", "th", "template"};
const Names kImpliedEnds = {"dd", "dt", "li", "optgroup", "option", "p", "rb", "rp", "rt", "rtc"};

// The end of a comment opened at `at` ("<!--"): just past the first "-->" or "--!>", also
// overlapping the opener, as in "<!-->"; the end of the page without one. One pass, so a page of
// many comments costs no more than its length.
std::size_t comment_end(std::string_view s, std::size_t at) {
    for (std::size_t i = s.find("--", at + 2); i != std::string_view::npos; i = s.find("--", i + 1)) {
        if (i + 2 < s.size() && s[i + 2] == '>') return i + 3;
        if (i + 3 < s.size() && s[i + 2] == '!' && s[i + 3] == '>') return i + 4;
    }
    return s.size();
}

// Just past the first ">" from `at` (declarations, bogus comments), or the end of the page.
std::size_t next_gt(std::string_view s, std::size_t at) {
    const std::size_t gt = s.find('>', at);
    return gt == std::string_view::npos ? s.size() : gt + 1;
}

std::string tag_name(std::string_view s, std::size_t at, std::size_t& after) {
    std::size_t i = at;
    // A tag name ends at ASCII white space, "/" or ">", as the tokenizer reads it.
    while (i < s.size() && !html_space(s[i]) && s[i] != '/' && s[i] != '>') ++i;
    after = i;
    return util::lower_ascii(s.substr(at, i - at));
}

// The rest of a tag after its name, read by the tokenizer's attribute states: where it ends (just
// past its ">", or the end of the page), whether it closed itself ("/>" outside an unquoted value)
// and its attribute text.
struct TagRest {
    std::size_t end = 0;
    bool self_closing = false;
    std::string_view attributes;
};

TagRest scan_tag(std::string_view s, std::size_t after_name) {
    enum class St { before_name, name, after_name, before_value, double_quoted, single_quoted, unquoted,
                    after_quoted, self_closing };
    St st = St::before_name;
    TagRest out;
    for (std::size_t i = after_name; i < s.size(); ++i) {
        const char c = s[i];
        switch (st) {
            case St::before_name:
            case St::after_name:
                if (html_space(c)) break;
                if (c == '/') st = St::self_closing;
                else if (c == '>') out.end = i + 1;
                else if (c == '=' && st == St::after_name) st = St::before_value;
                else st = St::name;  // a "=" before any name starts the name
                break;
            case St::name:
                if (html_space(c)) st = St::after_name;
                else if (c == '/') st = St::self_closing;
                else if (c == '=') st = St::before_value;
                else if (c == '>') out.end = i + 1;
                break;
            case St::before_value:
                if (html_space(c)) break;
                if (c == '"') st = St::double_quoted;
                else if (c == '\'') st = St::single_quoted;
                else if (c == '>') out.end = i + 1;
                else st = St::unquoted;
                break;
            case St::double_quoted:
                if (c == '"') st = St::after_quoted;
                break;
            case St::single_quoted:
                if (c == '\'') st = St::after_quoted;
                break;
            case St::unquoted:
                // "/", quotes and "=" belong to the value here.
                if (html_space(c)) st = St::before_name;
                else if (c == '>') out.end = i + 1;
                break;
            case St::after_quoted:
                if (html_space(c)) st = St::before_name;
                else if (c == '/') st = St::self_closing;
                else if (c == '>') out.end = i + 1;
                else st = St::name;
                break;
            case St::self_closing:
                if (c == '>') {
                    out.end = i + 1;
                    out.self_closing = true;
                } else if (c != '/') {
                    st = html_space(c) ? St::before_name : St::name;
                }
                break;
        }
        if (out.end != 0) {
            out.attributes = util::trim(s.substr(after_name, i - after_name));
            return out;
        }
    }
    out.end = s.size();  // unterminated: the tokenizer drops it at the end of the page
    out.attributes = util::trim(s.substr(after_name));
    return out;
}

// Whether `s` at `at` is "</name" followed by white space, "/" or ">" (ASCII case ignored): the
// end tag that ends raw text.
bool end_tag_at(std::string_view s, std::size_t at, std::string_view name) {
    if (at + 2 + name.size() >= s.size() || s[at] != '<' || s[at + 1] != '/') return false;
    if (util::lower_ascii(s.substr(at + 2, name.size())) != name) return false;
    const char next = s[at + 2 + name.size()];
    return html_space(next) || next == '/' || next == '>';
}

// Whether `s` at `at` is "<script" followed by white space, "/" or ">" (ASCII case ignored).
bool script_start_at(std::string_view s, std::size_t at) {
    if (at + 7 >= s.size() || s[at] != '<') return false;
    if (util::lower_ascii(s.substr(at + 1, 6)) != "script") return false;
    const char next = s[at + 7];
    return html_space(next) || next == '/' || next == '>';
}

// Where the raw text of `name`, opened just before `at`, ends: at its end tag, or at the end of
// the page. A script's "<!--" ... "-->" may hide a "<script>"...</script>" pair, whose end tag
// then does not end the script (the tokenizer's escaped and double-escaped states).
std::size_t raw_text_end(std::string_view s, std::size_t at, std::string_view name) {
    if (name != "script") {
        for (std::size_t i = s.find("</", at); i != std::string_view::npos; i = s.find("</", i + 2)) {
            if (end_tag_at(s, i, name)) return i;
        }
        return s.size();
    }
    enum class St { data, escaped, double_escaped } st = St::data;
    for (std::size_t i = at; i < s.size(); ++i) {
        if (s[i] == '-' && s.substr(i, 3) == "-->") {
            if (st != St::data) st = St::data;
            i += 2;
        } else if (s[i] == '<') {
            if (st == St::data && s.substr(i, 4) == "<!--") {
                st = St::escaped;
                i += 3;
            } else if (st != St::double_escaped && end_tag_at(s, i, "script")) {
                return i;
            } else if (st == St::escaped && script_start_at(s, i)) {
                st = St::double_escaped;
            } else if (st == St::double_escaped && end_tag_at(s, i, "script")) {
                st = St::escaped;
            }
        }
    }
    return s.size();
}

// The parser's stack of open elements as far as the tags tell it: what it must hold open at
// least. Elements the parser makes up (html, body, tbody) are not counted, which `kMaxHtmlDepth`
// leaves room for.
class DepthGuard {
public:
    explicit DepthGuard(std::size_t max_depth) : max_depth_(max_depth) {}

    // Open elements plus formatting elements the parser may open again: the deepest the parser's
    // stack can be at this point.
    std::size_t depth() const { return open_.size() + reopenable_; }

    // Whether a start tag is read as SVG or MathML (no raw text, "/>" closes it).
    bool in_foreign() const { return !open_.empty() && open_.back().foreign && !integration_point(open_.back()); }
    // Whether the parser reads inside a <select>, where it ignores most start tags.
    bool in_select() const { return top_is({"select", "option", "optgroup"}); }

    // A start tag the parser sees; false when it is past the depth limit and must be dropped.
    bool start(const std::string& name, std::string_view attributes, bool self_closing) {
        if (in_foreign()) {
            if (self_closing) return true;
            if (depth() >= max_depth_) return false;
            push(name, true, attributes);
            return true;
        }
        if (name == "html" || name == "head" || name == "body") {
            // Only the first of each opens an element; later ones are folded into it.
            if (std::any_of(open_.begin(), open_.end(), [&](const Element& e) { return e.name == name; })) return true;
        }
        if (listed(kVoidTags, name)) return true;
        if (depth() >= max_depth_) return false;  // the parser never sees it: it closes nothing
        close_before(name);
        const bool foreign = name == "svg" || name == "math";
        if (foreign && self_closing) return true;
        push(name, foreign, attributes);
        return true;
    }

    void end(const std::string& name) {
        if (!open_.empty() && open_.back().foreign) {
            // Inside SVG or MathML: the nearest foreign element of that name, if no HTML element
            // comes first; at an HTML element the HTML rules take over.
            for (std::size_t k = open_.size(); k-- > 0;) {
                if (!open_[k].foreign) break;
                if (open_[k].name == name) return pop_through(k);
            }
        }
        if (name == "html" || name == "body" || name == "br") return;  // nothing leaves the stack
        if (name == "p") {
            // Without an open <p> in scope the parser makes an empty one: nothing changes either.
            if (auto k = in_scope({"p"}, kScope, {"button"})) pop_through(*k);
            return;
        }
        if (listed(kBlockEnds, name)) {
            if (auto k = in_scope({name}, kScope, {})) pop_through(*k);
            return;
        }
        if (name == "li") {
            if (auto k = in_scope({"li"}, kScope, {"ol", "ul"})) pop_through(*k);
            return;
        }
        if (listed(kHeadings, name)) {
            if (auto k = in_scope(kHeadings, kScope, {})) pop_through(*k);
            return;
        }
        if (name == "form") {
            // The form element alone leaves the stack; what is open inside it stays.
            if (auto k = in_scope({"form"}, kScope, {})) erase(*k);
            return;
        }
        if (listed({"table", "tbody", "thead", "tfoot", "tr", "td", "th", "caption"}, name)) {
            if (auto k = in_scope({name}, kTableScope, {})) pop_through(*k);
            return;
        }
        if (name == "select") {
            if (auto k = in_select_scope()) pop_through(*k);
            return;
        }
        if (name == "template") {
            for (std::size_t k = open_.size(); k-- > 0;)
                if (open_[k].name == "template" && !open_[k].foreign) return pop_through(k);
            return;
        }
        if (listed(kFormatting, name) && formatting_end(name)) return;
        // Any other end tag: the nearest open element of that name, unless a special one comes
        // first.
        for (std::size_t k = open_.size(); k-- > 0;) {
            const Element& e = open_[k];
            if (!e.foreign && e.name == name) return pop_through(k);
            if (special(e)) return;
        }
    }

private:
    struct Element {
        std::string name;
        bool foreign = false;
        std::uint64_t id = 0;
    };
    // An entry of the list of active formatting elements; a marker has no name.
    struct Formatting {
        std::string name;
        std::string attributes;
        std::uint64_t element = 0;
        bool open = true;
    };

    static bool integration_point(const Element& e) { return e.foreign && listed(kIntegrationPoints, e.name); }
    static bool special(const Element& e) { return e.foreign ? integration_point(e) : listed(kSpecial, e.name); }

    // The nearest open HTML element named one of `targets`, if none of the scope's boundaries
    // (`boundaries` and `more`) comes first.
    std::optional<std::size_t> in_scope(Names targets, Names boundaries, Names more) const {
        for (std::size_t k = open_.size(); k-- > 0;) {
            const Element& e = open_[k];
            if (!e.foreign && listed(targets, e.name)) return k;
            if (e.foreign ? integration_point(e) : listed(boundaries, e.name) || listed(more, e.name)) return std::nullopt;
        }
        return std::nullopt;
    }
    // A <select> reached across nothing but <optgroup> and <option>.
    std::optional<std::size_t> in_select_scope() const {
        for (std::size_t k = open_.size(); k-- > 0;) {
            const Element& e = open_[k];
            if (!e.foreign && e.name == "select") return k;
            if (e.foreign || (e.name != "optgroup" && e.name != "option")) return std::nullopt;
        }
        return std::nullopt;
    }
    bool top_is(Names names) const { return !open_.empty() && !open_.back().foreign && listed(names, open_.back().name); }

    // What a start tag closes before the parser inserts it, where the rule is certain.
    void close_before(const std::string& name) {
        if (listed(kClosesP, name)) {
            if (auto k = in_scope({"p"}, kScope, {"button"})) pop_through(*k);
        }
        if (listed(kHeadings, name) && top_is(kHeadings)) pop_through(open_.size() - 1);
        if (name == "li" || name == "dd" || name == "dt") {
            // The nearest <li> (or <dd>/<dt>), unless a special element other than address, div
            // and p comes first: a list nested in an item keeps that item open.
            const bool item = name == "li";
            for (std::size_t k = open_.size(); k-- > 0;) {
                const Element& e = open_[k];
                if (!e.foreign && (item ? e.name == "li" : (e.name == "dd" || e.name == "dt"))) {
                    pop_through(k);
                    break;
                }
                if (special(e) && !listed({"address", "div", "p"}, e.name)) break;
            }
        }
        if (name == "td" || name == "th") {
            // Only a cell of the same table: a table nested in a cell keeps that cell open.
            if (auto k = in_scope({"td", "th"}, kTableScope, {})) pop_through(*k);
        }
        if (name == "tr") {
            if (auto k = in_scope({"tr"}, kTableScope, {})) pop_through(*k);
        }
        if (name == "table" && top_is({"table", "tbody", "thead", "tfoot", "tr"})) {
            // A table directly inside a table (not in a cell) closes the first one.
            if (auto k = in_scope({"table"}, kTableScope, {})) pop_through(*k);
        }
        if (name == "option" || name == "optgroup") {
            if (top_is({"option"})) pop_through(open_.size() - 1);
        }
        if (listed({"rb", "rtc", "rp", "rt"}, name) && in_scope({"ruby"}, kScope, {})) {
            const bool keep_rtc = name == "rp" || name == "rt";
            while (top_is(kImpliedEnds) && !(keep_rtc && open_.back().name == "rtc")) pop_through(open_.size() - 1);
        }
    }

    void push(const std::string& name, bool foreign, std::string_view attributes) {
        const std::uint64_t id = next_id_++;
        open_.push_back({name, foreign, id});
        if (foreign) return;
        if (listed(kMarkers, name)) {
            formatting_.push_back({});
        } else if (listed(kFormatting, name)) {
            // At most three identical entries after the last marker: the earliest goes.
            const std::string attrs = normalized(attributes);
            std::size_t same = 0;
            std::size_t earliest = formatting_.size();
            for (std::size_t k = formatting_.size(); k-- > 0 && !formatting_[k].name.empty();) {
                if (formatting_[k].name == name && formatting_[k].attributes == attrs) {
                    ++same;
                    earliest = k;
                }
            }
            if (same >= 3) remove_formatting(earliest);
            formatting_.push_back({name, attrs, id, true});
        }
    }

    // Pops the open elements from the top down to index `k` included.
    void pop_through(std::size_t k) {
        while (open_.size() > k) {
            const Element e = std::move(open_.back());
            open_.pop_back();
            closed(e);
        }
    }
    void erase(std::size_t k) {
        const Element e = open_[k];
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(k));
        closed(e);
    }
    void closed(const Element& e) {
        if (e.foreign) return;
        if (listed(kMarkers, e.name)) {
            // Leaving a cell (caption, object...) clears the list back to its marker.
            while (!formatting_.empty()) {
                const bool marker = formatting_.back().name.empty();
                remove_formatting(formatting_.size() - 1);
                if (marker) break;
            }
        } else if (listed(kFormatting, e.name)) {
            for (std::size_t k = formatting_.size(); k-- > 0;) {
                if (formatting_[k].element == e.id && formatting_[k].open) {
                    formatting_[k].open = false;
                    ++reopenable_;
                    break;
                }
            }
        }
    }
    void remove_formatting(std::size_t k) {
        if (!formatting_[k].name.empty() && !formatting_[k].open) --reopenable_;
        formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(k));
    }

    // The end tag of a formatting element (the adoption agency, as far as it is certain); false
    // when the list holds no such element after the last marker (the generic rule applies).
    bool formatting_end(const std::string& name) {
        std::size_t entry = formatting_.size();
        for (std::size_t k = formatting_.size(); k-- > 0 && !formatting_[k].name.empty();) {
            if (formatting_[k].name == name) {
                entry = k;
                break;
            }
        }
        if (entry == formatting_.size()) return false;
        if (!formatting_[entry].open) {
            remove_formatting(entry);  // no longer open: it only leaves the list
            return true;
        }
        std::size_t at = open_.size();
        for (std::size_t k = open_.size(); k-- > 0;) {
            if (open_[k].id == formatting_[entry].element) {
                at = k;
                break;
            }
        }
        if (at == open_.size()) return true;
        // With no special element above it, the parser pops it with everything above it; with
        // one, it moves elements around, which never deepens the stack: counted as it was.
        for (std::size_t k = at + 1; k < open_.size(); ++k) {
            if (special(open_[k])) return true;
            if (open_[k].foreign ? integration_point(open_[k]) : listed(kScope, open_[k].name)) return true;
        }
        const std::uint64_t element = formatting_[entry].element;
        pop_through(at);
        // The pop marked its entry closed; it leaves the list.
        for (std::size_t k = formatting_.size(); k-- > 0;) {
            if (formatting_[k].element == element) {
                remove_formatting(k);
                break;
            }
        }
        return true;
    }

    static std::string normalized(std::string_view attributes) {
        std::string out;
        bool space = false;
        for (char c : attributes) {
            if (html_space(c)) {
                space = !out.empty();
                continue;
            }
            if (space) out += ' ';
            space = false;
            out += c;
        }
        return out;
    }

    const std::size_t max_depth_;
    std::vector<Element> open_;
    std::vector<Formatting> formatting_;
    std::size_t reopenable_ = 0;  // entries of `formatting_` whose element is no longer open
    std::uint64_t next_id_ = 1;
};

// ---- the tree ---------------------------------------------------------------------------------

const Names kSkipped = {"script", "style", "noscript", "template", "nav",    "header", "footer",
                            "aside",  "form",  "button",   "select",   "iframe", "svg"};
const Names kBlocks = {"p",  "div", "section", "article", "main", "h1",    "h2",         "h3",
                           "h4", "h5",  "h6",      "li",      "ul",   "ol",    "tr",         "td",
                           "th", "table", "blockquote", "pre", "dd",  "dt",    "br",         "figcaption"};

std::string element_name(const GumboElement& e) {
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    GumboStringPiece original = e.original_tag;
    gumbo_tag_from_original_text(&original);
    return util::lower_ascii(std::string_view(original.data, original.length));
}

bool hidden(const GumboElement& e) {
    if (gumbo_get_attribute(&e.attributes, "hidden")) return true;
    const GumboAttribute* aria = gumbo_get_attribute(&e.attributes, "aria-hidden");
    return aria && std::string_view(aria->value) == "true";
}

const GumboVector* children_of(const GumboNode& n) {
    if (n.type == GUMBO_NODE_ELEMENT || n.type == GUMBO_NODE_TEMPLATE) return &n.v.element.children;
    if (n.type == GUMBO_NODE_DOCUMENT) return &n.v.document.children;
    return nullptr;
}

const GumboNode& child_at(const GumboVector& kids, unsigned i) { return *static_cast<const GumboNode*>(kids.data[i]); }

// The text below one element, its own name and attributes not tested, appended to `out` while
// `out` holds less than `max_bytes`.
void walk(const GumboNode& element, std::string& out, std::size_t max_bytes) {
    struct Level {
        const GumboVector* kids;
        unsigned next;
        bool block;  // ends with a paragraph break
    };
    const GumboVector* top = children_of(element);
    if (!top) return;
    std::vector<Level> levels{{top, 0, false}};
    while (!levels.empty() && out.size() < max_bytes) {
        Level& level = levels.back();
        if (level.next == level.kids->length) {
            if (level.block) out += "\n\n";
            levels.pop_back();
            continue;
        }
        const GumboNode& child = child_at(*level.kids, level.next++);
        switch (child.type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                out += child.v.text.text;
                break;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: {
                const std::string name = element_name(child.v.element);
                if (listed(kSkipped, name) || hidden(child.v.element)) break;
                const bool block = listed(kBlocks, name);
                if (block) out += "\n\n";
                levels.push_back({&child.v.element.children, 0, block});  // `level` is invalid from here
                break;
            }
            default:
                break;  // comments, document types
        }
    }
}

using Matcher = bool (*)(const GumboElement&);

// Every element matching, in document order (matches nested in matches included).
std::vector<const GumboNode*> matching(const GumboNode& root, Matcher match) {
    std::vector<const GumboNode*> out;
    std::vector<std::pair<const GumboVector*, unsigned>> levels;
    if (const GumboVector* kids = children_of(root)) levels.emplace_back(kids, 0);
    while (!levels.empty()) {
        auto& [kids, next] = levels.back();
        if (next == kids->length) {
            levels.pop_back();
            continue;
        }
        const GumboNode& child = child_at(*kids, next++);
        if (child.type != GUMBO_NODE_ELEMENT && child.type != GUMBO_NODE_TEMPLATE) continue;
        if (match(child.v.element)) out.push_back(&child);
        levels.emplace_back(&child.v.element.children, 0);
    }
    return out;
}

// A page's text is at most this long: only elements matched inside matches (an <article> in an
// <article>...) repeat text, and hundreds of nested ones would otherwise multiply a page of
// megabytes into gigabytes.
constexpr std::size_t kMaxPageTextBytes = std::size_t{64} << 20;

std::string candidate_text(const GumboNode& root, Matcher match) {
    std::string buffer;
    for (const GumboNode* n : matching(root, match)) {
        walk(*n, buffer, kMaxPageTextBytes);
        if (buffer.size() >= kMaxPageTextBytes) break;
        buffer += "\n\n";
    }
    return reflow(buffer);
}

bool is_article(const GumboElement& e) { return e.tag == GUMBO_TAG_ARTICLE; }
bool is_main(const GumboElement& e) { return e.tag == GUMBO_TAG_MAIN; }
bool has_main_role(const GumboElement& e) {
    const GumboAttribute* role = gumbo_get_attribute(&e.attributes, "role");
    return role && std::string_view(role->value) == "main";
}
bool is_body(const GumboElement& e) { return e.tag == GUMBO_TAG_BODY; }

constexpr std::size_t kMinMainChars = 200;

// The page decoded, guarded and parsed.
GumboOutput* parse_page(std::string_view bytes, std::optional<std::string_view> charset, GumboOptions& options) {
    std::optional<std::string> label;
    if (charset) label = std::string(*charset);
    else label = sniff_html_charset(bytes);
    const std::string page = flatten_deep_html(decode_text(bytes, label));
    options = kGumboDefaultOptions;
    options.max_errors = 0;
    return gumbo_parse_with_options(&options, page.data(), page.size());
}

}  // namespace

std::string flatten_deep_html(std::string_view s, std::size_t max_depth) {
    std::string out;
    out.reserve(s.size());
    DepthGuard guard(max_depth);
    std::map<std::string, std::size_t> dropped;  // start tags dropped, by name, whose end tags go too
    std::size_t copied = 0;                      // `s` is copied up to here
    auto drop = [&](std::size_t from, std::size_t to) {
        out.append(s.substr(copied, from - copied));
        copied = to;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t lt = s.find('<', i);
        if (lt == std::string_view::npos || lt + 1 >= s.size()) break;
        const char next = s[lt + 1];
        if (s.substr(lt, 4) == "<!--") {
            i = comment_end(s, lt);
        } else if (next == '!' && guard.in_foreign() && s.substr(lt, 9) == "<![CDATA[") {
            const std::size_t end = s.find("]]>", lt + 9);
            i = end == std::string_view::npos ? s.size() : end + 3;
        } else if (next == '!' || next == '?') {
            i = next_gt(s, lt + 2);  // a declaration or a bogus comment
        } else if (next == '/') {
            if (lt + 2 < s.size() && ascii_alpha(s[lt + 2])) {
                std::size_t after = 0;
                const std::string name = tag_name(s, lt + 2, after);
                const std::size_t end = scan_tag(s, after).end;
                if (auto d = dropped.find(name); d != dropped.end() && d->second > 0) {
                    --d->second;
                    drop(lt, end);
                } else {
                    guard.end(name);
                }
                i = end;
            } else if (lt + 2 < s.size() && s[lt + 2] == '>') {
                i = lt + 3;  // "</>" is dropped by the tokenizer
            } else {
                i = next_gt(s, lt + 2);  // a bogus comment
            }
        } else if (ascii_alpha(next)) {
            std::size_t after = 0;
            const std::string name = tag_name(s, lt + 1, after);
            const TagRest rest = scan_tag(s, after);
            i = rest.end;
            // Raw text as the parser reads it: not inside SVG or MathML, and inside a <select> only
            // for the two elements it does not ignore there. (A <plaintext> is counted as an
            // element like any other: where the parser ignores it, the tags after it still count.)
            const bool raw = !guard.in_foreign() &&
                             (name == "script" || name == "textarea" ||
                              (listed(kRawTextTags, name) && !guard.in_select()));
            if (!guard.start(name, rest.attributes, rest.self_closing)) {
                ++dropped[name];
                drop(lt, rest.end);
                continue;
            }
            if (raw) {
                // Its content is text up to its end tag, which closes it again.
                i = raw_text_end(s, rest.end, name);
                guard.end(name);
            }
        } else {
            i = lt + 1;  // a "<" that starts no tag
        }
    }
    if (copied == 0) return std::string(s);
    out.append(s.substr(copied));
    return out;
}

std::optional<std::string> sniff_html_charset(std::string_view bytes) {
    const std::string head = util::lower_ascii(util::utf8_lossy(bytes.substr(0, 2048)));
    const std::size_t at = head.find("charset=");
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + 8;
    while (i < head.size() && (head[i] == '"' || head[i] == '\'')) ++i;
    const std::size_t start = i;
    while (i < head.size()) {
        const char c = head[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) break;
        ++i;
    }
    if (i == start) return std::nullopt;
    return head.substr(start, i - start);
}

std::vector<Section> html(std::string_view bytes, std::optional<std::string_view> charset, ParseTree tree) {
    GumboOptions options;
    GumboOutput* parsed = parse_page(bytes, charset, options);
    std::string text;
    bool chosen = false;
    if (parsed) {
        for (Matcher m : {&is_article, &is_main, &has_main_role}) {
            text = candidate_text(*parsed->document, m);
            if (utf8::scalar_count(text) >= kMinMainChars) {
                chosen = true;
                break;
            }
        }
        if (!chosen) text = candidate_text(*parsed->document, &is_body);
        // gumbo frees its tree recursively; a process that ends now leaves that to the system.
        if (tree == ParseTree::freed) gumbo_destroy_output(&options, parsed);
    }
    std::vector<Section> out;
    out.push_back({std::move(text), std::nullopt});
    return out;
}

std::size_t html_tree_depth(std::string_view bytes) {
    GumboOptions options;
    GumboOutput* parsed = parse_page(bytes, std::nullopt, options);
    if (!parsed) return 0;
    std::size_t deepest = 0;
    std::vector<std::pair<const GumboNode*, std::size_t>> todo{{parsed->document, 0}};
    while (!todo.empty()) {
        const auto [node, depth] = todo.back();
        todo.pop_back();
        deepest = std::max(deepest, depth);
        if (const GumboVector* kids = children_of(*node)) {
            for (unsigned i = 0; i < kids->length; ++i) {
                const GumboNode& child = child_at(*kids, i);
                if (child.type == GUMBO_NODE_ELEMENT || child.type == GUMBO_NODE_TEMPLATE) todo.emplace_back(&child, depth + 1);
            }
        }
    }
    // A tree deep enough to overflow gumbo's own freeing is left to the test process's end.
    if (deepest < 10'000) gumbo_destroy_output(&options, parsed);
    return deepest;
}

}  // namespace vortell::knowledge::detail
