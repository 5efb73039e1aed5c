/*
 * Tests pin the writer, readers and scanner declared in json.h to exact bytes and exact error
 * texts. Quoted and Float wrap the append-style writers so each case compares a single string.
 * MustParse feeds ParseJSON results to the FindKey and JsonReader cases. ReadRecord drives one
 * reader over every field kind of Record in a fixed order, so the error cases show which field
 * fails first. The scanner cases compare every document the scanner accepts against ParseJSON's
 * value and Marshal text, which makes ParseJSON the reference for what the scanner may take.
 */
#include "internal/platform/json.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nimbo::platform {
namespace {

// Starts from an empty string, so the result is exactly the one literal AppendQuoted appends,
// quotes included.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(JsonQuoteTest, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Each want is the full quoted literal. Raw strings hold backslash escapes as the writer's
  // literal text, while ordinary strings carry bytes that must pass through unescaped, such as DEL
  // and well-formed multibyte UTF-8.
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x0b", R"("\u0001\u001f\u000b")"},
      {"del\x7f", "\"del\x7f\""},
      {"/slash/", R"("/slash/")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"h\u00e9llo \u4e16\u754c \U0001F600", "\"h\u00e9llo \u4e16\u754c \U0001F600\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      // Ill-formed UTF-8: each byte that does not start a well-formed
      // sequence becomes one \ufffd, as Go's decoder counts them.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\x80", R"("\ufffd")"},
      {"end\xc3", R"("end\ufffd")"},                        // truncated 2-byte
      {"\xe4\xb8", R"("\ufffd\ufffd")"},                    // truncated 3-byte
      {"\xe4\xb8"
       "A",
       R"("\ufffd\ufffdA")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},          // truncated 4-byte
      {"\xc0\x80", R"("\ufffd\ufffd")"},                    // overlong NUL
      {"\xc1\xbf", R"("\ufffd\ufffd")"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},          // overlong 3-byte
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong 4-byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},          // UTF-8 encoded surrogate
      {"\xed\xbf\xbf", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80", R"("\ufffd\ufffd")"},
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},                 // U+D7FF is fine
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},         // U+10FFFF is fine
      {"\xe2\x80", R"("\ufffd\ufffd")"},                    // cut U+2028
  };
  // The input is streamed into the failure message so a mismatch shows which case failed;
  // ill-formed bytes print raw.
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.want) << "input: " << c.in;
  }
}

// Puts one escaped byte at index 500 of a 1000-byte run and a three-byte UTF-8 character at the
// end. The plain stretches on both sides of the escape and the trailing character must be copied
// intact: 500 x's, the six-character escape, the other 499 x's, then the character.
TEST(JsonQuoteTest, LongRunsAroundEscapes) {
  std::string in(1000, 'x');
  in[500] = '<';
  in += "\xe4\xb8\x96";
  std::string want =
      "\"" + std::string(500, 'x') + "\\u003c" + std::string(499, 'x') + "\xe4\xb8\x96\"";
  EXPECT_EQ(Quoted(in), want);
}

// Like Quoted, isolates the text of one AppendFloat call.
std::string Float(double d) {
  std::string out;
  AppendFloat(out, d);
  return out;
}

// Cases sit on either side of each form switch. 1e20 is written whole with 21 digits while 1e21
// turns to 1e+21, and 1e-6 stays 0.000001 while 9.99e-7 already takes the exponent form. 2^60
// shows that whole floats print the shortest digits that read back, padded with zeros, rather than
// the exact integer.
TEST(JsonFloatTest, ShortestFormWithGoExponentRules) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {3.0, "3"},
      {0.0, "0"},
      {-0.0, "-0"},
      {123456789.0, "123456789"},
      {12345678.9, "12345678.9"},
      {1e20, "100000000000000000000"},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60: shortest digits, not exact
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-3e-9, "-3e-9"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {0.0000165, "0.0000165"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Float(c.in), c.want) << c.want;
  }
  // Go refuses these; the writer must not fail, so they become null.
  EXPECT_EQ(Float(std::nan("")), "null");
  EXPECT_EQ(Float(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(Float(-std::numeric_limits<double>::infinity()), "null");
}

// Puts mixed integer kinds and floats in one free object. The keys come out sorted, the integers
// print their full 64-bit range unchanged, and the floats follow the AppendFloat rules: 2.0 as 2,
// 1e-7 in exponent form.
TEST(JsonMarshalTest, NumbersKeepTheirKind) {
  Json v = {{"i", -42},
            {"u", std::numeric_limits<uint64_t>::max()},
            {"min", std::numeric_limits<int64_t>::min()},
            {"f", 2.0},
            {"cost", 1e-7}};
  EXPECT_EQ(Marshal(v), R"({"cost":1e-7,"f":2,"i":-42,"min":-9223372036854775808,)"
                        R"("u":18446744073709551615})");
}

// One ordered record checks several forms of the same value: the two-space indent with empty
// containers kept as [] and {}, the compact form with no spaces, a tab indent on a nested array,
// and top-level scalars and empties.
TEST(JsonMarshalTest, IndentsNestedValuesAndKeepsEmptiesOnOneLine) {
  OrderedJson v = OrderedJson::object();
  v["list"] = OrderedJson::array();
  v["obj"] = OrderedJson::object();
  // The nested array mixes a number, an object holding an empty array and a nested object, and a
  // string, so every level's indent and comma placement appears in the expected text.
  v["nested"] = {1, {{"inner", OrderedJson::array()}, {"deep", {{"x", nullptr}}}}, "s"};
  v["flag"] = true;
  EXPECT_EQ(MarshalIndent(v),
            "{\n"
            "  \"list\": [],\n"
            "  \"obj\": {},\n"
            "  \"nested\": [\n"
            "    1,\n"
            "    {\n"
            "      \"inner\": [],\n"
            "      \"deep\": {\n"
            "        \"x\": null\n"
            "      }\n"
            "    },\n"
            "    \"s\"\n"
            "  ],\n"
            "  \"flag\": true\n"
            "}");
  EXPECT_EQ(Marshal(v),
            R"({"list":[],"obj":{},"nested":[1,{"inner":[],"deep":{"x":null}},"s"],"flag":true})");
  // Indenting the array on its own starts at depth zero, so its elements sit one tab in, not the
  // four spaces they had inside the record.
  EXPECT_EQ(MarshalIndent(v["nested"], "\t"),
            "[\n\t1,\n\t{\n\t\t\"inner\": [],\n\t\t\"deep\": {\n\t\t\t\"x\": "
            "null\n\t\t}\n\t},\n\t\"s\"\n]");
  EXPECT_EQ(MarshalIndent(OrderedJson::array()), "[]");
  EXPECT_EQ(MarshalIndent(Json::object()), "{}");
  EXPECT_EQ(MarshalIndent(Json()), "null");
  // Escaping applies in the indented form too, not only in Marshal.
  EXPECT_EQ(MarshalIndent(Json("<")), R"("\u003c")");
}

// The same keys, inserted in the same shuffled order, come out in insertion order from OrderedJson
// and sorted from Json.
TEST(JsonMarshalTest, OrderedKeepsInsertionOrderPlainSortsBytewise) {
  OrderedJson o;
  o["zeta"] = 1;
  o["alpha"] = 2;
  o["Mid"] = 3;
  EXPECT_EQ(Marshal(o), R"({"zeta":1,"alpha":2,"Mid":3})");

  Json j;
  j["zeta"] = 1;
  j["\xc3\xa9t\xc3\xa9"] = 2;  // bytes >= 0x80 sort after ASCII, compared unsigned
  j["~"] = 3;
  j["Mid"] = 4;
  j["alpha"] = 5;
  j["<tag>"] = 6;
  // Sorted bytewise: '<' (0x3c) comes before uppercase 'M', then the lowercase keys, then '~'
  // (0x7e), and the key starting with a byte at or above 0x80 comes last. The '<' inside its key
  // is still escaped on output.
  EXPECT_EQ(Marshal(j),
            "{\"\\u003ctag\\u003e\":6,\"Mid\":4,\"alpha\":5,\"zeta\":1,\"~\":3,"
            "\"\xc3\xa9t\xc3\xa9\":2}");
}

// Ill-formed bytes in both a key and a value are replaced in the output instead of raising
// nlohmann's UTF-8 error.
TEST(JsonMarshalTest, InvalidUtf8NeverThrows) {
  Json j = {{"bad\xff", "x\xc3"}};
  EXPECT_EQ(Marshal(j), R"({"bad\ufffd":"x\ufffd"})");
}

// A binary value is written as a base64 string of its bytes. The four bytes fill one three-byte
// group and leave one over, hence the two '=' of padding.
TEST(JsonMarshalTest, BinaryAsBase64) {
  Json j = Json::binary({'h', 'i', '!', 0xff});
  EXPECT_EQ(Marshal(j), R"("aGkh/w==")");
}

// Writing and then parsing must give back an equal value and the same indented text. The value
// covers escapes, controls, line separators, DEL, the numbers at both exponent thresholds and the
// smallest subnormal.
TEST(JsonMarshalTest, RoundTripsThroughParse) {
  OrderedJson v;
  v["text"] = "a<b>&c \"q\" \\ \n\t\x01 \u2028 \U0001F600 \x7f";
  v["nums"] = {0.1, 1e-7, 1e21, 42, 5e-324};
  auto back = ParseOrderedJSON(MarshalIndent(v));
  ASSERT_TRUE(back) << back.error().What();
  // The parsed tree is compared first, then the text written from it, so both a value change and a
  // formatting change are caught.
  EXPECT_EQ(*back, v);
  EXPECT_EQ(MarshalIndent(*back), MarshalIndent(v));
}

// Each text fails for a different reason: empty, bad literal, cut object, missing value, trailing
// comma, trailing text, unterminated string, raw newline in a string. Every error must carry a
// message, and none may be nlohmann's exception text with its bracketed prefix.
TEST(JsonParseTest, ReportsErrorsWithoutThrowing) {
  const char* bad[] = {"", "x", "{", "{\"a\":}", "[1,]", "{} x", "\"unterminated", "\"a\nb\""};
  for (const char* text : bad) {
    auto r = ParseJSON(text);
    ASSERT_FALSE(r) << text;
    EXPECT_FALSE(r.error().What().empty());
    EXPECT_FALSE(r.error().What().starts_with("[json.exception")) << r.error().What();
  }
  EXPECT_FALSE(ParseOrderedJSON("nope"));
}

// Non-negative integers stay unsigned, negative ones signed, and a number beyond uint64 becomes a
// double. Marshal then writes that double in shortest form, so 2^64 comes back as
// 18446744073709552000 and 2.50 as 2.5.
TEST(JsonParseTest, KeepsNumbersAsTheyCome) {
  auto r = ParseJSON(
      R"([1, -1, 18446744073709551615, 18446744073709551616, 2.50, -9223372036854775808])");
  ASSERT_TRUE(r);
  const Json& a = *r;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_integer());
  EXPECT_EQ(a[2].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_EQ(a[5].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Marshal(a),
            "[1,-1,18446744073709551615,18446744073709552000,2.5,-9223372036854775808]");
}

// Inside strings, each ill-formed byte and each unpaired surrogate escape becomes U+FFFD while
// parsing still succeeds. A high surrogate followed by a non-surrogate escape loses only itself,
// and a correct pair joins into one character.
TEST(JsonParseTest, ReadsBrokenTextInStringsAsReplacementCharacter) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xe4\xb8\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    auto r = ParseJSON(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().What();
    EXPECT_EQ(r->get<std::string>(), c.want) << c.in;
  }
  // Outside strings a bad byte is still a syntax error.
  EXPECT_FALSE(ParseJSON("[1,\xff]"));
}

// The repeat list names only keys the outermost object repeats, once each, ordered by second
// appearance. Comparing with the plain ParseJSON value checks that the last value wins and that
// tracking repeats changes nothing else.
TEST(JsonParseTest, NamesTheKeysTheOutermostObjectRepeats) {
  struct Case {
    std::string name, in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"none", R"({"a":1,"b":{"a":2}})", {}},
      {"twice, the last kept", R"({"a":1,"b":2,"a":3})", {"a"}},
      {"three times, named once", R"({"a":1,"a":2,"a":3})", {"a"}},
      {"in the order of the repeats", R"({"b":1,"a":1,"a":2,"b":2})", {"a", "b"}},
      {"as unescaped", R"({"id":1,"id":2})", {"id"}},
      {"letter case counts", R"({"id":1,"ID":2})", {}},
      {"inside nested values only", R"({"x":{"a":1,"a":2},"y":[{"b":1,"b":2}]})", {}},
      {"broken text elsewhere read again", "{\"a\":1,\"t\":\"x\xff\",\"a\":2}", {"a"}},
      {"not an object", R"([{"a":1,"a":2}])", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Seeded with a stale entry, so each case also shows the list is cleared before being filled.
    std::vector<std::string> repeated = {"left over"};
    auto r = ParseJSON(tc.in, repeated);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(repeated, tc.want);
    EXPECT_EQ(*r, *ParseJSON(tc.in));
  }
  std::vector<std::string> repeated;
  // A failed parse leaves the list empty and reports exactly what plain ParseJSON reports, even
  // though a repeat was already seen before the failure.
  auto bad = ParseJSON(R"({"a":1,"a":2,)", repeated);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), ParseJSON(R"({"a":1,"a":2,)").error().What());
  EXPECT_TRUE(repeated.empty());
}

// kMaxJsonDepth nested arrays parse, and one level more fails with the fixed message. Brackets
// inside a string are only text, so 20000 of them do not count toward the depth.
TEST(JsonParseTest, RefusesExcessiveNesting) {
  std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJSON(ok));
  std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  auto r = ParseJSON(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "exceeded max depth");
  // Brackets inside strings do not count.
  std::string text = "\"" + std::string(20000, '[') + "\"";
  EXPECT_TRUE(ParseJSON(text));
}

// A body cut off in transit is any prefix of a whole document; one that is
// wrong before its end is not cut, however it ends.
TEST(JsonCutShortTest, EveryPrefixOfADocumentAndNothingWrong) {
  // The documents cover every place a cut can land: inside keys, signed numbers with exponents,
  // literals, escapes including a surrogate pair, multibyte UTF-8, and whitespace between tokens.
  const std::string docs[] = {
      R"({"a":[1,-2.5e+10,true,false,null],"b":{"c":"d"}, "e" : [ ] })",
      R"(["caf\u00e9","\ud83d\ude00","\"\\\/\b\f\n\r\t"])",
      "[\"caf\xc3\xa9 \xf0\x9f\x98\x80\"]",
      R"([0,-0.0,1E5,12e-3])",
  };
  for (const std::string& doc : docs) {
    ASSERT_TRUE(ParseJSON(doc)) << doc;
    EXPECT_FALSE(JsonCutShort(doc)) << doc;
    // Every strict prefix, including the empty one, must count as cut short; the whole document
    // must not.
    for (size_t n = 0; n < doc.size(); ++n) {
      EXPECT_TRUE(JsonCutShort(doc.substr(0, n))) << doc.substr(0, n);
    }
  }
  // Texts that go wrong before their end, plus complete ones: '123' and '{}' parse whole, so they
  // are not cut short either.
  const char* wrong[] = {
      "x",    "{\"a\":}", "[1,]", "{} x", "{}}",        "\"a\nb", "{\"a\":tx", "[1,\xff",
      "[1 2", "[\"\\q",   "[01",  "[-x",  "{\"a\":1,}", "123",    "{}",
  };
  for (const char* text : wrong) EXPECT_FALSE(JsonCutShort(text)) << text;
}

// Records a failed parse as a test failure but returns null so the test can go on; JsonReader then
// reads null as an empty object.
Json MustParse(std::string_view text) {
  auto r = ParseJSON(text);
  EXPECT_TRUE(r) << r.error().What();
  return r ? *r : Json();
}

// With keys differing only in case both present, each exact spelling wins. A spelling that matches
// neither exactly falls to the case-insensitive pass. A mere prefix of a key, or a non-object,
// yields nullptr.
TEST(JsonFindKeyTest, ExactFirstThenCaseInsensitive) {
  Json obj = MustParse(R"({"Title":"upper","title":"lower","Other":1})");
  EXPECT_EQ(*FindKey(obj, "title"), "lower");
  EXPECT_EQ(*FindKey(obj, "Title"), "upper");
  EXPECT_EQ(*FindKey(obj, "other"), 1);
  EXPECT_EQ(*FindKey(obj, "OTHER"), 1);
  EXPECT_EQ(FindKey(obj, "missing"), nullptr);
  EXPECT_EQ(FindKey(obj, "titl"), nullptr);
  EXPECT_EQ(FindKey(MustParse("[1]"), "a"), nullptr);
}

// The scalar fields and files start with marker values, so a test can tell a field left alone from
// one overwritten, even with an empty value.
struct Record {
  std::string title = "keep";
  bool flag = false;
  int64_t tokens = 7;
  int small = 1;
  double cost = 0.5;
  std::vector<std::string> files{"old"};
  std::optional<std::vector<std::string>> maybe;
  std::map<std::string, std::string> env;
  Json raw;
};

// Reads every field kind in declaration order. Since the reader stops at its first error, this
// order decides which of several bad fields is reported.
Status ReadRecord(const Json& j, Record& r) {
  JsonReader rd(j, "Session");
  rd.Str("title", r.title);
  rd.Bool("flag", r.flag);
  rd.Int("tokens", r.tokens);
  rd.Int("small", r.small);
  rd.Double("cost", r.cost);
  rd.StrList("files", r.files);
  rd.StrList("maybe", r.maybe);
  rd.StrMap("env", r.env);
  rd.Raw("raw", r.raw);
  return rd.Status();
}

// Shows the loose rules at once. An all-caps key and a capitalised key match by case. 3.0 is
// accepted as a whole int64 and 2 is read as a double. Null list and map entries read as empty
// strings, and [] gives an engaged but empty optional. Raw numbers keep their parsed form, and an
// unknown key is ignored.
TEST(JsonReaderTest, DecodesLoosely) {
  Record r;
  ASSERT_TRUE(ReadRecord(MustParse(R"({
    "TITLE": "hello", "Flag": true, "tokens": 3.0, "small": -5, "cost": 2,
    "files": ["a", null, "c"], "maybe": [], "env": {"K": "v", "N": null},
    "raw": {"n": 1.50, "big": 18446744073709551615}, "unknown": [1, 2]
  })"),
                         r));
  EXPECT_EQ(r.title, "hello");
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.tokens, 3);
  EXPECT_EQ(r.small, -5);
  EXPECT_EQ(r.cost, 2.0);
  EXPECT_EQ(r.files, (std::vector<std::string>{"a", "", "c"}));
  ASSERT_TRUE(r.maybe.has_value());
  EXPECT_TRUE(r.maybe->empty());
  EXPECT_EQ(r.env, (std::map<std::string, std::string>{{"K", "v"}, {"N", ""}}));
  EXPECT_EQ(Marshal(r.raw), R"({"big":18446744073709551615,"n":1.5})");
}

// Null for a key leaves the field's marker value, and an optional list stays disengaged. A second
// read over an empty object changes nothing either.
TEST(JsonReaderTest, NullAndMissingLeaveFields) {
  Record r;
  ASSERT_TRUE(ReadRecord(MustParse(R"({"title": null, "tokens": null, "files": null,
                                      "maybe": null, "raw": null})"),
                         r));
  EXPECT_EQ(r.title, "keep");
  EXPECT_EQ(r.tokens, 7);
  EXPECT_EQ(r.files, std::vector<std::string>{"old"});
  EXPECT_FALSE(r.maybe.has_value());
  EXPECT_TRUE(r.raw.is_null());
  ASSERT_TRUE(ReadRecord(MustParse("{}"), r));
  EXPECT_EQ(r.title, "keep");
  // A null document decodes to nothing, like an empty object.
  JsonReader rd(Json(), "Session");
  // A null document is not an object, yet its Status is OK, unlike the string and array documents
  // of the next test.
  EXPECT_FALSE(rd.IsObject());
  EXPECT_TRUE(rd.Status());
}

// Each message names the JSON kind, the record and key, and the target type. Numbers rejected for
// integer fields also show their value, with 1e19 written out in full and values past int64's or
// int's range. A list or map element of the wrong kind names the element type, and a non-object
// document names the record as a value.
TEST(JsonReaderTest, WrongKindIsAnError) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"title": 5})", "json: cannot unmarshal number into field Session.title of type string"},
      {R"({"flag": "yes"})", "json: cannot unmarshal string into field Session.flag of type bool"},
      {R"({"tokens": 3.5})",
       "json: cannot unmarshal number 3.5 into field Session.tokens of type int64"},
      {R"({"tokens": "3"})",
       "json: cannot unmarshal string into field Session.tokens of type int64"},
      {R"({"tokens": 1e19})",
       "json: cannot unmarshal number 10000000000000000000 into field Session.tokens of type "
       "int64"},
      {R"({"tokens": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Session.tokens of type "
       "int64"},
      {R"({"small": 3000000000})",
       "json: cannot unmarshal number 3000000000 into field Session.small of type int"},
      {R"({"cost": true})", "json: cannot unmarshal bool into field Session.cost of type float64"},
      {R"({"files": "a"})",
       "json: cannot unmarshal string into field Session.files of type []string"},
      {R"({"files": [1]})",
       "json: cannot unmarshal number into field Session.files of type string"},
      {R"({"maybe": {}})",
       "json: cannot unmarshal object into field Session.maybe of type []string"},
      {R"({"env": []})",
       "json: cannot unmarshal array into field Session.env of type map[string]string"},
      {R"({"env": {"k": 1}})",
       "json: cannot unmarshal number into field Session.env of type string"},
      {R"("text")", "json: cannot unmarshal string into value of type Session"},
      {R"([])", "json: cannot unmarshal array into value of type Session"},
  };
  // A fresh Record per case, so no case's partial decoding carries into another.
  for (const auto& c : cases) {
    Record r;
    auto st = ReadRecord(MustParse(c.json), r);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().What(), c.want);
  }
}

// The first wrong kind, at a, sets the error, so b and c are never read even though c would
// decode, and the message names a, not b.
TEST(JsonReaderTest, KeepsFirstErrorAndStopsReading) {
  Json j = MustParse(R"({"a": 1, "b": 2, "c": "ok", "n": {"x": 1}})");
  JsonReader rd(j, "R");
  std::string a, b, c;
  rd.Str("a", a);
  rd.Str("b", b);
  rd.Str("c", c);
  EXPECT_FALSE(rd.ok());
  EXPECT_EQ(c, "");
  EXPECT_EQ(rd.Status().error().What(),
            "json: cannot unmarshal number into field R.a of type string");

  // A missing key never calls the callback. A present one does, and the Status it returns, here
  // from an inner reader with its own record name, becomes this reader's error unchanged.
  JsonReader nested(j, "R");
  bool called = false;
  nested.Object("missing", [&](const Json&) -> Status {
    called = true;
    return Ok();
  });
  EXPECT_FALSE(called);
  nested.Object("n", [&](const Json& v) -> Status {
    called = true;
    JsonReader inner(v, "Inner");
    std::string x;
    inner.Str("x", x);
    return inner.Status();
  });
  EXPECT_TRUE(called);
  EXPECT_EQ(nested.Status().error().What(),
            "json: cannot unmarshal number into field Inner.x of type string");

  // SetError follows the same first-error-wins rule as the kind checks.
  JsonReader custom(j, "R");
  custom.SetError("bad time");
  custom.SetError("second");
  EXPECT_EQ(custom.Status().error().What(), "bad time");
}

// The scanner either reads a document as ParseJSON does or gives up on it.
TEST(JsonScannerTest, ReadsAsParseJSONOrGivesUp) {
  // For each document the scanner must either read it whole, giving the same value and Marshal
  // text as ParseJSON, or fail and leave it to ParseJSON; the taken flag says which is expected.
  struct Case {
    std::string doc;
    bool taken;  // read by the scanner, not left to ParseJSON
  };
  // Accepted cases span escapes and surrogate pairs, multibyte text, integers at and beyond the
  // 64-bit bounds, signed zeros, exponents, a repeated key, whitespace everywhere and an escaped
  // NUL. Each refused case has one deviation: ill-formed bytes, lone surrogates, raw controls,
  // trailing commas, malformed or out-of-range numbers, bad literals, unbalanced brackets, a bad
  // escape, a byte-order mark, empty text, or trailing text.
  const std::vector<Case> cases = {
      {R"({"s":"caf\u00e9 \ud83d\ude00 \/ \"q\" \\ \b\f\n\r\t","e":""})", true},
      {"{\"utf8\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 long enough to cross a word\"}", true},
      {R"({"i":-3,"u":18446744073709551615,"big":18446744073709551616,"neg":-9223372036854775809})",
       true},
      {R"({"d":1.5,"e":-2.5e-3,"E":1E+2,"z":-0,"zz":-0.0,"t":0})", true},
      {R"({"b":true,"f":false,"n":null,"a":[1,[2],{}],"o":{"k":"v","k":"w"}})", true},
      {" \n\t\r[ 1 , \"x\" , [ ] , { } ]\n ", true},
      {R"({"nul":"a\u0000b"})", true},
      // Left to ParseJSON: its replacements, its refusals, what it may read
      // in its own way.
      {"{\"bad\":\"\xff\"}", false},
      {"{\"overlong\":\"\xc0\xaf\"}", false},
      {R"({"lone":"\ud800x"})", false},
      {R"({"lone":"\udc00"})", false},
      {"{\"ctl\":\"a\x01\"}", false},
      {R"({"a":1,})", false},
      {R"([1,])", false},
      {R"({"a" 1})", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":.5})", false},
      {R"({"a":+1})", false},
      {R"({"a":1e})", false},
      {R"({"a":1e400})", false},
      {R"({"a":tru})", false},
      {R"({"a":1}})", false},
      {R"({"a":[1})", false},
      {R"({"a":"\x"})", false},
      {"\xEF\xBB\xBF{}", false},
      {"", false},
      {"{} x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    JsonScanner in(c.doc);
    Json got;
    // Taking needs a full read and nothing but whitespace after it, so trailing text counts as a
    // refusal.
    const bool taken = in.ReadJson(got, false) && in.AtEnd();
    EXPECT_EQ(taken, c.taken);
    if (!taken) continue;
    auto want = ParseJSON(c.doc);
    ASSERT_TRUE(want) << want.error().What();
    EXPECT_EQ(Marshal(got), Marshal(*want));
    EXPECT_EQ(got, *want);
  }
}

// Walks one record by key, reading only the fields it wants and skipping a nested object that
// holds arrays, objects, an escape and null. The walk must end with the scanner ok and at the end
// of the text.
TEST(JsonScannerTest, WalksRecordsAndSkipsWhatItDoesNotNeed) {
  const std::string doc = R"({"id":"a","skip":{"x":[1,{"y":"\n"}],"z":null},"n":7,"f":2,
    "list":["p","q"],"flag":true})";
  JsonScanner in(doc);
  std::string id;
  int64_t n = 0;
  double f = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::string_view key;
  ASSERT_TRUE(in.BeginObject());
  while (in.NextMember(key)) {
    if (key == "id") {
      EXPECT_TRUE(in.ReadString(id));
    } else if (key == "n") {
      EXPECT_TRUE(in.ReadInt(n));
    } else if (key == "f") {
      EXPECT_TRUE(in.ReadDouble(f));
    } else if (key == "flag") {
      EXPECT_TRUE(in.ReadBool(flag));
    } else if (key == "list") {
      // Each element is read into a fresh string appended to the list.
      ASSERT_TRUE(in.BeginArray());
      while (in.NextElement()) EXPECT_TRUE(in.ReadString(list.emplace_back()));
    } else {
      EXPECT_TRUE(in.Skip());
    }
  }
  EXPECT_TRUE(in.ok());
  EXPECT_TRUE(in.AtEnd());
  EXPECT_EQ(id, "a");
  EXPECT_EQ(n, 7);
  EXPECT_EQ(f, 2.0);
  EXPECT_TRUE(flag);
  EXPECT_EQ(list, (std::vector<std::string>{"p", "q"}));

  // A value of another kind, a fraction for a whole number, or one beyond
  // 64 bits stops the walk for good.
  for (const char* bad : {R"({"n":"7"})", R"({"n":7.0})", R"({"n":9223372036854775808})"}) {
    // Each of these fails in ReadInt after the key was read. The failure is sticky, so NextMember
    // also returns false instead of going on.
    JsonScanner b(bad);
    ASSERT_TRUE(b.BeginObject());
    ASSERT_TRUE(b.NextMember(key));
    int64_t v = 0;
    EXPECT_FALSE(b.ReadInt(v)) << bad;
    EXPECT_FALSE(b.ok());
    EXPECT_FALSE(b.NextMember(key));
  }
  // Numbers as doubles, for free objects.
  JsonScanner d(R"([1,-2,1.5])");
  // With numbersAsDoubles even the whole numbers 1 and -2 come out as floats.
  Json asDoubles;
  ASSERT_TRUE(d.ReadJson(asDoubles, true));
  for (const Json& e : asDoubles) EXPECT_TRUE(e.is_number_float()) << e;
}

// At kMaxJsonDepth the scanner takes the document and its tree has exactly that depth. One level
// more, the scanner and ParseJSON both refuse it.
TEST(JsonScannerTest, NestingLimitIsParseJSONs) {
  for (size_t depth : {kMaxJsonDepth, kMaxJsonDepth + 1}) {
    const std::string doc = std::string(depth, '[') + std::string(depth, ']');
    JsonScanner in(doc);
    Json got;
    const bool taken = in.ReadJson(got, false) && in.AtEnd();
    EXPECT_EQ(taken, depth <= kMaxJsonDepth) << depth;
    EXPECT_EQ(ParseJSON(doc).has_value(), depth <= kMaxJsonDepth) << depth;
    EXPECT_EQ(taken ? JsonDepth(got) : 0, taken ? depth : 0);
  }
}

// Every number kind, whether unsigned, float or signed, maps to the one word number.
TEST(JsonKindTest, NamesKinds) {
  Json j = MustParse(R"(["s", 1, 1.5, -1, true, null, [], {}])");
  const char* want[] = {"string", "number", "number", "number", "bool", "null", "array", "object"};
  for (size_t i = 0; i < j.size(); ++i) EXPECT_EQ(JsonKind(j[i]), want[i]);
}

}  // namespace
}  // namespace nimbo::platform
