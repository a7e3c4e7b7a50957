/*
 * Tests the JSON reader and writer. readJsonObject parses a document and hands its root object to
 * a callback whose get calls fill typed variables. Each get leaves its target untouched when the
 * key is missing, null or of the wrong type, and the first such problem comes back as an Error
 * naming the key path. JsonReader offers the same parse, a fail call for the caller's own errors,
 * and a mode that keeps reading past type errors. JsonWriter builds compact output in call order,
 * escapes characters and reports non-finite numbers through error().
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kvn {
namespace {

// Reads key "v" of a one-key document into a T preset to `before`.
template <class T>
std::pair<T, std::string> readV(const std::string& json, T before) {
  // Preset, so the result shows whether get wrote anything.
  T out = before;
  Error err = readJsonObject(json, [&](const JsonObject& o) { o.get("v", out); });
  return {out, err.text()};
}

struct IntCase {
  const char* json;
  bool ok;
  std::int64_t want;  // when ok
};

TEST(JsonReader, Int64EdgeCases) {
  // Values at 2^63 and above, or below -2^63, overflow int64. A fraction, an exponent or -0.0 is
  // refused even when the value is whole.
  const IntCase cases[] = {
      {R"({"v":0})", true, 0},
      {R"({"v":-2})", true, -2},
      {R"({"v":9223372036854775807})", true, INT64_MAX},
      {R"({"v":-9223372036854775808})", true, INT64_MIN},
      {R"({"v":9223372036854775808})", false, 0},   // 2^63
      {R"({"v":-9223372036854775809})", false, 0},  // -2^63-1
      {R"({"v":18446744073709551616})", false, 0},  // 2^64
      {R"({"v":1.0})", false, 0},
      {R"({"v":1.5})", false, 0},
      {R"({"v":1e2})", false, 0},
      {R"({"v":-0.0})", false, 0},
      {R"({"v":"5"})", false, 0},
      {R"({"v":true})", false, 0},
      {R"({"v":[1]})", false, 0},
      {R"({"v":null})", true, 77},  // left as it was
      {R"({"w":1})", true, 77},     // missing: left as it was
  };
  for (const IntCase& c : cases) {
    auto [got, err] = readV<std::int64_t>(c.json, 77);
    // An empty error text means the read succeeded.
    EXPECT_EQ(err.empty(), c.ok) << c.json << " -> " << err;
    EXPECT_EQ(got, c.ok ? c.want : 77) << c.json;
  }
}

TEST(JsonReader, SmallerIntegersCheckTheirRange) {
  EXPECT_EQ(readV<std::uint8_t>(R"({"v":255})", 1).first, 255);
  // The message names the key, the value and the target type.
  EXPECT_EQ(readV<std::uint8_t>(R"({"v":256})", 1).second, "\"v\": 256 is out of range for uint8");
  EXPECT_FALSE(readV<std::uint8_t>(R"({"v":-1})", 1).second.empty());
  EXPECT_EQ(readV<std::uint16_t>(R"({"v":65535})", 1).first, 65535);
  EXPECT_FALSE(readV<std::uint16_t>(R"({"v":65536})", 1).second.empty());
  EXPECT_EQ(readV<std::uint32_t>(R"({"v":4294967295})", 1).first, 4294967295u);
  EXPECT_FALSE(readV<std::uint32_t>(R"({"v":4294967296})", 1).second.empty());
  EXPECT_EQ(readV<std::int32_t>(R"({"v":-2147483648})", 1).first, INT32_MIN);
  EXPECT_FALSE(readV<std::int32_t>(R"({"v":2147483648})", 1).second.empty());
  // uint64 reaches 2^64-1, past int64's top, yet still refuses any negative value.
  EXPECT_EQ(readV<std::uint64_t>(R"({"v":18446744073709551615})", 1).first, UINT64_MAX);
  EXPECT_FALSE(readV<std::uint64_t>(R"({"v":-1})", 1).second.empty());
}

TEST(JsonReader, WrongTypesAreReadableErrors) {
  EXPECT_EQ(readV<bool>(R"({"v":"true"})", false).second,
            "\"v\": expected a boolean, got a string");
  EXPECT_EQ(readV<bool>(R"({"v":1})", false).second, "\"v\": expected a boolean, got a number");
  EXPECT_EQ(readV<std::string>(R"({"v":5})", "x").second, "\"v\": expected a string, got a number");
  // A wrong type leaves the preset string in place.
  EXPECT_EQ(readV<std::string>(R"({"v":{}})", "x").first, "x");
  EXPECT_EQ(readV<std::int64_t>(R"({"v":1.5})", 0).second, "\"v\": expected an integer, got 1.5");
  EXPECT_EQ(readV<double>(R"({"v":false})", 0).second, "\"v\": expected a number, got a boolean");
  // Doubles take any number.
  EXPECT_EQ(readV<double>(R"({"v":1e2})", 0).first, 100.0);
  EXPECT_EQ(readV<double>(R"({"v":-7})", 0).first, -7.0);
  // A double cannot hold 2^64-1 exactly, so both sides round to the same double, 2^64.
  EXPECT_EQ(readV<double>(R"({"v":18446744073709551615})", 0).first, 18446744073709551615.0);
}

TEST(JsonReader, KeysMatchWithoutRegardToCaseExactFirst) {
  std::string a, b, c;
  std::string err = readJsonObject(R"({"name":"lower","NAME":"upper","Other":"o","uId":"u"})",
                                   [&](const JsonObject& o) {
                                     // NAME has an exact match, so the lower-case name key is
                                     // passed over.
                                     o.get("NAME", a);
                                     o.get("Other", b);
                                     // There is no exact UID key, so the match that ignores case
                                     // finds uId.
                                     o.get("UID", c);
                                   })
                        .text();
  EXPECT_EQ(err, "");
  EXPECT_EQ(a, "upper");
  EXPECT_EQ(b, "o");
  EXPECT_EQ(c, "u");
}

TEST(JsonReader, SyntaxErrorsAndRoots) {
  JsonReader r;
  EXPECT_TRUE(r.parse(""));
  EXPECT_TRUE(r.parse("{\"a\":1"));
  EXPECT_TRUE(r.parse("{\"a\":1} x"));
  EXPECT_TRUE(r.parse("{'a':1}"));
  EXPECT_TRUE(r.parse("{\"a\":\"\xff\"}"));  // not UTF-8
  std::string err = r.parse("{\"a\":").text();
  // The text must be a plain parse error, with no parser exception tag such as [json.exception.
  EXPECT_EQ(err.find("[json.exception"), std::string::npos) << err;
  EXPECT_NE(err.find("parse error"), std::string::npos) << err;

  // A null root reads as an empty object; another type is an error.
  EXPECT_FALSE(readJsonObject("null", [](const JsonObject& o) { EXPECT_EQ(o.size(), 0u); }));
  EXPECT_EQ(readJsonObject("[1]", [](const JsonObject&) {}).text(),
            "expected an object, got an array");
}

struct Rec {
  std::string UID;
  bool Mute = false;
  std::int64_t n = 0;
};

// Reads one record from one array element; getArray calls it for each element.
void readRec(const JsonObject& o, Rec& r) {
  o.get("UID", r.UID);
  o.get("Mute", r.Mute);
  o.get("n", r.n);
}

TEST(JsonReader, NestingDeeperThan64LevelsIsRefused) {
  // Wraps inner in depth copies of open and close; for example, depth 2 with [ and ] gives [[1]].
  auto nested = [](int depth, const std::string& open, const std::string& close,
                   const std::string& inner = "1") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  const std::string deep = "nesting deeper than 64 levels";
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {nested(64, "[", "]"), ""},
      {nested(65, "[", "]"), deep},
      {nested(63, R"({"a":)", "}"), ""},
      {"[" + nested(64, R"({"a":)", "}") + "]", deep},
      {nested(1 << 20, "[", "]"), deep},
      {std::string(1 << 20, '['), deep},  // never closed: refused all the same
      // Brackets inside strings, escaped quotes included, are text.
      {R"({"v":")" + std::string(200, '[') + R"(\"[{[{"})", ""},
      {nested(64, "[", "]", R"("\\")") + "]", "unexpected"},
  };
  for (const Case& c : cases) {
    // Only the first 80 characters go into the trace, since some cases are a mebibyte long.
    SCOPED_TRACE(c.text.substr(0, 80));
    JsonReader r;
    Error e = r.parse(c.text);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << e.text();
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(e.text().find(c.error), std::string::npos) << e.text();
    }
  }
  // Every reader of a document gives the same error.
  EXPECT_EQ(
      readJsonObject(R"({"v":)" + nested(64, "[", "]") + "}", [](const JsonObject&) {}).text(),
      deep);
}

TEST(JsonReader, GoOnModeReadsPastAWrongTypeAndReportsTheFirst) {
  const char* text =
      R"({"a":"x","b":true,"list":[{"UID":"A","Mute":"no","n":1},null,5,{"uid":"B"}],"c":7})";
  // Both modes return only the first error; they differ in whether the later gets still run.
  for (auto mode : {JsonReader::Mode::goOnPastErrors, JsonReader::Mode::stopAtFirstError}) {
    bool a = false, b = false;
    std::int64_t c = 0;
    std::vector<Rec> list;
    std::string err = readJsonObject(
                          text,
                          [&](const JsonObject& o) {
                            o.get("a", a);
                            o.get("b", b);
                            o.getArray("list", list, readRec);
                            o.get("c", c);
                          },
                          mode)
                          .text();
    EXPECT_EQ(err, "\"a\": expected a boolean, got a string");
    if (mode == JsonReader::Mode::goOnPastErrors) {
      EXPECT_TRUE(b);
      EXPECT_EQ(c, 7);
      ASSERT_EQ(list.size(), 2u);  // null left out, 5 is an error and left out
      EXPECT_EQ(list[0].UID, "A");
      // The string "no" is the wrong type for Mute, so Mute stays false while the record itself is
      // kept.
      EXPECT_FALSE(list[0].Mute);
      EXPECT_EQ(list[0].n, 1);
      // The second record's key uid matches UID without regard to case.
      EXPECT_EQ(list[1].UID, "B");
    } else {
      // Stopping at the first error leaves every later target at its starting value.
      EXPECT_FALSE(b);
      EXPECT_EQ(c, 0);
      EXPECT_TRUE(list.empty());
    }
  }
}

TEST(JsonReader, ErrorPathsNameNestedValues) {
  std::vector<Rec> list;
  std::string err =
      readJsonObject(R"({"Devices":[{"UID":"A"},{"UID":3}]})", [&](const JsonObject& o) {
        o.getArray("Devices", list, readRec);
      }).text();
  // The path joins the array key, the element index and the field name.
  EXPECT_EQ(err, "\"Devices[1].UID\": expected a string, got a number");

  JsonReader r;
  ASSERT_FALSE(r.parse(R"({"data":{"ids":[1,2,"x"]}})"));
  JsonObject data;
  // A nested view records its errors on r under the full path, as the error text below shows.
  ASSERT_TRUE(r.rootObject().get("data", data));
  std::vector<std::int64_t> ids{9};
  EXPECT_FALSE(data.get("ids", ids));
  EXPECT_EQ(r.error().text(), "\"data.ids[2]\": expected an integer, got a string");
}

TEST(JsonReader, NestedViewsAndDump) {
  JsonReader r;
  ASSERT_FALSE(r.parse(R"({"type":"resp","data":{"b":"<&>","a":[1,2.5,null]},"list":["x","y"]})"));
  JsonObject root = r.rootObject();
  // has ignores case, just as get does.
  EXPECT_TRUE(root.has("DATA"));
  EXPECT_FALSE(root.has("missing"));
  auto data = root.find("data");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->type(), JsonType::object);
  EXPECT_EQ(data->dump(), R"({"a":[1,2.5,null],"b":"\u003c\u0026\u003e"})");
  std::vector<std::string> list;
  EXPECT_TRUE(root.get("list", list));
  EXPECT_EQ(list, (std::vector<std::string>{"x", "y"}));
  JsonArray a;
  JsonObject d;
  ASSERT_TRUE(root.get("data", d));
  ASSERT_TRUE(d.get("a", a));
  ASSERT_EQ(a.size(), 3u);
  // Integers and other numbers are told apart: 1 reads as integer, 2.5 as number.
  EXPECT_EQ(a.at(0).type(), JsonType::integer);
  EXPECT_EQ(a.at(1).type(), JsonType::number);
  EXPECT_TRUE(a.at(2).isNull());
  // fail records the caller's own error on the reader under a key path.
  r.fail("data.a", "too short");
  EXPECT_EQ(r.error().text(), "\"data.a\": too short");
}

TEST(JsonWriter, KeepsKeyOrderAndIsCompact) {
  // Fields keep the order they were written in, z before a, and the int64 and uint64 extremes
  // print exactly.
  JsonWriter w;
  w.beginObject()
      .field("z", 1)
      .field("a", true)
      .field("m", "text")
      .key("list")
      .beginArray()
      .value(std::int64_t{-9223372036854775807 - 1})
      .value(std::uint64_t{18446744073709551615u})
      .null()
      .beginObject()
      .endObject()
      .beginArray()
      .endArray()
      .value(0.5)
      .endArray()
      .key("raw")
      .raw(R"({"x":1})")
      .endObject();
  EXPECT_EQ(
      w.str(),
      R"({"z":1,"a":true,"m":"text","list":[-9223372036854775808,18446744073709551615,null,{},[],0.5],"raw":{"x":1}})");
  EXPECT_FALSE(w.error());
}

TEST(JsonWriter, Escapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Tom & Jerry", R"("Tom \u0026 Jerry")"},
      {"<b>", R"("\u003cb\u003e")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f/", "\"\x7f/\""},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x93\xbb",
       "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x93\xbb\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a UTF-16 surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
  };
  for (const Case& c : cases) EXPECT_EQ(jsonQuote(c.in), c.out) << c.in;
  // Keys are escaped the same way, and what is written reads back.
  JsonWriter w;
  w.beginObject().field("<k&>", "Tom & <Jerry>\n").endObject();
  EXPECT_EQ(w.str(), R"({"\u003ck\u0026\u003e":"Tom \u0026 \u003cJerry\u003e\n"})");
  std::string back;
  // Looked up as <K&> to show that the escaped key reads back and still matches without regard to
  // case.
  EXPECT_FALSE(readJsonObject(w.str(), [&](const JsonObject& o) { o.get("<K&>", back); }));
  EXPECT_EQ(back, "Tom & <Jerry>\n");
}

TEST(JsonWriter, NonFiniteNumbersAreAnError) {
  JsonWriter w;
  w.beginArray().value(1.0 / 0.0).endArray();
  // Infinity is written as null so the output stays valid JSON, and error() records the problem.
  EXPECT_EQ(w.str(), "[null]");
  EXPECT_TRUE(w.error());
}

}  // namespace
}  // namespace kvn
