/*
 * Rewrites a condition from one database's SQL into another's, or says why it cannot.
 * carryExpression splits the text into tokens, has Parser build a tree from them, fits the column
 * names to a given list and lets Writer print the tree for the destination. Only a small language
 * is understood: literals, columns, comparisons, IN, BETWEEN, IS NULL, LIKE and the logical
 * operators. Whatever falls outside it raises NotCarried from the step that meets it, and
 * carryExpression turns that into the reason it returns.
 */
#include "datapump/connections/schema_expression.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "common/ascii.h"
#include "datapump/connections/names.h"

namespace orv::pump {
namespace {

// Raised while reading or writing an expression that is not carried; its text is the why.
struct NotCarried : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Word is unquoted and may be a keyword or a name; Ident was quoted, so the parser never takes it
// for a keyword.
enum class Tok { End, Word, Ident, String, Number, Symbol };

struct Token {
  Tok kind = Tok::End;
  std::string text;  // a word as written, an identifier or string decoded, a symbol
};

// Bytes from 0x80 up count as letters, which keeps a UTF-8 name in one word. The cast is needed
// because char may be signed.
bool isWordStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool isWordChar(char c) {
  return isWordStart(c) || (c >= '0' && c <= '9') || c == '$';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Splits an expression into tokens as its own engine reads them.
std::vector<Token> tokenize(std::string_view s, SqlDialect dialect) {
  std::vector<Token> out;
  size_t i = 0;
  // A quoted run closed by `close`, a doubled `close` standing for itself.
  auto quoted = [&](char close) {
    std::string text;
    // Starts by stepping over the opening quote and ends just behind the closing one. 'it''s'
    // gives it's.
    for (++i;; ++i) {
      if (i >= s.size()) throw NotCarried("it has an unclosed quote");
      if (s[i] == close) {
        if (i + 1 < s.size() && s[i + 1] == close) {
          text += close;
          ++i;
          continue;
        }
        ++i;
        return text;
      }
      // Only string literals are refused here; in a quoted name a backslash is an ordinary
      // character.
      if (s[i] == '\\' && close == '\'' && dialect == SqlDialect::MariaDB)
        throw NotCarried("a text in it uses backslash escapes");
      text += s[i];
    }
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '\'') {
      out.push_back({Tok::String, quoted('\'')});
    } else if (c == '"') {
      // A name in each dialect: the pump's MariaDB sessions run with ANSI_QUOTES, so the
      // server prints its expressions that way too.
      out.push_back({Tok::Ident, quoted('"')});
    } else if (c == '`' && dialect != SqlDialect::PostgreSQL) {
      // In PostgreSQL a backquote does not open a name, so it falls through to the symbols and is
      // refused there.
      out.push_back({Tok::Ident, quoted('`')});
    } else if (c == '[' && dialect == SqlDialect::SQLite) {
      // A bracketed name has no way to escape its end: the first closing bracket finishes it.
      size_t end = s.find(']', i);
      if (end == std::string_view::npos) throw NotCarried("it has an unclosed quote");
      out.push_back({Tok::Ident, std::string(s.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else if (isDigit(c) || (c == '.' && i + 1 < s.size() && isDigit(s[i + 1]))) {
      // The number is kept as its source text, so no digit is lost to a conversion.
      size_t start = i;
      if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X'))
        throw NotCarried("it has a hexadecimal number");
      while (i < s.size() && isDigit(s[i])) ++i;
      if (i < s.size() && s[i] == '.')
        for (++i; i < s.size() && isDigit(s[i]);) ++i;
      // The e belongs to the number only when digits follow. "2.5e-3" is read whole; in "1e+" the
      // position stays on the e, which the check after this refuses.
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t e = i + 1;
        if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
        if (e < s.size() && isDigit(s[e])) {
          for (i = e; i < s.size() && isDigit(s[i]);) ++i;
        }
      }
      if (i < s.size() && isWordChar(s[i])) throw NotCarried("it has a number it cannot read");
      out.push_back({Tok::Number, std::string(s.substr(start, i - start))});
    } else if (isWordStart(c)) {
      size_t start = i;
      while (i < s.size() && isWordChar(s[i])) ++i;
      // Words keep their case here, since only the parser knows whether one is a keyword or a name
      // to be folded.
      std::string word(s.substr(start, i - start));
      // Prefixed texts: E'..', X'..', N'..', _utf8'..', U&'..'
      if (i < s.size() && (s[i] == '\'' || s[i] == '&'))
        throw NotCarried("it has a text written as " + word + "'...'");
      out.push_back({Tok::Word, word});
    } else {
      // The first match wins, so a longer symbol must stand before its own beginning: with "<"
      // ahead of "<=", the text "a <= 1" would fall apart into "<" and "=".
      static const char* const kSymbols[] = {"<>", "!=", "<=", ">=", "==", "::", "!~~", "~~", "=",
                                             "<",  ">",  "(",  ")",  ",",  "[",  "]",   "-",  "+"};
      std::string symbol;
      for (const char* sym : kSymbols) {
        std::string_view v(sym);
        if (s.substr(i, v.size()) == v) {
          symbol = sym;
          break;
        }
      }
      // Without this check the "~~" would be taken alone, as a LIKE that tells case apart.
      if (symbol == "~~" && s.substr(i, 3) == "~~*") throw NotCarried("it compares with ILIKE");
      if (symbol.empty()) throw NotCarried("it uses the operator " + std::string(1, c));
      i += symbol.size();
      out.push_back({Tok::Symbol, symbol});
    }
  }
  // The closing End token means the list is never empty, which peek and take rely on.
  out.push_back({Tok::End, {}});
  return out;
}

// The parsed expression.
struct Node {
  enum Kind {
    Column,
    Text,
    Number,
    True,
    False,
    Null,
    Not,
    And,
    Or,
    Compare,
    In,
    Between,
    IsNull,
    Like
  };
  Kind kind;
  std::string text;  // column name, literal text, comparison operator
  // Set for In, Between, IsNull and Like, whose NOT is part of the operator; a NOT in front of a
  // condition is a node of its own.
  bool negated = false;
  // Operands in written order: In has the tested value first and then the list, Between the value,
  // the lower and the upper bound, Like the value and the pattern.
  std::vector<std::unique_ptr<Node>> args;
};
using NodePtr = std::unique_ptr<Node>;

NodePtr leaf(Node::Kind k, std::string text = {}) {
  auto n = std::make_unique<Node>();
  n->kind = k;
  n->text = std::move(text);
  return n;
}

// Compares exactly, so the name must come in lower case and without its length, as casts prepares
// it.
bool isNumericType(std::string_view t) {
  for (std::string_view n : {"integer", "int", "int2", "int4", "int8", "bigint", "smallint",
                             "numeric", "decimal", "real", "double precision", "float4", "float8"})
    if (t == n) return true;
  return false;
}
bool isTextType(std::string_view t) {
  for (std::string_view n :
       {"text", "character varying", "varchar", "character", "bpchar", "char", "name"})
    if (t == n) return true;
  return false;
}

class Parser {
 public:
  // Reads by recursive descent, one method for each level of binding: orExpr, andExpr, notExpr,
  // predicate, operand, primary. "a OR b AND c" thus becomes Or(a, And(b, c)). The tokens are
  // owned, but valueColumn is only a view whose text must outlive the parser.
  Parser(std::vector<Token> tokens, SqlDialect from, std::string_view valueColumn)
      : t_(std::move(tokens)), from_(from), valueColumn_(valueColumn) {}

  NodePtr parse() {
    NodePtr e = orExpr();
    // Refuses leftovers instead of dropping them: in "a = 1 = 2" the first comparison is complete
    // and the second "=" is still waiting here.
    if (peek().kind != Tok::End) throw NotCarried("it has " + describe(peek()) + " where it ends");
    return e;
  }

 private:
  // Looking past the end gives the End token again, so callers need no bounds check.
  const Token& peek(size_t ahead = 0) const { return t_[std::min(pos_ + ahead, t_.size() - 1)]; }
  Token take() {
    Token t = peek();
    // End is never consumed, however often take is called.
    if (pos_ < t_.size() - 1) ++pos_;
    return t;
  }
  bool isWord(std::string_view w, size_t ahead = 0) const {
    return peek(ahead).kind == Tok::Word && common::ascii::iequals(peek(ahead).text, w);
  }
  bool isSymbol(std::string_view s, size_t ahead = 0) const {
    return peek(ahead).kind == Tok::Symbol && peek(ahead).text == s;
  }
  bool acceptWord(std::string_view w) {
    if (!isWord(w)) return false;
    take();
    return true;
  }
  bool acceptSymbol(std::string_view s) {
    if (!isSymbol(s)) return false;
    take();
    return true;
  }
  void expectSymbol(std::string_view s) {
    if (!acceptSymbol(s))
      throw NotCarried("it has " + describe(peek()) + " where " + std::string(s) + " belongs");
  }
  static std::string describe(const Token& t) {
    return t.kind == Tok::End ? std::string("its end") : "\"" + t.text + "\"";
  }

  // The loop groups from the left: "a OR b OR c" gives Or(Or(a, b), c).
  NodePtr orExpr() {
    NodePtr left = andExpr();
    while (acceptWord("OR")) left = pair(Node::Or, std::move(left), andExpr());
    return left;
  }
  NodePtr andExpr() {
    NodePtr left = notExpr();
    while (acceptWord("AND")) left = pair(Node::And, std::move(left), notExpr());
    return left;
  }
  NodePtr notExpr() {
    if (acceptWord("NOT")) {
      auto n = leaf(Node::Not);
      // NOT takes in a whole predicate, so "NOT a = 1" negates the comparison, not a. The
      // recursion reads "NOT NOT a" as well.
      n->args.push_back(notExpr());
      return n;
    }
    return predicate();
  }
  static NodePtr pair(Node::Kind k, NodePtr a, NodePtr b) {
    auto n = leaf(k);
    n->args.push_back(std::move(a));
    n->args.push_back(std::move(b));
    return n;
  }

  // Reads an operand and at most one test on it. With no test the operand itself is the condition,
  // as with a boolean column or a parenthesised expression.
  NodePtr predicate() {
    NodePtr left = operand();
    for (std::string_view op : {"=", "==", "<>", "!=", "<", ">", "<=", ">="}) {
      if (!isSymbol(op)) continue;
      take();
      // Two spellings of the same operator become one, so Writer has only "=" and "<>" to know for
      // equality.
      std::string sql = op == "==" ? "=" : op == "!=" ? "<>" : std::string(op);
      if (isWord("ANY") || isWord("SOME") || isWord("ALL")) return anyAll(std::move(left), sql);
      auto n = pair(Node::Compare, std::move(left), operand());
      n->text = sql;
      return n;
    }
    if (acceptWord("IS")) {
      auto n = leaf(Node::IsNull);
      n->negated = acceptWord("NOT");
      // This refuses IS TRUE and IS DISTINCT FROM, for instance.
      if (!acceptWord("NULL")) throw NotCarried("it uses IS with something other than NULL");
      n->args.push_back(std::move(left));
      return n;
    }
    bool negated = false;
    // Looks one word ahead before consuming NOT. Followed by anything else, it stays in place and
    // is reported as unexpected by whoever reads on.
    if (isWord("NOT") && (isWord("IN", 1) || isWord("BETWEEN", 1) || isWord("LIKE", 1))) {
      take();
      negated = true;
    }
    if (isSymbol("~~") || isSymbol("!~~")) {
      // PostgreSQL prints LIKE as ~~ and NOT LIKE as !~~.
      negated = take().text == "!~~";
      return like(std::move(left), negated);
    }
    if (acceptWord("LIKE")) return like(std::move(left), negated);
    if (acceptWord("IN")) {
      auto n = leaf(Node::In);
      n->negated = negated;
      n->args.push_back(std::move(left));
      expectSymbol("(");
      // At least one item is required, so an empty list is refused by primary. So is a subquery,
      // because SELECT is among its reserved words.
      do n->args.push_back(operand());
      while (acceptSymbol(","));
      expectSymbol(")");
      return n;
    }
    if (acceptWord("BETWEEN")) {
      auto n = leaf(Node::Between);
      n->negated = negated;
      n->args.push_back(std::move(left));
      // The bounds are read as operands, which stop at AND. "a BETWEEN 1 AND 5 AND b" therefore
      // becomes And(Between(a, 1, 5), b).
      n->args.push_back(operand());
      if (!acceptWord("AND")) throw NotCarried("it has a BETWEEN without AND");
      n->args.push_back(operand());
      return n;
    }
    return left;
  }

  NodePtr like(NodePtr left, bool negated) {
    auto n = leaf(Node::Like);
    n->negated = negated;
    n->args.push_back(std::move(left));
    n->args.push_back(operand());
    if (isWord("ESCAPE")) throw NotCarried("its LIKE names an escape character");
    return n;
  }

  // PostgreSQL writes `x IN (...)` as `x = ANY (ARRAY[...])` and `x NOT IN` as `<> ALL`.
  NodePtr anyAll(NodePtr left, const std::string& op) {
    bool all = isWord("ALL");
    take();
    // Only these two pairs mean IN and NOT IN. "<> ANY", for one, is true as soon as a single item
    // differs.
    if (!((op == "=" && !all) || (op == "<>" && all)))
      throw NotCarried("it compares with " + op + (all ? " ALL" : " ANY"));
    auto n = leaf(Node::In);
    n->negated = all;
    n->args.push_back(std::move(left));
    expectSymbol("(");
    // PostgreSQL may put the array in parentheses to cast it, as in ANY ((ARRAY['a',
    // 'b'])::text[]). The extra opening ones are counted here, and each must close again below,
    // with or without a cast behind it.
    int parens = 0;
    while (acceptSymbol("(")) ++parens;
    if (!acceptWord("ARRAY"))
      throw NotCarried("it compares with ANY over something else than a list");
    expectSymbol("[");
    do n->args.push_back(operand());
    while (acceptSymbol(","));
    expectSymbol("]");
    skipCasts(false);
    for (; parens > 0; --parens) {
      expectSymbol(")");
      skipCasts(false);
    }
    expectSymbol(")");
    return n;
  }

  // Reads `::type` casts after an operand. A cast of a literal leaves the literal (a number
  // written as text becomes the number); a cast of anything else is carried only when it
  // changes nothing the comparisons see (between text types, between number types).
  NodePtr casts(NodePtr n) {
    while (isSymbol("::")) {
      std::string type = skipCasts(true);
      bool literal = n->kind == Node::Text || n->kind == Node::Number || n->kind == Node::Null;
      // Cuts off a length or precision: "character varying(20)" is judged as "character varying".
      std::string base = type.substr(0, type.find('('));
      while (!base.empty() && base.back() == ' ') base.pop_back();
      if (literal) {
        // PostgreSQL prints a negative number as '-5'::integer, which becomes the number -5 here.
        // A text such as '1e5' does not pass looksNumeric and stays a text.
        if (n->kind == Node::Text && isNumericType(base) && looksNumeric(n->text))
          n->kind = Node::Number;
        continue;
      }
      if (!(isTextType(base) || isNumericType(base) || type.find("[]") != std::string::npos))
        throw NotCarried("it converts a value to " + type);
    }
    return n;
  }
  // Consumes one `::type` (when `one`) or all of them; returns the last type's name.
  std::string skipCasts(bool one) {
    std::string type;
    while (acceptSymbol("::")) {
      type.clear();
      while (peek().kind == Tok::Word || peek().kind == Tok::Ident) {
        if (!type.empty()) type += ' ';
        type += common::ascii::lower(take().text);
      }
      if (acceptSymbol("(")) {
        // The loop after this also stops at End: take no longer advances there, so an unclosed
        // parenthesis would otherwise keep it running for good.
        type += '(';
        while (!isSymbol(")") && peek().kind != Tok::End) type += take().text;
        expectSymbol(")");
        type += ')';
      }
      while (acceptSymbol("[")) {
        expectSymbol("]");
        type += "[]";
      }
      if (one) break;
    }
    return type;
  }
  static bool looksNumeric(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    if (s.empty()) return false;
    bool digit = false;
    for (char c : s) {
      if (isDigit(c))
        digit = true;
      else if (c != '.')
        return false;
    }
    return digit;
  }

  NodePtr operand() {
    if (isSymbol("-") || isSymbol("+")) {
      std::string sign = take().text;
      NodePtr n = operand();
      // A sign is accepted only on a number; "-price" would be arithmetic.
      if (n->kind != Node::Number) throw NotCarried("it computes with " + sign);
      // Flips a sign that is already there: "-(-5)" gives 5, not "--5", which SQL reads as the
      // start of a comment.
      if (sign == "-") n->text = n->text[0] == '-' ? n->text.substr(1) : "-" + n->text;
      return n;
    }
    NodePtr n = primary();
    n = casts(std::move(n));
    // A sign behind a complete operand is arithmetic. Operators such as * and / never get this
    // far, as tokenize refuses them.
    for (std::string_view op : {"+", "-"})
      if (isSymbol(op)) throw NotCarried("it computes with " + std::string(op));
    return n;
  }

  NodePtr primary() {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::String:
        return leaf(Node::Text, take().text);
      case Tok::Number:
        return leaf(Node::Number, take().text);
      case Tok::Ident:
        return column(take().text);
      case Tok::Symbol:
        if (acceptSymbol("(")) {
          // Any expression may stand in parentheses. They leave no trace in the tree, because its
          // shape already holds the grouping and Writer sets its own.
          NodePtr e = orExpr();
          expectSymbol(")");
          return e;
        }
        throw NotCarried("it has " + describe(t) + " where a value belongs");
      case Tok::End:
        throw NotCarried("it ends where a value belongs");
      case Tok::Word:
        break;
    }
    // The word is taken first so that the next token shows whether it is a call. CAST(...) is thus
    // reported as a function, before the list of reserved words is reached.
    std::string word = take().text;
    if (isSymbol("("))
      throw NotCarried("it calls the function " + common::ascii::lower(word) + "()");
    if (common::ascii::iequals(word, "TRUE")) return leaf(Node::True);
    if (common::ascii::iequals(word, "FALSE")) return leaf(Node::False);
    if (common::ascii::iequals(word, "NULL")) return leaf(Node::Null);
    // Read as plain names, these would turn into columns: CURRENT_DATE would be written as a
    // quoted identifier. A column that really has such a name arrives quoted, as an Ident, and
    // does not pass through here.
    for (std::string_view reserved : {"AND",          "OR",
                                      "NOT",          "IN",
                                      "IS",           "LIKE",
                                      "BETWEEN",      "CASE",
                                      "CAST",         "EXISTS",
                                      "SELECT",       "COLLATE",
                                      "GLOB",         "REGEXP",
                                      "RLIKE",        "MATCH",
                                      "ILIKE",        "SIMILAR",
                                      "ARRAY",        "DIV",
                                      "MOD",          "XOR",
                                      "ISNULL",       "NOTNULL",
                                      "INTERVAL",     "CURRENT_DATE",
                                      "CURRENT_TIME", "CURRENT_TIMESTAMP",
                                      "LOCALTIME",    "LOCALTIMESTAMP",
                                      "DATE",         "TIMESTAMP",
                                      "TIME"})
      if (common::ascii::iequals(word, reserved))
        throw NotCarried("it uses " + common::ascii::upper(word));
    // In the check of a PostgreSQL domain, VALUE stands for the value being tested. The given
    // column name replaces it as it is, without folding to lower case.
    if (!valueColumn_.empty() && from_ == SqlDialect::PostgreSQL &&
        common::ascii::iequals(word, "VALUE"))
      return leaf(Node::Column, std::string(valueColumn_));
    // An unquoted name: PostgreSQL folds it to lower case; the others keep it.
    return column(from_ == SqlDialect::PostgreSQL ? common::ascii::lower(word) : word);
  }
  NodePtr column(std::string name) { return leaf(Node::Column, std::move(name)); }

  std::vector<Token> t_;
  size_t pos_ = 0;
  SqlDialect from_;
  std::string_view valueColumn_;
};

// Writes the parsed expression in the destination's SQL.
class Writer {
 public:
  Writer(SqlDialect from, SqlDialect to) : from_(from), to_(to) {}

  // Every compound condition gets its own parentheses, so the result does not depend on how the
  // destination ranks its operators. "a OR b AND c" is written as (a OR (b AND c)), with the names
  // quoted.
  std::string write(const Node& n) {
    switch (n.kind) {
      case Node::Column:
        return ident(n.text);
      case Node::Text:
        return text(n.text);
      case Node::Number:
        return n.text;
      case Node::True:
        return "TRUE";
      case Node::False:
        return "FALSE";
      case Node::Null:
        return "NULL";
      case Node::Not:
        return "(NOT " + write(*n.args[0]) + ")";
      case Node::And:
        return "(" + write(*n.args[0]) + " AND " + write(*n.args[1]) + ")";
      case Node::Or:
        return "(" + write(*n.args[0]) + " OR " + write(*n.args[1]) + ")";
      case Node::Compare:
        // Equality with a text literal is let through; the ordering comparisons are checked first.
        if (n.text != "=" && n.text != "<>") noTextOrder(n);
        return "(" + write(*n.args[0]) + " " + n.text + " " + write(*n.args[1]) + ")";
      case Node::IsNull:
        return "(" + write(*n.args[0]) + (n.negated ? " IS NOT NULL)" : " IS NULL)");
      case Node::In: {
        std::string out = "(" + write(*n.args[0]) + (n.negated ? " NOT IN (" : " IN (");
        // The list starts at 1, as args[0] is the value being tested.
        for (size_t i = 1; i < n.args.size(); ++i) out += (i > 1 ? ", " : "") + write(*n.args[i]);
        return out + "))";
      }
      case Node::Between:
        noTextOrder(n);
        return "(" + write(*n.args[0]) + (n.negated ? " NOT BETWEEN " : " BETWEEN ") +
               write(*n.args[1]) + " AND " + write(*n.args[2]) + ")";
      case Node::Like:
        return like(n);
    }
    return {};
  }

 private:
  // Looks at the direct operands for text literals, since a column's type is not known here. A
  // date counts as well: '2020-01-01'::date is still a Text node after its cast, so comparing with
  // it by < or BETWEEN is refused.
  void noTextOrder(const Node& n) {
    for (const auto& a : n.args)
      if (a->kind == Node::Text)
        throw NotCarried("it compares texts by order, which the databases collate differently");
  }

  std::string ident(const std::string& name) {
    if (to_ == SqlDialect::MariaDB) {
      std::string out = "`";
      // A backquote within the name is doubled, or it would end the name early.
      for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
      return out + "`";
    }
    return quoteIdent(name);
  }
  std::string text(const std::string& value) {
    // MariaDB reads a backslash as an escape; so does PostgreSQL in an E'' literal, which
    // reads the same whatever its standard_conforming_strings says.
    const bool backslash = value.find('\\') != std::string::npos;
    std::string out = backslash && to_ == SqlDialect::PostgreSQL ? "E'" : "'";
    // The value it's a\b becomes E'it''s a\\b' for PostgreSQL, 'it''s a\\b' for MariaDB and 'it''s
    // a\b' for SQLite.
    for (char c : value) {
      if (c == '\'')
        out += "''";
      else if (c == '\\' && to_ != SqlDialect::SQLite)
        out += "\\\\";
      else
        out += c;
    }
    return out + "'";
  }

  // A LIKE pattern means the same everywhere only as its parts: any run (%), any one
  // character (_) and literal characters. PostgreSQL's LIKE and SQLite's GLOB tell case
  // apart, SQLite's LIKE does not (for ASCII letters); MariaDB's follows the column's
  // collation, which this cannot know, so its LIKE stays behind.
  std::string like(const Node& n) {
    const Node& pattern = *n.args[1];
    if (pattern.kind != Node::Text) throw NotCarried("its LIKE pattern is not a text");
    if (from_ == SqlDialect::MariaDB)
      throw NotCarried("MariaDB's LIKE follows the column's collation");
    // Wildcards become the bytes 1 and 2 in parts, which leaves % and _ there free to stand for
    // themselves.
    enum Part : char { AnyRun = 1, AnyOne = 2 };
    std::string parts;  // literal bytes, or AnyRun / AnyOne
    const std::string& p = pattern.text;
    for (size_t i = 0; i < p.size(); ++i) {
      char c = p[i];
      // PostgreSQL's LIKE escapes with a backslash by default, so 50\% ends in a literal percent
      // sign. SQLite's LIKE has no default escape, and a backslash from there is an ordinary
      // character.
      if (c == '\\' && from_ == SqlDialect::PostgreSQL) {
        if (++i >= p.size()) throw NotCarried("its LIKE pattern ends in an escape");
        parts += p[i];
      } else if (c == '%') {
        parts += static_cast<char>(AnyRun);
      } else if (c == '_') {
        parts += static_cast<char>(AnyOne);
      } else {
        // Such a byte would be taken for a wildcard marker when the pattern is written out.
        if (c == AnyRun || c == AnyOne)
          throw NotCarried("its LIKE pattern holds control characters");
        parts += c;
      }
    }
    // A pattern from SQLite has to match without regard to case at the destination too. Letters
    // outside ASCII are refused because the other databases may fold them where SQLite does not.
    bool ignoreCase = from_ == SqlDialect::SQLite;
    if (ignoreCase)
      for (char c : parts)
        if (static_cast<unsigned char>(c) >= 0x80)
          throw NotCarried("SQLite's LIKE ignores the case of ASCII letters only");
    std::string subject = write(*n.args[0]);
    std::string out;
    if (to_ == SqlDialect::SQLite && !ignoreCase) {
      // Case matters: GLOB, whose wildcards are * and ?, with [*] for a literal one.
      for (char c : parts) {
        if (c == AnyRun)
          out += '*';
        else if (c == AnyOne)
          out += '?';
        else if (c == '*' || c == '?' || c == '[')
          out += std::string("[") + c + "]";
        else
          out += c;
      }
      // The PostgreSQL pattern a\%b*% comes out as a%b[*]*: the escaped percent sign is plain in
      // GLOB, the star needs brackets, and the last wildcard becomes a star.
      return "(" + subject + (n.negated ? " NOT GLOB " : " GLOB ") + text(out) + ")";
    }
    // Literal wildcards and backslashes get an escaping backslash, which text then doubles for the
    // SQL literal: 50\% is written as 50\\%, and the server's string parser turns it back into
    // 50\% for LIKE.
    for (char c : parts) {
      if (c == AnyRun)
        out += '%';
      else if (c == AnyOne)
        out += '_';
      else if (to_ != SqlDialect::SQLite && (c == '%' || c == '_' || c == '\\'))
        out += std::string("\\") + c;
      else if (to_ == SqlDialect::SQLite && (c == '%' || c == '_'))
        throw NotCarried("its LIKE pattern has a literal % or _");
      else
        out += c;
    }
    std::string op = n.negated ? " NOT LIKE " : " LIKE ";
    if (ignoreCase && to_ == SqlDialect::PostgreSQL) op = n.negated ? " NOT ILIKE " : " ILIKE ";
    if (ignoreCase && to_ == SqlDialect::MariaDB) {
      // Both sides are put in lower case, so the match ignores case even under a collation that
      // tells it apart.
      subject = "LOWER(" + subject + ")";
      out = common::ascii::lower(out);
    }
    return "(" + subject + op + text(out) + ")";
  }

  SqlDialect from_, to_;
};

// Gives column names the spelling used in the list. An exact match wins; otherwise a single match
// that ignores case is taken, so ID becomes id. If both Id and id are listed, ID is ambiguous and
// stays as it is, as does a name with no match. An empty list changes nothing.
void mapColumns(Node& n, const std::vector<std::string>& columns) {
  if (n.kind == Node::Column && !columns.empty()) {
    std::string found;
    int matches = 0;
    for (const auto& c : columns) {
      if (c == n.text) return;
      if (common::ascii::iequals(c, n.text)) found = c, ++matches;
    }
    if (matches == 1) n.text = found;
  }
  for (auto& a : n.args) mapColumns(*a, columns);
}

}  // namespace

CarriedExpression carryExpression(std::string_view expression, SqlDialect from, SqlDialect to,
                                  std::string_view valueColumn,
                                  const std::vector<std::string>& columns) {
  // Within one dialect the text is passed on unread, so even constructs the parser does not know
  // survive. A value column forces the full route, since VALUE has to be replaced.
  if (from == to && valueColumn.empty()) return {std::string(expression), {}};
  try {
    NodePtr tree = Parser(tokenize(expression, from), from, valueColumn).parse();
    // Must come before writing, as Writer quotes each name exactly as the tree holds it.
    mapColumns(*tree, columns);
    return {Writer(from, to).write(*tree), {}};
  } catch (const NotCarried& e) {
    // The expression is left empty and only the reason is filled in. Other exceptions pass through
    // to the caller.
    return {{}, e.what()};
  }
}

}  // namespace orv::pump
