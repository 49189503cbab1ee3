/*
 * Builds the record's text by appending to one growing string per call. A Markdown cell goes
 * through one_line and then pipe escaping before md_row frames it, while an HTML cell goes through
 * html_escape alone and so keeps its line breaks. Neither table compares a row's length with the
 * header's: a short or long row is written as it stands. The two time functions share no state
 * with the tables; utc_stamp formats whatever instant it is given.
 */
#include "text.hpp"

#include <chrono>
#include <ctime>

namespace velanor::report {

std::string one_line(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\r') {
            // The bounds test comes first, so a CR at the very end of the view does not read past
            // it.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;  // CRLF is one break
            out.push_back(' ');
        } else if (c == '\n') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string md_cell(std::string_view s) {
    const std::string line = one_line(s);
    std::string out;
    out.reserve(line.size());
    for (const char c : line) {
        // The backslash goes in before the pipe itself: a|b becomes a\|b.
        if (c == '|') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

namespace {

void md_row(std::string& out, const Cells& cells) {
    out += "| ";
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) out += " | ";
        out += md_cell(cells[i]);
    }
    out += " |";
}

}  // namespace

std::string md_table(const Cells& headers, const std::vector<Cells>& rows) {
    std::string out;
    md_row(out, headers);
    out += "\n|";
    // The opening bar is already written, so two headers give |---|---|.
    for (std::size_t i = 0; i < headers.size(); ++i) out += "---|";
    for (const Cells& row : rows) {
        out.push_back('\n');
        md_row(out, row);
    }
    return out;
}

std::string html_table(const Cells& headers, const std::vector<Cells>& rows) {
    std::string out = "<table><tr>";
    for (const std::string& h : headers) out += "<th>" + html_escape(h) + "</th>";
    out += "</tr>";
    for (const Cells& row : rows) {
        out += "<tr>";
        for (const std::string& c : row) out += "<td>" + html_escape(c) + "</td>";
        out += "</tr>";
    }
    out += "</table>";
    return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    std::size_t n = 0;
    // The extra one per line pays for the line feeds; the last line gets none, so one byte stays
    // spare.
    for (const std::string& l : lines) n += l.size() + 1;
    out.reserve(n);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

Stamp utc_stamp(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // gmtime_r fills the local tm, where gmtime would use a buffer shared by the whole process.
    gmtime_r(&t, &tm);
    char stamp[64], id[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // Both texts come from the same tm and so name the same second: 0 gives 1970-01-01T00:00:00Z
    // and B19700101000000.
    std::strftime(id, sizeof id, "B%Y%m%d%H%M%S", &tm);
    return {stamp, id};
}

std::int64_t utc_now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace velanor::report
