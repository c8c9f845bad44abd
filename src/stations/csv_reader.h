// Records of a comma-separated text, read and written, over Debian's libcsv.
//
// The text is read as RFC 4180 has it: fields separated by commas (or by
// `separator`: a semicolon or a tab, as spreadsheets also save), records by
// LF or CR LF, a field in double quotes may hold commas, line ends and
// doubled quotes (""), blanks around an unquoted field are dropped, blank
// lines are skipped. A quote inside an unquoted field, text after a closing
// quote and a quote left open at the end are errors.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct CsvRecord {
    size_t line = 0;  // the line the record starts on, from 1
    std::vector<std::string> fields;
};

struct CsvResult {
    std::vector<CsvRecord> records;
    size_t error_line = 0;  // 0: read to the end; else the line of the fault
    std::string error;      // what is wrong there
};

CsvResult read_csv(const std::string& text, char separator = ',');

// A table as spreadsheets save it: a UTF-8 byte-order mark before the header
// is skipped and the fields are separated by the one of comma, semicolon and
// tab that the header line holds most often.
CsvResult read_table_csv(const std::string& text);

// One record as the reader takes it back: the fields separated by
// `separator`, each in double quotes (libcsv's quoting) when it holds the
// separator, a quote, a line end or blanks at an end; then LF.
std::string csv_line(const std::vector<std::string>& fields, char separator = ',');
