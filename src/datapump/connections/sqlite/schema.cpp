#include "datapump/connections/sqlite/schema.h"

#include "common/ascii.h"
#include "datapump/connections/name_value_list.h"

namespace orv::pump::sqlite {

bool Token::is(std::string_view word) const {
  // Quoted names and strings have other kinds, so a column written "check" never passes for the
  // keyword CHECK.
  return kind == Kind::Word && common::ascii::iequals(value, word);
}

namespace {

// Bytes from 0x80 up count as word characters, which keeps a UTF-8 name in one token. Digits count
// too, but tokenize tests for a number first, so no word starts with one.
bool isWordChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

// Reads a quoted run that starts at `i` and ends with `close`; a doubled closing quote
// stands for one (not so for [..], which has no escape).
std::size_t quoted(std::string_view sql, std::size_t i, char close, bool doubling,
                   std::string& value) {
  for (std::size_t j = i + 1; j < sql.size(); ++j) {
    if (sql[j] != close) {
      value += sql[j];
      continue;
    }
    // With doubling, 'it''s' yields it's and the scan goes on after the pair. Without it, the
    // first ] ends the name.
    if (doubling && j + 1 < sql.size() && sql[j + 1] == close) {
      value += close;
      ++j;
      continue;
    }
    return j + 1;
  }
  return sql.size();  // unterminated: the rest
}

}  // namespace

// A token's value has its quotes removed while begin and end still include them. Parser slices by
// these offsets, so the two must not be made to agree. Whitespace and comments yield no token but
// remain in the text between offsets.
std::vector<Token> tokenize(std::string_view sql) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < sql.size()) {
    unsigned char c = static_cast<unsigned char>(sql[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    // A comment must be skipped before punctuation is considered, or an apostrophe or parenthesis
    // inside it would upset the quoting and the nesting depth.
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      std::size_t nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
      continue;
    }
    if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      std::size_t endComment = sql.find("*/", i + 2);
      i = endComment == std::string_view::npos ? sql.size() : endComment + 2;
      continue;
    }
    Token t;
    t.begin = i;
    if (c == '\'') {
      t.kind = Token::Kind::String;
      i = quoted(sql, i, '\'', true, t.value);
    } else if (c == '"' || c == '`') {
      t.kind = Token::Kind::Name;
      i = quoted(sql, i, static_cast<char>(c), true, t.value);
    } else if (c == '[') {
      t.kind = Token::Kind::Name;
      i = quoted(sql, i, ']', false, t.value);
    } else if ((c >= '0' && c <= '9') ||
               (c == '.' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9')) {
      t.kind = Token::Kind::Number;
      std::size_t j = i;
      // A sign belongs to the number only straight after e or E: 1.5e-3 is one token, while 1-3 is
      // three. Looking back at j - 1 stays within the token, since its first character is a digit
      // or a dot.
      while (j < sql.size() &&
             (isWordChar(static_cast<unsigned char>(sql[j])) || sql[j] == '.' ||
              ((sql[j] == '+' || sql[j] == '-') && (sql[j - 1] == 'e' || sql[j - 1] == 'E'))))
        ++j;
      t.value = std::string(sql.substr(i, j - i));
      i = j;
    } else if (isWordChar(c)) {
      t.kind = Token::Kind::Word;
      std::size_t j = i;
      while (j < sql.size() && isWordChar(static_cast<unsigned char>(sql[j]))) ++j;
      t.value = std::string(sql.substr(i, j - i));
      i = j;
    } else {
      // Anything else becomes a one-character token of the default kind Punct, so <= is two
      // tokens. The parser only looks for parentheses and commas here.
      t.value = std::string(1, static_cast<char>(c));
      ++i;
    }
    t.end = i;
    out.push_back(std::move(t));
  }
  return out;
}

std::string quoteLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

namespace {

// Navigates one statement by token index. It keeps a view of the statement, not a copy, so the
// text has to outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view sql) : sql_(sql), tokens_(tokenize(sql)) {}

  std::size_t size() const { return tokens_.size(); }
  const Token& at(std::size_t i) const {
    // Past the end a blank token is returned that matches neither is() nor isPunct(), which lets
    // callers look one or two tokens ahead without a bounds check.
    static const Token none;
    return i < tokens_.size() ? tokens_[i] : none;
  }

  // The token after the ')' that closes the '(' at `open`.
  std::size_t skipParens(std::size_t open) const {
    int depth = 0;
    // Parentheses inside strings, quoted names and comments are not Punct tokens and do not affect
    // the depth. If the list is never closed, the result is the token count.
    for (std::size_t i = open; i < tokens_.size(); ++i) {
      if (tokens_[i].isPunct('(')) ++depth;
      if (tokens_[i].isPunct(')') && --depth == 0) return i + 1;
    }
    return tokens_.size();
  }

  // The statement's text inside the parentheses opened at `open`.
  std::string inside(std::size_t open) const {
    std::size_t after = skipParens(open);
    // The slice runs from the end of the opening parenthesis to the start of its match: CHECK (a
    // IN (1, 2)) gives a IN (1, 2).
    std::size_t from = at(open).end;
    std::size_t to = after <= tokens_.size() && after > 0 && at(after - 1).isPunct(')')
                         ? at(after - 1).begin
                         : sql_.size();
    return std::string(trimView(sql_.substr(from, to - from)));
  }

  // The statement's text of tokens [from, to).
  std::string text(std::size_t from, std::size_t to) const {
    if (from >= to || from >= tokens_.size()) return "";
    std::size_t b = tokens_[from].begin, e = at(std::min(to, tokens_.size()) - 1).end;
    return std::string(sql_.substr(b, e - b));
  }

  // Splits the list inside the parentheses opened at `open` at its top-level commas:
  // [first, last) token ranges of the items.
  std::vector<std::pair<std::size_t, std::size_t>> items(std::size_t open) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // For (a, f(b, c)) the tokens are numbered 0 to 9 and close is 9. The comma at 2 splits, the
    // one at 6 is at depth 1 and does not, so the items are [1, 2) and [3, 9).
    std::size_t close = skipParens(open) - 1, start = open + 1;
    int depth = 0;
    for (std::size_t i = open + 1; i < close && i < tokens_.size(); ++i) {
      if (tokens_[i].isPunct('(')) ++depth;
      if (tokens_[i].isPunct(')')) --depth;
      if (depth == 0 && tokens_[i].isPunct(',')) {
        out.emplace_back(start, i);
        start = i + 1;
      }
    }
    if (start < close) out.emplace_back(start, std::min(close, tokens_.size()));
    return out;
  }

  // The names in the parentheses opened at `open`.
  std::vector<std::string> names(std::size_t open) const {
    std::vector<std::string> out;
    // Only the first token of each item is taken, with its quotes already removed.
    for (auto [b, e] : items(open))
      if (b < e) out.push_back(at(b).value);
    return out;
  }

  // Returns the token count when the word is absent, so callers test the result against size().
  std::size_t find(std::string_view word, std::size_t from = 0) const {
    for (std::size_t i = from; i < tokens_.size(); ++i)
      if (tokens_[i].is(word)) return i;
    return tokens_.size();
  }

  std::string_view sql() const { return sql_; }

 private:
  std::string_view sql_;
  std::vector<Token> tokens_;
};

bool startsTableConstraint(const Token& t) {
  return t.is("CONSTRAINT") || t.is("PRIMARY") || t.is("UNIQUE") || t.is("CHECK") ||
         t.is("FOREIGN");
}

// The clause after REFERENCES at `i`: fills the key's table and deferral; returns the token
// after it.
std::size_t readReferences(const Parser& p, std::size_t i, std::size_t end, ForeignKeyText& fk) {
  ++i;  // REFERENCES
  if (i < end) fk.refTable = p.at(i++).value;
  if (i < end && p.at(i).isPunct('(')) i = p.skipParens(i);
  while (i < end) {
    const Token& t = p.at(i);
    if (t.is("ON") && i + 2 < end + 1) {
      i += 2;  // ON DELETE|UPDATE
      // SET NULL, SET DEFAULT and NO ACTION are two words; CASCADE and RESTRICT are one.
      if (p.at(i).is("SET") || p.at(i).is("NO"))
        i += 2;
      else
        ++i;
    } else if (t.is("MATCH")) {
      i += 2;
    } else if (t.is("NOT") && p.at(i + 1).is("DEFERRABLE")) {
      fk.deferrable = false;
      i += 2;
    } else if (t.is("DEFERRABLE")) {
      fk.deferrable = true;
      ++i;
    } else if (t.is("INITIALLY")) {
      // Counts only after DEFERRABLE: with NOT DEFERRABLE INITIALLY DEFERRED the flag stays false.
      fk.initiallyDeferred = fk.deferrable && p.at(i + 1).is("DEFERRED");
      i += 2;
    } else {
      // Another word, such as the NOT of a following NOT NULL, belongs to the column and is left
      // for the caller.
      break;
    }
  }
  return i;
}

}  // namespace

TableText parseCreateTable(std::string_view sql) {
  Parser p(sql);
  TableText out;
  std::size_t open = 0;
  while (open < p.size() && !p.at(open).isPunct('(')) ++open;
  if (open >= p.size()) return out;  // CREATE TABLE ... AS SELECT
  // Table options are searched for only after the column list, so a column named strict does not
  // set the flag.
  std::size_t after = p.skipParens(open);
  for (std::size_t i = after; i + 1 < p.size(); ++i)
    if (p.at(i).is("WITHOUT") && p.at(i + 1).is("ROWID")) out.withoutRowid = true;
  for (std::size_t i = after; i < p.size(); ++i)
    if (p.at(i).is("STRICT")) out.strict = true;

  for (auto [first, end] : p.items(open)) {
    if (first >= end) continue;
    bool isColumn = !startsTableConstraint(p.at(first));
    std::size_t i = first;
    ColumnText* col = nullptr;
    if (isColumn) {
      out.columns.push_back({p.at(first).value, {}, false});
      // Valid for this item only: the next push_back may move the vector's elements.
      col = &out.columns.back();
      ++i;
    }
    std::string name;  // of the constraint that follows CONSTRAINT name
    while (i < end) {
      const Token& t = p.at(i);
      if (t.is("CONSTRAINT")) {
        name = p.at(i + 1).value;
        i += 2;
        continue;
      }
      if (t.is("CHECK") && p.at(i + 1).isPunct('(')) {
        out.checks.push_back({name, p.inside(i + 1)});
        i = p.skipParens(i + 1);
      } else if (col && t.is("AUTOINCREMENT")) {
        col->autoIncrement = true;
        ++i;
      } else if (col && t.is("AS") && p.at(i + 1).isPunct('(')) {
        // GENERATED ALWAYS, when written, has already been passed over word by word, so both
        // spellings arrive here.
        col->generated = p.inside(i + 1);
        i = p.skipParens(i + 1);
      } else if (t.is("FOREIGN") && p.at(i + 1).is("KEY") && p.at(i + 2).isPunct('(')) {
        ForeignKeyText fk;
        fk.name = name;
        fk.columns = p.names(i + 2);
        i = p.skipParens(i + 2);
        if (p.at(i).is("REFERENCES")) i = readReferences(p, i, end, fk);
        out.foreignKeys.push_back(std::move(fk));
      } else if (col && t.is("REFERENCES")) {
        ForeignKeyText fk;
        fk.name = name;
        fk.columns = {col->name};
        i = readReferences(p, i, end, fk);
        out.foreignKeys.push_back(std::move(fk));
      } else if (t.isPunct('(')) {
        // Jumps over groups such as VARCHAR(10) or DEFAULT (...) whole, so that words inside them
        // are not read as constraints.
        i = p.skipParens(i);
        continue;
      } else {
        ++i;
        continue;
      }
      // In CONSTRAINT c CHECK (a > 0) CHECK (a < 9) the second check must not inherit the name c.
      name.clear();
    }
  }
  return out;
}

IndexText parseCreateIndex(std::string_view sql) {
  Parser p(sql);
  IndexText out;
  std::size_t on = p.find("ON");
  // Starting at ON passes the index name; the next parenthesis opens the key list. Without either,
  // the result is empty.
  std::size_t open = on;
  while (open < p.size() && !p.at(open).isPunct('(')) ++open;
  if (open >= p.size()) return out;
  for (auto [first, end] : p.items(open)) {
    std::size_t last = end;
    if (last > first && (p.at(last - 1).is("ASC") || p.at(last - 1).is("DESC"))) --last;
    out.parts.push_back(p.text(first, last));
  }
  // The search begins behind the key list, and the predicate is then everything to the end of the
  // statement, less trailing semicolons and blanks.
  std::size_t where = p.find("WHERE", p.skipParens(open));
  if (where < p.size()) {
    std::string_view rest = trimView(sql.substr(p.at(where).end));
    while (!rest.empty() && rest.back() == ';') rest = trimView(rest.substr(0, rest.size() - 1));
    out.where = std::string(rest);
  }
  return out;
}

}  // namespace orv::pump::sqlite
