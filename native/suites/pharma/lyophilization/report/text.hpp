// Text layout of the batch record, free of binding types: Markdown pipe
// tables and their cell escaping, HTML escaping and tables, and the UTC time
// stamps of a record.  Every text here is UTF-8; cells arrive already written
// in their plain text form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velanor::report {

using Cells = std::vector<std::string>;

// The text on one line: each line break (CRLF, a lone CR or a lone LF) becomes
// one blank, so an inserted value can never start a new Markdown line.
std::string one_line(std::string_view s);

// A Markdown table cell: one_line, and every "|" written "\|" so that it
// cannot end the cell.
std::string md_cell(std::string_view s);

// The standard HTML escaping of a text: & < > " ' become &amp; &lt; &gt;
// &quot; &#x27;.
std::string html_escape(std::string_view s);

// A Markdown pipe table: "| h1 | h2 |", the delimiter "|" + "---|" per
// header, then one "| c1 | c2 |" line per row; every header and cell passes
// through md_cell.  No line feed after the last line.
std::string md_table(const Cells& headers, const std::vector<Cells>& rows);

// An HTML table without attributes or line breaks: a header row of <th>
// cells, then one <tr> of <td> cells per row; every header and cell is
// HTML-escaped.
std::string html_table(const Cells& headers, const std::vector<Cells>& rows);

// Joins lines with single line feeds.
std::string join_lines(const std::vector<std::string>& lines);

// The record's stamps of one instant (whole seconds since 1970-01-01 UTC):
// "%Y-%m-%dT%H:%M:%SZ" and the default batch id "B%Y%m%d%H%M%S".
struct Stamp {
    std::string timestamp;
    std::string batch_id;
};
Stamp utc_stamp(std::int64_t seconds);
// The current time in whole seconds since 1970-01-01 UTC (fractions dropped).
std::int64_t utc_now_seconds();

}  // namespace velanor::report
