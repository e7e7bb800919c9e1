// Web pages: gumbo builds the tree by the HTML standard's rules; the page text is the text of
// its <article>, <main> or [role=main] element when one of them holds at least 200 characters,
// else of its <body>. Navigation, headers, footers, forms, scripts and hidden elements are left
// out; block elements (paragraphs, list items, table cells, headings...) become paragraphs.
//
// Two guards against pages that would make the parser itself the problem:
// - parse errors are not recorded (gumbo copies the open-element stack into every error, so a
//   100 KB page of unclosed <div>s took gigabytes);
// - start tags nested deeper than kMaxHtmlDepth are dropped beforehand (`flatten_deep_html`): tree
//   construction checks the open-element stack for every tag, so a few megabytes of nested
//   elements would keep a thread busy for hours. Only tags go; their text stays.
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "core/util.h"
#include "knowledge/kinds_impl.h"

namespace vortell::knowledge::detail {

namespace {

// ---- the depth guard --------------------------------------------------------------------------

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr std::array kVoidTags = std::to_array<std::string_view>(
    {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img", "input", "keygen",
     "link", "meta", "param", "source", "track", "wbr"});
// Elements whose content is text up to their own end tag (outside SVG and MathML).
constexpr std::array kRawTextTags = std::to_array<std::string_view>(
    {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"});
// Elements a start tag of the same name closes (outside SVG and MathML).
constexpr std::array kSiblingClosedTags = std::to_array<std::string_view>(
    {"p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "rb", "rt", "rp", "rtc"});

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The end of a tag starting at `at` (just past its '>'), quoted attribute values skipped.
std::size_t tag_end(std::string_view s, std::size_t at) {
    char quote = 0;
    for (std::size_t i = at; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return s.size();
}

// The end of a comment opened at `at` ("<!--"): "-->" or "--!>", also overlapping the opener, as
// in "<!-->".
std::size_t comment_end(std::string_view s, std::size_t at) {
    const std::size_t a = s.find("-->", at + 2);
    const std::size_t b = s.find("--!>", at + 2);
    if (a == std::string_view::npos && b == std::string_view::npos) return s.size();
    if (b == std::string_view::npos || (a != std::string_view::npos && a < b)) return a + 3;
    return b + 4;
}

std::string tag_name(std::string_view s, std::size_t at, std::size_t& after) {
    std::size_t i = at;
    // A tag name ends at ASCII white space, "/" or ">", as the tokenizer reads it.
    while (i < s.size() && std::string_view(" \t\n\f\r/>").find(s[i]) == std::string_view::npos) ++i;
    after = i;
    return util::lower_ascii(s.substr(at, i - at));
}

// Where the raw text of `name`, opened just before `at`, ends: at its end tag (ASCII letter case
// ignored), or at the end of the page.
std::size_t raw_text_end(std::string_view s, std::size_t at, std::string_view name) {
    for (std::size_t i = s.find("</", at); i != std::string_view::npos; i = s.find("</", i + 2)) {
        if (i + 2 + name.size() <= s.size() && util::lower_ascii(s.substr(i + 2, name.size())) == name) return i;
    }
    return s.size();
}

// ---- the tree ---------------------------------------------------------------------------------

constexpr std::array kSkipped = std::to_array<std::string_view>(
    {"script", "style", "noscript", "template", "nav", "header", "footer", "aside", "form", "button", "select",
     "iframe", "svg"});
constexpr std::array kBlocks = std::to_array<std::string_view>(
    {"p", "div", "section", "article", "main", "h1", "h2", "h3", "h4", "h5", "h6", "li", "ul", "ol", "tr", "td",
     "th", "table", "blockquote", "pre", "dd", "dt", "br", "figcaption"});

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

// The text below one element, its own name and attributes not tested. The guard above keeps the
// tree shallow enough for recursion.
void walk(const GumboNode& element, std::string& out) {
    const GumboVector* kids = children_of(element);
    if (!kids) return;
    for (unsigned i = 0; i < kids->length; ++i) {
        const auto& child = *static_cast<const GumboNode*>(kids->data[i]);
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
                if (listed(kBlocks, name)) {
                    out += "\n\n";
                    walk(child, out);
                    out += "\n\n";
                } else {
                    walk(child, out);
                }
                break;
            }
            default:
                break;  // comments, document types
        }
    }
}

using Matcher = bool (*)(const GumboElement&);

// Every element matching, in document order (matches nested in matches included).
void matching(const GumboNode& node, Matcher match, std::vector<const GumboNode*>& out) {
    const GumboVector* kids = children_of(node);
    if (!kids) return;
    for (unsigned i = 0; i < kids->length; ++i) {
        const auto& child = *static_cast<const GumboNode*>(kids->data[i]);
        if (child.type != GUMBO_NODE_ELEMENT && child.type != GUMBO_NODE_TEMPLATE) continue;
        if (match(child.v.element)) out.push_back(&child);
        matching(child, match, out);
    }
}

std::string candidate_text(const GumboNode& root, Matcher match) {
    std::vector<const GumboNode*> found;
    matching(root, match, found);
    std::string buffer;
    for (const GumboNode* n : found) {
        walk(*n, buffer);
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

struct GumboOutputCloser {
    GumboOptions options;
    void operator()(GumboOutput* out) const { gumbo_destroy_output(&options, out); }
};

}  // namespace

std::string flatten_deep_html(std::string_view s, std::size_t max_depth) {
    std::string out;
    out.reserve(s.size());
    std::vector<std::string> open;            // the nesting as the page writes it
    std::map<std::string, std::size_t> dropped;  // start tags dropped, by name, whose end tags go too
    std::size_t foreign = 0;                  // svg and math elements among `open`
    std::size_t copied = 0;                   // `s` is copied up to here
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
        } else if (next == '!' || next == '?') {
            i = tag_end(s, lt + 2);  // a declaration or a bogus comment
        } else if (next == '/') {
            if (lt + 2 < s.size() && ascii_alpha(s[lt + 2])) {
                std::size_t after = 0;
                const std::string name = tag_name(s, lt + 2, after);
                const std::size_t end = tag_end(s, after);
                if (auto d = dropped.find(name); d != dropped.end() && d->second > 0) {
                    --d->second;
                    drop(lt, end);
                } else {
                    const auto hit = std::find(open.rbegin(), open.rend(), name);
                    if (hit != open.rend()) {
                        const auto keep = static_cast<std::size_t>(open.rend() - hit) - 1;
                        for (std::size_t k = keep; k < open.size(); ++k) foreign -= open[k] == "svg" || open[k] == "math";
                        open.resize(keep);
                    }
                }
                i = end;
            } else {
                i = tag_end(s, lt + 2);
            }
        } else if (ascii_alpha(next)) {
            std::size_t after = 0;
            const std::string name = tag_name(s, lt + 1, after);
            const std::size_t end = tag_end(s, after);
            i = end;
            if (listed(kVoidTags, name)) continue;
            if (foreign == 0 && listed(kRawTextTags, name)) {
                i = raw_text_end(s, end, name);
                continue;
            }
            if (foreign == 0 && name == "plaintext") break;  // the rest of the page is text
            if (foreign == 0 && listed(kSiblingClosedTags, name)) {
                const auto hit = std::find(open.rbegin(), open.rend(), name);
                if (hit != open.rend()) open.resize(static_cast<std::size_t>(open.rend() - hit) - 1);
            }
            if (open.size() >= max_depth) {
                ++dropped[name];
                drop(lt, end);
                continue;
            }
            foreign += name == "svg" || name == "math";
            open.push_back(name);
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

std::vector<Section> html(std::string_view bytes, std::optional<std::string_view> charset) {
    std::optional<std::string> label;
    if (charset) label = std::string(*charset);
    else label = sniff_html_charset(bytes);
    const std::string page = flatten_deep_html(decode_text(bytes, label));

    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    std::unique_ptr<GumboOutput, GumboOutputCloser> parsed(
        gumbo_parse_with_options(&options, page.data(), page.size()), GumboOutputCloser{options});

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
    }
    std::vector<Section> out;
    out.push_back({std::move(text), std::nullopt});
    return out;
}

}  // namespace vortell::knowledge::detail
