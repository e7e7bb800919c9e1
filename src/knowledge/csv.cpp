// CSV and TSV: every data row becomes one line of "label: value" pairs, rows separated by blank
// lines (which the chunker treats as paragraph boundaries).
//
// The reader follows RFC 4180 as spreadsheet programs write it, leniently: a field that starts
// with a double quote is quoted (delimiters and line breaks inside are literal, "" is one quote,
// text after the closing quote is kept); a quote elsewhere is an ordinary character; a record
// ends at "\n", "\r" or "\r\n"; empty lines are no record; records may differ in length; fields
// are not trimmed here. An unterminated quote runs to the end of the text. It never fails.
#include <string>
#include <vector>

#include "core/util.h"
#include "knowledge/kinds_impl.h"

namespace vortell::knowledge::detail {

namespace {

using Record = std::vector<std::string>;

// The most frequent of , ; tab | in the first line; on a tie the later candidate wins, so a line
// without any of them selects "|".
char pick_delimiter(std::string_view text) {
    std::string_view first = text.substr(0, text.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    char best = ',';
    std::size_t best_count = 0;
    for (char c : {',', ';', '\t', '|'}) {
        std::size_t n = 0;
        for (char x : first) n += x == c;
        if (c == ',' || n >= best_count) {
            best = c;
            best_count = n;
        }
    }
    return best;
}

class CsvReader {
public:
    CsvReader(std::string_view text, char delimiter) : text_(text), delim_(delimiter) {}

    // The next record, or false at the end of the text.
    bool next(Record& record) {
        record.clear();
        // Empty lines produce no record.
        while (at_ < text_.size() && (text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
        if (at_ >= text_.size()) return false;
        for (;;) {
            record.push_back(field());
            if (at_ >= text_.size()) return true;
            const char c = text_[at_];
            if (c == delim_) {
                ++at_;
                if (at_ >= text_.size()) {
                    record.emplace_back();  // "a," ends with an empty field
                    return true;
                }
                continue;
            }
            // A record terminator: "\r\n" counts once.
            ++at_;
            if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') ++at_;
            return true;
        }
    }

private:
    bool ends_field(char c) const { return c == delim_ || c == '\n' || c == '\r'; }

    std::string field() {
        std::string out;
        if (at_ < text_.size() && text_[at_] == '"') {
            ++at_;
            for (;;) {
                const std::size_t quote = text_.find('"', at_);
                if (quote == std::string_view::npos) {  // unterminated: to the end
                    out.append(text_.substr(at_));
                    at_ = text_.size();
                    return out;
                }
                out.append(text_.substr(at_, quote - at_));
                at_ = quote + 1;
                if (at_ < text_.size() && text_[at_] == '"') {
                    out += '"';
                    ++at_;
                    continue;
                }
                break;
            }
        }
        // Unquoted text, or what follows a closing quote, up to the end of the field.
        const std::size_t start = at_;
        while (at_ < text_.size() && !ends_field(text_[at_])) ++at_;
        out.append(text_.substr(start, at_ - start));
        return out;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    char delim_;
};

}  // namespace

Result<std::vector<Section>> csv_rows(std::string_view bytes, std::optional<std::string_view> charset,
                                      std::size_t max_text_bytes) {
    const std::string text = decode_text(bytes, charset);
    CsvReader reader(text, pick_delimiter(text));

    Record record;
    std::vector<std::string> labels;
    if (reader.next(record)) {
        for (const auto& f : record) labels.emplace_back(util::trim(f));
    }
    std::string out;
    std::string row;
    // Past the limit the rows are only counted, so the refusal can say how large the text is.
    std::uint64_t total = 0;
    while (reader.next(record)) {
        row.clear();
        for (std::size_t col = 0; col < record.size(); ++col) {
            const auto value = util::trim(record[col]);
            if (value.empty()) continue;
            if (!row.empty()) row += "; ";
            if (col < labels.size() && !labels[col].empty()) {
                row += labels[col];
                row += ": ";
            }
            row += value;
        }
        if (row.empty()) continue;
        total += (total > 0 ? 2 : 0) + row.size();
        if (total > max_text_bytes) {
            std::string().swap(out);
            continue;
        }
        if (!out.empty()) out += "\n\n";
        out += row;
    }
    if (total > max_text_bytes) return fail(text_too_large(total, max_text_bytes));
    std::vector<Section> sections;
    sections.push_back({std::move(out), std::nullopt});
    return sections;
}

}  // namespace vortell::knowledge::detail
