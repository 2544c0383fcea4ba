/*
 * Checks JSON reading and writing against exact results and exact error texts, so a change of
 * wording or column shows up here. Two small record types stand for what a program reads: the
 * library is handed the type and reaches its `read_record` overload, which pulls the fields out
 * through a Reader. The reading tests start from text or from a value built in code, since both
 * have to obey the same rules for types, ranges and depth. The rest cover written number forms,
 * key order and equality.
 */
#include <gtest/gtest.h>
#include <map>

#include "base/json.hpp"

namespace varnelle::json {
namespace {

struct Line {
  std::uint64_t at = 0;
  std::string text;
};
// Found by overload on the output type, for each element of `lines`. The string given to
// `expect_object` is only the name used in error texts, so it need not match the C++ type.
void read_record(const Reader& r, Line& out) {
  r.expect_object("struct LogLine");
  out.at = r.get<std::uint64_t>("at");
  out.text = r.get<std::string>("text");
}

struct Rec {
  std::string name;
  std::uint32_t count = 0;
  float share = 0;
  std::optional<std::string> error;
  std::vector<Line> lines;
  std::map<std::string, double> rates;
};
// `name`, `count`, `share` and `lines` must be present. `error` may be null or absent, and an
// absent `rates` leaves an empty map, which is why most fault cases below can omit both.
void read_record(const Reader& r, Rec& out) {
  r.expect_object("struct Rec");
  out.name = r.get<std::string>("name");
  out.count = r.get<std::uint32_t>("count");
  out.share = r.get<float>("share");
  out.error = r.get_optional<std::string>("error");
  out.lines = r.get<std::vector<Line>>("lines");
  out.rates = r.get_or<std::map<std::string, double>>("rates", {});
}

// Gives the error text, or "(read)" when no error came, so a fault that goes unnoticed fails as an
// ordinary text mismatch that names its case.
std::string read_error(const std::string& text) {
  try {
    read<Rec>(text);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Json);
    return e.text();
  }
  return "(read)";
}

}  // namespace

TEST(JsonRead, RecordsWithTheirFaultsAndPlaces) {
  struct Case { const char* name; std::string text; std::string error; };
  // Columns count from 1 and point at the last character consumed. In "wrong type" the value "1"
  // fills columns 21 to 23, so 23 is reported; 4294967296, one more than a u32 holds, ends at
  // column 30. A missing field is known only once its object closes, so "nested missing" points at
  // the inner closing brace, column 49.
  const Case cases[] = {
      {"missing field", R"({"name":"a","share":1,"lines":[]})",
       "could not read JSON: missing field `count` at line 1 column 33"},
      {"duplicate field", "{\"name\":\"a\",\n\"name\":\"b\",\"count\":1,\"share\":1,\"lines\":[]}",
       "could not read JSON: duplicate field `name` at line 2 column 6"},
      {"wrong type", "{\"name\":\"a\",\"count\":\"1\",\"share\":1,\"lines\":[]}",
       "could not read JSON: invalid type: string \"1\", expected u32 at line 1 column 23"},
      {"out of range", R"({"name":"a","count":4294967296,"share":1,"lines":[]})",
       "could not read JSON: invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {"negative", R"({"name":"a","count":-1,"share":1,"lines":[]})",
       "could not read JSON: invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {"fraction for an integer", R"({"name":"a","count":1.0,"share":1,"lines":[]})",
       "could not read JSON: invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
      {"nested missing", R"({"name":"a","count":1,"share":1,"lines":[{"at":1}]})",
       "could not read JSON: missing field `text` at line 1 column 49"},
      {"null for required", R"({"name":null,"count":1,"share":1,"lines":[]})",
       "could not read JSON: invalid type: null, expected a string at line 1 column 12"},
      {"trailing text", R"({"name":"a","count":1,"share":1,"lines":[]} x)",
       "could not read JSON: trailing characters at line 1 column 45"},
      {"syntax", "{\"name\":\"a\",\n  \"count\" 1}", "could not read JSON: expected `:` at line 2 column 11"},
      {"end of text", R"({"name":"a")", "could not read JSON: EOF while parsing an object at line 1 column 11"},
      {"not an object", "[1]", "could not read JSON: invalid type: sequence, expected struct Rec at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.name;
}

TEST(JsonRead, ToleratesWhatRecordsAllow) {
  // Unknown keys are skipped (repeated or not), null optional is none, a
  // repeated key inside a map keeps the later value, white space may follow.
  auto rec = read<Rec>(R"({"extra":1,"extra":2,"name":"é","count":7,"share":0.5,"error":null,
      "lines":[{"at":3,"text":"hi","x":[]}],"rates":{"b":1,"a":2,"b":3}} )" "\n");
  EXPECT_EQ(rec.name, "é");
  EXPECT_EQ(rec.count, 7u);
  EXPECT_FALSE(rec.error.has_value());
  // Asserted, not just expected, because the next line indexes the first element.
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0].text, "hi");
  EXPECT_EQ(rec.rates.at("b"), 3.0);
  EXPECT_EQ(rec.rates.at("a"), 2.0);
}

TEST(JsonRead, StringsAndNumbers) {
  Value v = parse(R"(["\u00e9\ud83d\ude00\n", 18446744073709551615, -9223372036854775808, 1e2, 0.1])");
  EXPECT_EQ(v[0].get<std::string>(), "é😀\n");
  EXPECT_TRUE(v[1].is_number_unsigned());
  EXPECT_TRUE(v[2].is_number_integer());
  EXPECT_TRUE(v[3].is_number_float());
  // Three texts the parser must refuse: a raw control byte inside a string, a byte that is not
  // UTF-8, and a number with a leading zero.
  EXPECT_THROW(parse("\"a\x01\""), Error);
  EXPECT_THROW(parse("\"\xff\""), Error);
  EXPECT_THROW(parse("01"), Error);
}

TEST(JsonRead, BytesFromABinaryValueOrASequence) {
  using Bytes = std::vector<std::uint8_t>;
  // The Document is a named local so that it is still alive while its reader copies the bytes out.
  auto bytes = [](Value v) {
    Document doc(std::move(v));
    return doc.reader().as<Bytes>();
  };
  EXPECT_EQ(bytes(Value::binary({0, 1, 255})), (Bytes{0, 1, 255}));
  EXPECT_EQ(bytes(Value::binary({})), Bytes{});
  EXPECT_EQ(bytes(parse("[0, 1, 255]")), (Bytes{0, 1, 255}));
  EXPECT_EQ(bytes(parse("[]")), Bytes{});

  auto fault = [](const auto& read) -> std::string {
    try {
      read();
    } catch (const Error& e) {
      return e.text();
    }
    return "(read)";
  };
  struct Case { const char* name; Value value; std::string error; };
  // These errors end without a line and column, because the values are already parsed when they
  // are read as bytes. 256 is one past the largest u8, and a string is refused rather than
  // decoded.
  const Case cases[] = {
      {"past a byte", parse("[1, 256]"), "could not read JSON: invalid value: integer `256`, expected u8"},
      {"negative", parse("[-1]"), "could not read JSON: invalid value: integer `-1`, expected u8"},
      {"text", Value("AAH/"), "could not read JSON: invalid type: string \"AAH/\", expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault([&] { bytes(c.value); }), c.error) << c.name;
  EXPECT_EQ(fault([] { Document(Value::binary({1})).reader().as<std::string>(); }),
            "could not read JSON: invalid type: byte array, expected a string");
}

TEST(JsonRead, NestingPastTheLimitIsAFaultNotACrash) {
  // Wraps the number 1 in the given brackets: two levels of "[" and "]" make [[1]].
  const auto nested = [](std::size_t levels, const char* open, const char* close) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  const std::string too_deep = "could not read JSON: nested more than 256 levels deep at line 1 column ";
  // Exactly the limit must still parse, for arrays and objects alike; the cases below begin one
  // level higher.
  EXPECT_NO_THROW(parse(nested(kMaxDepth, "[", "]")));
  EXPECT_NO_THROW(parse(nested(kMaxDepth, "{\"k\":", "}")));
  struct Case { std::string text; std::string error; };
  // The column is that of the bracket opening level 257. Each {"k": is 5 characters, so 256 of
  // them put the next brace at 5 * 256 + 1 = 1281. In the last case the outer object is level 1
  // and takes 11 characters, and each repeat adds two levels in 6, giving 11 + 762 + 2 = 775.
  const Case cases[] = {
      {nested(kMaxDepth + 1, "[", "]"), too_deep + "257"},
      {nested(kMaxDepth + 1, "{\"k\":", "}"), too_deep + std::to_string(5 * kMaxDepth + 1)},
      {nested(10000, "[", "]"), too_deep + "257"},
      // Under a key no record reads: the 257th level is the "{" of the 128th "[{\"a\":".
      {"{\"ignored\":" + nested(5000, "[{\"a\":", "}]") + "}", too_deep + std::to_string(11 + 6 * 127 + 2)},
  };
  for (const auto& c : cases) {
    try {
      Document doc(c.text);
      // Reports the size only, as the text itself can run to tens of thousands of characters.
      ADD_FAILURE() << "read " << c.text.size() << " bytes";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.error);
    }
    // The same text goes through `parse` too, so the limit has to hold on both ways in.
    EXPECT_THROW(parse(c.text), Error);
  }
}

TEST(JsonRead, TooDeepFindsNestingInBuiltValues) {
  // Builds the nest from the inside out, arrays at odd levels and objects at even ones. The bare 1
  // is no level, so the value is at the limit after kMaxDepth turns. Moving `v` in and out avoids
  // copying the whole nest each turn.
  Value v = 1;
  for (std::size_t level = 1; level <= 10000; ++level) {
    Value outer = level % 2 ? Value::array() : Value::object();
    if (outer.is_array()) {
      outer.push_back(std::move(v));
    } else {
      outer["k"] = std::move(v);
    }
    v = std::move(outer);
    if (level == kMaxDepth) {
      EXPECT_FALSE(too_deep(v));
    } else if (level == kMaxDepth + 1) {
      EXPECT_TRUE(too_deep(v));
    }
  }
  EXPECT_TRUE(too_deep(v));
  EXPECT_FALSE(too_deep(parse(R"({"a":[1,{"b":null}],"c":"x"})")));
}

TEST(JsonWrite, FloatsAndKeyOrder) {
  Ordered rec;
  // `f32` writes the short digits of a float, 0.7, whereas the same kind of number widened to
  // double shows its full digits, as "wide" does. Ordered keeps the order of insertion, but the
  // parsed "settings" comes out sorted by key.
  rec["z"] = f32(0.7f);
  rec["a"] = 1.0;
  rec["settings"] = parse(R"({"b":1,"a":1.15})");
  rec["wide"] = static_cast<double>(1.15f);
  EXPECT_EQ(compact(rec), R"({"z":0.7,"a":1.0,"settings":{"a":1.15,"b":1},"wide":1.149999976158142})");
  EXPECT_EQ(pretty(Ordered{{"k", Ordered::array()}, {"m", Ordered::object()}}),
            "{\n  \"k\": [],\n  \"m\": {}\n}");
  // Bytes that are not UTF-8 raise an error on writing instead of being replaced, in strings and
  // in paths.
  EXPECT_THROW(compact(Value(std::string("\xff"))), Error);
  EXPECT_THROW(path_text(std::filesystem::path("bad\xff")), Error);
}

TEST(JsonSame, ComparesByValueWithNumberKinds) {
  struct Case { const char* a; const char* b; bool same; };
  // Key order is ignored and array order is not. 1 and 1.0 differ because one is an integer and
  // the other a float, and a key holding null is not the same as no key.
  const Case cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"a":1})", R"({"a":1.0})", false},
      {R"({"a":-1})", R"({"a":-1.0})", false},
      {R"([1,2])", R"([2,1])", false},
      {R"({"a":null})", R"({})", false},
      {R"("x")", R"("x")", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same(parse(c.a), parse(c.b)), c.same) << c.a << " vs " << c.b;
  // A count built in code equals the same count read back from a file.
  EXPECT_TRUE(same(Value{{"every", 600}}, parse(R"({"every":600})")));
  EXPECT_TRUE(same(Value(-3), parse("-3")));
  EXPECT_FALSE(same(Value(3), parse("3.0")));
  // A Document can also wrap a value built in code; the plain int 42 must then be readable as u32.
  Document built{Value{{"count", 42}}};
  EXPECT_EQ(built.reader().get<std::uint32_t>("count"), 42u);
}

}  // namespace varnelle::json
