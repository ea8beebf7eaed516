// Values as -verify compares them: each side's value of a column is turned into one text
// under the same rule for both sides, so that two values are the same exactly when their
// texts are. The rule holds the few representation changes a move makes on purpose (a
// number's text, a boolean's spelling, a UTC offset, a char(n)'s padding, binary values in
// a CSV file); everything else must be byte for byte the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datapump/connections/row_batch.h"

namespace orv::pump {

// How one column's values are compared; made once per column from both sides' columns.
struct ValueRule {
  bool number = false;      // a number on one side at least: 1.50, 1.5 and 15e-1 are one value
  bool boolean = false;     // true, t and 1 are one value
  bool temporal = false;    // ISO texts with their offset turned into UTC
  bool unpadded = false;    // char(n): trailing blanks do not count
  bool binaryText = false;  // one side holds only texts (CSV): binary is compared as \x hex
};

// `sourceTextOnly` / `destinationTextOnly`: that side keeps every value as text (CSV).
ValueRule valueRule(const Column& source, bool sourceTextOnly, const Column& destination,
                    bool destinationTextOnly);

// Appends the value of `cell` (of `batch`) to `out` as the rule compares it: a tag byte
// (N null, B binary, V any other value), its length in four bytes, the bytes.
void appendComparable(std::string& out, const ValueRule& rule, const RowBatch& batch,
                      const Cell& cell);

// Reads one value appended by appendComparable at `at` (advanced past it) and writes it for
// a message: NULL, a number or other value as is, a text in single quotes, binary as \x hex;
// long values shortened.
std::string describeComparable(std::string_view encoded, std::size_t& at, bool quoteTexts);

// An ISO date and time text with a UTC offset ("2024-02-29 13:14:15.5+05:30") as the same
// moment in UTC without the offset ("2024-02-29 07:44:15.5"); a 'T' between date and time
// becomes a blank and trailing zeros of the fraction go. Other texts are returned unchanged.
std::string normalizedMoment(std::string_view text);

// A decimal number's text in one form: "1.50", "1.5" and "15e-1" all give "1.5"; -0 is 0.
// False when `text` is not a decimal number.
bool normalizedNumber(std::string_view text, std::string& out);

}  // namespace orv::pump
