#include "stations/csv_reader.h"

#include <csv.h>

namespace {

struct Collect {
    CsvResult* out = nullptr;
    size_t line = 0;            // line being fed
    bool between = true;        // no record is open
    CsvRecord current;
};

void on_field(void* data, size_t n, void* self) {
    auto* c = static_cast<Collect*>(self);
    c->current.fields.emplace_back(static_cast<const char*>(data), n);
}

void on_record(int, void* self) {
    auto* c = static_cast<Collect*>(self);
    c->out->records.push_back(std::move(c->current));
    c->current = CsvRecord{};
    c->between = true;
}

// A line libcsv skips: only blanks and its line end.
bool blank(const std::string& text, size_t from, size_t to, char separator) {
    for (size_t i = from; i < to; ++i)
        if (text[i] != ' ' && (text[i] != '\t' || separator == '\t') && text[i] != '\r' && text[i] != '\n')
            return false;
    return true;
}

// Blanks around an unquoted field; a tab is none when it separates fields.
int space(unsigned char c) { return c == ' ' ? 1 : 0; }
int space_or_tab(unsigned char c) { return c == ' ' || c == '\t' ? 1 : 0; }

// The separator of the fields: the one of comma, semicolon and tab that the
// header line (outside quotes) holds most often; a comma when it holds none.
char separator_of(const std::string& text) {
    size_t count[3] = {0, 0, 0};
    const char seps[3] = {',', ';', '\t'};
    bool quoted = false;
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        if (c == '\n' && (count[0] || count[1] || count[2])) break;
        for (int i = 0; i < 3; ++i) count[i] += c == seps[i];
    }
    int best = 0;
    for (int i = 1; i < 3; ++i)
        if (count[i] > count[best]) best = i;
    return seps[best];
}

}  // namespace

CsvResult read_csv(const std::string& text, char separator) {
    CsvResult result;
    Collect c;
    c.out = &result;
    csv_parser p;
    csv_init(&p, CSV_STRICT | CSV_STRICT_FINI);
    csv_set_delim(&p, static_cast<unsigned char>(separator));
    csv_set_space_func(&p, separator == '\t' ? space : space_or_tab);
    // Fed one line at a time, so that each record knows the line it starts on
    // (a quoted field may run over several lines).
    size_t pos = 0;
    while (pos < text.size() && result.error_line == 0) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        ++c.line;
        if (c.between && !blank(text, pos, end, separator)) {
            c.between = false;
            c.current.line = c.line;
        }
        if (csv_parse(&p, text.data() + pos, end - pos, on_field, on_record, &c) != end - pos) {
            result.error_line = c.line;
            result.error = csv_error(&p) == CSV_EPARSE ? "misplaced quote" : csv_strerror(csv_error(&p));
        }
        pos = end;
    }
    if (result.error_line == 0 && csv_fini(&p, on_field, on_record, &c) != 0) {
        result.error_line = c.current.line;
        result.error = "quote not closed";
    }
    csv_free(&p);
    return result;
}

CsvResult read_table_csv(const std::string& text) {
    // A spreadsheet may save its table with a UTF-8 byte-order mark.
    const std::string bom = "\xEF\xBB\xBF";
    const std::string body = text.compare(0, bom.size(), bom) == 0 ? text.substr(bom.size()) : text;
    return read_csv(body, separator_of(body));
}

std::string csv_line(const std::vector<std::string>& fields, char separator) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string& f = fields[i];
        if (i) out += separator;
        const bool plain = f.find_first_of(std::string("\"\r\n") + separator) == std::string::npos &&
                           (f.empty() || (f.front() != ' ' && f.front() != '\t' && f.back() != ' ' && f.back() != '\t'));
        if (plain) {
            out += f;
            continue;
        }
        std::string q(f.size() * 2 + 2, '\0');
        q.resize(csv_write(q.data(), q.size(), f.data(), f.size()));
        out += q;
    }
    return out + "\n";
}
