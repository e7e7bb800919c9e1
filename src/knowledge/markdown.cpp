/*
 * Turns Markdown into chunks for the index, each with the trail of headings it stands under.
 * `parse` reads the text line by line into sections of blocks, and `chunk_markdown` joins
 * neighbouring blocks of one section while they fit in kChunkLimit. A larger block goes to
 * `split_block`, which cuts tables between rows, packs list items and code lines with `pack`, and
 * leaves paragraphs to `chunk_sections`. `chunk_markdown_doc` is the entry with a fallback for
 * texts that have headings but no content. Sizes are counted in characters, not bytes.
 */
#include "knowledge/markdown.h"

#include <string>
#include <vector>

#include "core/utf8.h"
#include "core/util.h"

namespace vortell::knowledge {

namespace {

// `parse` stores a block only with at least one line, and `split_block` relies on that when it
// takes the first. Tables have one line per row, lists one per item, code one per source line.
struct Block {
    enum Kind { paragraph, list, table, code } kind;
    std::vector<std::string> lines;  // one line for a paragraph
};

// `path` holds the titles from the outermost heading inwards; it is empty for text before the
// first heading.
struct HeadingSection {
    std::vector<std::string> path;
    std::vector<Block> blocks;
};

// The lines are views into `text`. A final line break adds no empty line: "a\r\nb\n" gives "a" and
// "b".
std::vector<std::string_view> md_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        start = nl + 1;
    }
    return out;
}

std::string_view md_trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = utf8::decode(s, i);
        if (!utf8::is_white_space(c.value)) break;
        i += c.size;
    }
    return s.substr(i);
}

bool opens_fence(std::string_view trimmed) { return trimmed.starts_with("```") || trimmed.starts_with("~~~"); }

// A horizontal rule: at least three of one of "-", "*", "_" and nothing else but white space.
bool is_rule(std::string_view t) {
    // `kind` remembers the first mark, and a different one refuses the line: "_ _ _" is a rule,
    // "-*-" and "--" are not.
    char kind = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < t.size();) {
        const auto c = utf8::decode(t, i);
        i += c.size;
        if (utf8::is_white_space(c.value)) continue;
        if (c.value != U'-' && c.value != U'*' && c.value != U'_') return false;
        if (kind == 0) kind = static_cast<char>(c.value);
        else if (kind != static_cast<char>(c.value)) return false;
        ++count;
    }
    return count >= 3;
}

// `what` must not be empty, or the search would find the same place for ever.
void remove_every(std::string& s, std::string_view what) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit = s.find(what); hit != std::string::npos; hit = s.find(what, at)) {
        out.append(s, at, hit - at);
        at = hit + what.size();
    }
    // Each hit moves `at` past zero, so zero means nothing was found and `s` stays as it is.
    if (at == 0) return;
    out.append(s, at, std::string::npos);
    s = std::move(out);
}

std::string join_lines(const std::vector<std::string>& lines, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += sep;
        out += lines[i];
    }
    return out;
}

// The order of the tests matters: fences come first so that "#", "|" or "-" inside code stays
// code, and plain paragraph text is what no other test took. Each branch moves `k` forward, or the
// loop would not end.
std::vector<HeadingSection> parse(std::string_view text) {
    const auto lines = md_lines(text);
    // One section exists from the start, so `sections.back()` is valid for text before any
    // heading.
    std::vector<HeadingSection> sections(1);
    std::vector<std::pair<int, std::string>> stack;
    std::vector<std::string_view> para;

    // Ends the open paragraph. It has to run before another block or section is added, or the
    // paragraph would land after it or under the wrong heading. The lines are joined before
    // cleaning, so a link broken over two lines is still recognised.
    auto flush = [&] {
        if (para.empty()) return;
        std::string joined;
        for (std::size_t i = 0; i < para.size(); ++i) {
            if (i > 0) joined += ' ';
            joined += para[i];
        }
        para.clear();
        const std::string cleaned(util::trim(inline_text(joined)));
        if (!cleaned.empty()) sections.back().blocks.push_back({Block::paragraph, {cleaned}});
    };

    std::size_t k = 0;
    const std::size_t n = lines.size();
    while (k < n) {
        const std::string_view line = lines[k];
        const std::string_view t = util::trim(line);
        if (opens_fence(t)) {
            flush();
            // Only a line starting with the same three characters closes the block, so "~~~"
            // inside a "```" block is content. Without a closing line the code runs to the end of
            // the text.
            const std::string_view fence = t.substr(0, 3);
            std::vector<std::string> code;
            bool any_text = false;
            for (++k; k < n; ++k) {
                const std::string_view tt = util::trim(lines[k]);
                if (tt.size() >= 3 && tt.starts_with(fence)) {
                    ++k;
                    break;
                }
                any_text = any_text || !tt.empty();
                // Code keeps its indentation and marks: the untrimmed line is stored, without
                // `inline_text`.
                code.emplace_back(lines[k]);
            }
            if (any_text) sections.back().blocks.push_back({Block::code, std::move(code)});
            continue;
        }
        if (auto h = heading_of(line)) {
            flush();
            while (!stack.empty() && stack.back().first >= h->level) stack.pop_back();
            // The stack holds the open headings with rising levels. After "# A" and "## B", a "##
            // C" removes B and gives the path A, C. A heading without text still closes its equals
            // and opens a section, but adds no title.
            if (!h->text.empty()) stack.emplace_back(h->level, std::move(h->text));
            HeadingSection next;
            for (const auto& [level, title] : stack) next.path.push_back(title);
            sections.push_back(std::move(next));
            ++k;
            continue;
        }
        if (t.starts_with('|')) {
            flush();
            std::vector<std::string> rows;
            for (; k < n; ++k) {
                const std::string_view tt = util::trim(lines[k]);
                if (!tt.starts_with('|')) break;
                // The pipes stay in the row; `split_block` needs them to recognise the separator
                // row.
                rows.push_back(inline_text(tt));
            }
            sections.back().blocks.push_back({Block::table, std::move(rows)});
            continue;
        }
        if (list_item(line)) {
            flush();
            std::vector<std::string> items;
            for (; k < n; ++k) {
                const std::string_view l = lines[k];
                // Indentation is ignored here, so a nested item becomes an item of its own.
                if (list_item(l)) {
                    items.push_back(inline_text(util::trim(l)));
                } else if (util::trim(l).empty()) {
                    break;
                } else if (l.starts_with("  ") || l.starts_with('\t')) {
                    // An indented line that is no item continues the previous one. `items` can't
                    // be empty here, because the first line of the loop is the item that led into
                    // this branch.
                    items.back() += ' ';
                    items.back() += inline_text(util::trim(l));
                } else {
                    break;
                }
            }
            sections.back().blocks.push_back({Block::list, std::move(items)});
            continue;
        }
        if (t.empty() || is_rule(t)) {
            flush();
            ++k;
            continue;
        }
        // Quote marks go only at this point, so "> # Title" is paragraph text and not a heading.
        std::string_view quoted = t;
        while (quoted.starts_with('>')) quoted.remove_prefix(1);
        para.push_back(util::trim(quoted));
        ++k;
    }
    flush();
    // A heading with nothing directly beneath it leaves no section, though its title lives on in
    // the paths of its subsections.
    std::erase_if(sections, [](const HeadingSection& s) { return s.blocks.empty(); });
    return sections;
}

// The pieces of a block larger than kChunkLimit.
std::vector<std::string> split_block(const Block& block) {
    std::vector<std::string> out;
    switch (block.kind) {
        case Block::paragraph:
            for (auto& c : chunk_sections({Section{block.lines.front(), std::nullopt}})) out.push_back(std::move(c.text));
            break;
        case Block::table: {
            const auto& rows = block.lines;
            std::size_t header_rows = 1;
            // A second row made only of pipes, dashes, colons and spaces, such as "|---|:-:|",
            // belongs to the header and is repeated with it.
            if (rows.size() >= 2 && rows[1].find_first_not_of("|-: ") == std::string::npos) header_rows = 2;
            header_rows = std::min(header_rows, rows.size());
            std::size_t header_size = 0;
            // The extra 1 is the line break after the row: header rows of 10 and 7 characters
            // count 19.
            for (std::size_t r = 0; r < header_rows; ++r) header_size += utf8::scalar_count(rows[r]) + 1;
            std::vector<std::string> piece(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(header_rows));
            std::size_t size = header_size;
            for (std::size_t r = header_rows; r < rows.size(); ++r) {
                const std::size_t chars = utf8::scalar_count(rows[r]);
                // A row joins a group that already has rows only while the piece stays below
                // kChunkLimit.
                if (piece.size() > header_rows && size + chars > kChunkLimit - 1) {
                    out.push_back(join_lines(piece, "\n"));
                    // Shrinking back to the header rows makes the next piece start with them, so
                    // its cells still have their column names.
                    piece.resize(header_rows);
                    size = header_size;
                }
                piece.push_back(rows[r]);
                size += chars + 1;
            }
            out.push_back(join_lines(piece, "\n"));
            break;
        }
        case Block::list:
        case Block::code:
            out = pack(block.lines);
            break;
    }
    return out;
}

}  // namespace

std::optional<Heading> heading_of(std::string_view line) {
    const std::string_view t = md_trim_start(line);
    std::size_t hashes = 0;
    while (hashes < t.size() && t[hashes] == '#') ++hashes;
    // One to six "#" followed by a blank or the end of the line make a heading, so "#tag" is
    // ordinary text.
    if (hashes < 1 || hashes > 6) return std::nullopt;
    const std::string_view rest = t.substr(hashes);
    if (!rest.empty() && rest[0] != ' ' && rest[0] != '\t') return std::nullopt;
    std::string_view title = util::trim(rest);
    while (title.ends_with('#')) title.remove_suffix(1);
    // The second trim takes the blank that stood before closing marks: "## Setup ##" gives level 2
    // and "Setup".
    return Heading{static_cast<int>(hashes), inline_text(util::trim(title))};
}

// Keeps the words a reader sees: links and images shrink to their text, and emphasis and code
// marks are dropped.
std::string inline_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::string_view rest = text;
    for (;;) {
        const std::size_t open = rest.find('[');
        if (open == std::string_view::npos) break;
        std::string_view before = rest.substr(0, open);
        if (before.ends_with('!')) before.remove_suffix(1);
        out.append(before);
        const std::string_view after = rest.substr(open);
        const std::size_t mid = after.find("](");
        const std::size_t close = after.find(')');
        // Both positions count from the "[". In "[docs](a.md) now", `mid` is 5 and `close` is 11,
        // so "docs" is kept and the scan goes on at " now".
        if (mid != std::string_view::npos && close != std::string_view::npos && mid < close) {
            out.append(after.substr(1, mid - 1));
            rest = after.substr(close + 1);
        } else {
            // No link here: the bracket is kept as text and the scan resumes right after it, so a
            // link further on is still found.
            out += '[';
            rest = after.substr(1);
        }
    }
    out.append(rest);
    // These marks go wherever they stand, paired or not. Single "*" and "_" stay, which keeps
    // names like snake_case whole.
    remove_every(out, "**");
    remove_every(out, "__");
    remove_every(out, "`");
    remove_every(out, "~~");
    return out;
}

bool list_item(std::string_view line) {
    const std::string_view t = md_trim_start(line);
    if (t.starts_with("- ") || t.starts_with("* ") || t.starts_with("+ ")) return true;
    std::size_t digits = 0;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
    if (digits == 0) return false;
    const std::string_view rest = t.substr(digits);
    // The space is required, so "3. step" and "12) step" are items but "3.14" is not.
    return rest.starts_with(". ") || rest.starts_with(") ");
}

// Joins whole lines, in order, into pieces of at most kChunkLimit characters; only a line longer
// than that is itself cut.
std::vector<std::string> pack(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    std::string current;
    std::size_t current_chars = 0;
    auto emit_current = [&] {
        if (!current.empty()) out.push_back(std::move(current));
        current.clear();
        current_chars = 0;
    };
    for (const auto& line : lines) {
        const std::size_t chars = utf8::scalar_count(line);
        if (chars > kChunkLimit) {
            // What was gathered goes out first, or the parts of the long line would overtake it.
            emit_current();
            for (auto& c : chunk_sections({Section{line, std::nullopt}})) out.push_back(std::move(c.text));
            continue;
        }
        // The 1 is the joining line break: lines of 3 and 4 characters make 8. An empty line that
        // meets an empty `current` leaves it empty, so no piece begins with a blank line.
        if (!current.empty() && current_chars + 1 + chars <= kChunkLimit) {
            current += '\n';
            current += line;
            current_chars += 1 + chars;
        } else {
            emit_current();
            current = line;
            current_chars = chars;
        }
    }
    emit_current();
    return out;
}

std::vector<ChunkText> chunk_markdown(std::string_view text) {
    std::vector<ChunkText> out;
    // Chunks are built section by section, so none mixes text from under two headings.
    for (const auto& section : parse(text)) {
        std::optional<std::string> heading;
        if (!section.path.empty()) heading = join_lines(section.path, " \u203A ");
        auto emit = [&](std::string piece) {
            // Callers may pass an empty `current`, as happens when a section opens with an
            // oversized block; nothing is added then.
            if (util::trim(piece).empty()) return;
            out.push_back({std::move(piece), heading, std::nullopt});
        };
        std::string current;
        std::size_t current_chars = 0;
        for (const auto& block : section.blocks) {
            const std::string block_text =
                block.kind == Block::paragraph ? block.lines.front() : join_lines(block.lines, "\n");
            const std::size_t chars = utf8::scalar_count(block_text);
            if (chars <= kChunkLimit) {
                if (!current.empty()) {
                    if (current_chars + 1 + chars <= kChunkLimit) {
                        current += '\n';
                        current_chars += 1;
                    } else {
                        emit(std::move(current));
                        current.clear();
                        current_chars = 0;
                    }
                }
                current += block_text;
                current_chars += chars;
            } else {
                // The smaller blocks gathered so far go out before the pieces of the large one,
                // which keeps the chunks in document order.
                emit(std::move(current));
                current.clear();
                current_chars = 0;
                for (auto& piece : split_block(block)) emit(std::move(piece));
            }
        }
        emit(std::move(current));
    }
    return out;
}

std::vector<ChunkText> chunk_markdown_doc(std::string_view text) {
    auto chunks = chunk_markdown(text);
    if (!chunks.empty()) return chunks;
    // Headings only: their texts, when there are at least two, make the document findable.
    std::vector<std::string> titles;
    const auto lines = md_lines(text);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::string_view t = util::trim(lines[k]);
        // Fenced lines are skipped as in `parse`, so both agree on which lines are headings. The
        // loop stops on the closing fence, and the outer `++k` steps past it.
        if (opens_fence(t)) {
            const std::string_view fence = t.substr(0, 3);
            for (++k; k < lines.size(); ++k) {
                const std::string_view tt = util::trim(lines[k]);
                if (tt.size() >= 3 && tt.starts_with(fence)) break;
            }
            continue;
        }
        if (auto h = heading_of(lines[k])) {
            const std::string_view title = util::trim(h->text);
            if (!title.empty()) titles.emplace_back(title);
        }
    }
    // With fewer than two titles the result stays empty, so callers must expect no chunks.
    if (titles.size() < 2) return chunks;
    // The titles are the text of these chunks, so no heading path is attached.
    for (auto& piece : pack(titles)) chunks.push_back({std::move(piece), std::nullopt, std::nullopt});
    return chunks;
}

}  // namespace vortell::knowledge
