// Reading a call's parameters: the conversions between JSON kinds, and a served call's
// declaration holding every read to what it lists.
#include "rpc/params.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>

namespace {

namespace json = boost::json;
using orv::rpc::ParamError;
using orv::rpc::Params;
using orv::rpc::TextForm;
using orv::rpc::UndeclaredParam;

// Wraps raw JSON text as the only member, P, so a string case must bring its own quotes: "+7" with
// quotes gives {"P":"+7"}. Callers keep the result in a local because Params takes its address.
json::object one(const char* json) {
  return json::parse(std::string(R"({"P":)") + json + "}").as_object();
}

TEST(Params, IntegerConversions) {
  struct Case {
    const char* json;
    int64_t value;
  } accepted[] = {
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"true", 1},
      {"2.0", 2},
      {"-3e2", -300},
      {R"("+7")", 7},
      {R"("-0")", 0},
      {R"("-9223372036854775808")", INT64_MIN},
      {"null", 0},  // absent
  };
  // Whole numbers count however they are spelled: 2.0 reads as 2 and -3e2 as -300. Strings may
  // carry one sign, and both ends of the int64_t range are reachable.
  for (const Case& c : accepted) {
    json::object o = one(c.json);
    EXPECT_EQ(Params(&o).integer("P"), c.value) << c.json;
  }
  // No parameter object at all reads like an absent parameter.
  EXPECT_EQ(Params(nullptr).integer("P"), 0);
  // 9223372036854775808 is INT64_MAX + 1, and 1e19 is whole but also too large. A string must be
  // an optional sign and digits from end to end, so blanks, a bare sign and a hex prefix are
  // refused.
  for (const char* refused :
       {"9223372036854775808", "1.5", "1e19", R"("")", R"("+")", R"(" 7")", R"("7 ")", R"("0x10")",
        R"("9223372036854775808")", R"("+-1")", "[]", "{}"}) {
    json::object o = one(refused);
    EXPECT_THROW(Params(&o).integer("P"), ParamError) << refused;
  }
  // The loop above already proves that 1.5 throws; this block pins the wording, which quotes the
  // value.
  json::object o = one("1.5");
  try {
    Params(&o).integer("P");
  } catch (const ParamError& e) {
    EXPECT_STREQ(e.what(), "Can not convert 1.5 to Integer");
  }
}

TEST(Params, TextAndBooleanConversions) {
  struct TextCase {
    const char* json;
    // A std::string with an explicit length, since a C string would end at the embedded NUL and
    // lose the b.
    std::string text;
  } texts[] = {
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"},
      {"true", "True"},
      {"false", "False"},
      {"null", ""},
  };
  for (const TextCase& c : texts) {
    json::object o = one(c.json);
    EXPECT_EQ(Params(&o).text("P"), c.text) << c.json;
  }
  // Unlike integers and booleans, a fractional number has no text form here.
  for (const char* refused : {"1.5", "[]", "{}"}) {
    json::object o = one(refused);
    EXPECT_THROW(Params(&o).text("P"), ParamError) << refused;
  }

  struct BoolCase {
    const char* json;
    bool value;
  } booleans[] = {
      {"true", true},   {"0", false},          {"2", true},       {R"("TRUE")", true},
      {R"("1")", true}, {R"("False")", false}, {R"("0")", false}, {"null", false},
  };
  // Any nonzero integer is tried as 2, yet the string "2" is refused below: strings are held to
  // true, false, 1 and 0, with letter case ignored.
  for (const BoolCase& c : booleans) {
    json::object o = one(c.json);
    EXPECT_EQ(Params(&o).boolean("P"), c.value) << c.json;
  }
  for (const char* refused : {R"("yes")", R"("")", R"("2")", "1.0", "[]"}) {
    json::object o = one(refused);
    EXPECT_THROW(Params(&o).boolean("P"), ParamError) << refused;
  }
}

TEST(Params, ADeclaredCallReadsOnlyWhatItDeclaresAsDeclared) {
  using namespace orv::rpc::declare;
  orv::rpc::Signature signature{
      about("Tests."),
      {integer("ID", "a number"), text("Name", "a name"), guid("ServerID", "a server"),
       integerOrText("Value", "either"), boolean("Flag", "a flag")},
      {}};
  // Kinds are mixed on purpose: ID is a string read as 12, Name a number read as "5". Flag is
  // declared but missing, Extra present but undeclared.
  json::object o =
      json::parse(R"({"ID":"12","Name":5,"ServerID":"x","Value":"v","Extra":1})").as_object();
  Params p(&o, signature, "EM.Test");
  EXPECT_EQ(p.integer("ID"), 12);
  EXPECT_EQ(p.text("Name"), "5");
  // A parameter declared with guid must be read in the Guid form; the plain read of it is among
  // the refused cases below.
  EXPECT_EQ(p.text("ServerID", TextForm::Guid), "x");
  EXPECT_EQ(p.text("Value"), "v");
  EXPECT_THROW(p.integer("Value"), ParamError);  // declared, so converted (and refused)
  EXPECT_FALSE(p.boolean("Flag"));
  EXPECT_TRUE(p.has("ID"));
  EXPECT_FALSE(p.has("Flag"));

  struct Case {
    // Wrapped in a function so that each read runs inside the loop's try block, not while the
    // table is built.
    std::function<void()> read;
    const char* message;
  } cases[] = {
      {[&] { p.integer("Extra"); },
       R"(Internal error: EM.Test reads parameter "Extra" as integer, which its registration does not declare.)"},
      {[&] { p.boolean("ID"); },
       R"(Internal error: EM.Test reads parameter "ID" as boolean, which its registration declares otherwise.)"},
      {[&] { p.text("ServerID"); },
       R"(Internal error: EM.Test reads parameter "ServerID" as text, which its registration declares otherwise.)"},
      {[&] { p.text("Name", TextForm::SqlLiteral); },
       R"(Internal error: EM.Test reads parameter "Name" as text (SQL literal), which its registration declares otherwise.)"},
      {[&] { p.has("Extra"); },
       R"(Internal error: EM.Test looks for parameter "Extra", which its registration does not declare.)"},
  };
  // Extra holds 1, which would convert to an integer, so its refusal comes from the declaration
  // and not from the value.
  for (const Case& c : cases) {
    try {
      c.read();
      // Without this, a read that throws nothing would pass unnoticed.
      ADD_FAILURE() << "read allowed; expected: " << c.message;
    } catch (const UndeclaredParam& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
