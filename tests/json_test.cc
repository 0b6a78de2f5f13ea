#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "support/temp_env.h"

namespace ovl::json {
namespace {

// ---------------------------------------------------------------------------------------
// Writer

TEST(JsonWriterTest, StringsAndNumbers) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case strings[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      // Each invalid byte on its own: a stray continuation byte, a cut-off sequence,
      // an overlong form, an encoded surrogate, a value past U+10FFFF.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xE2\x80<", R"("\ufffd\ufffd\u003c")"},
  };
  // Each case also inside long runs (ASCII, and text in another script), which take the
  // block-at-a-time paths with and without the whole-text UTF-8 check, and across the
  // 4 kB steps in which long texts are escaped.
  const std::string pads[] = {"", std::string(37, 'p'),
                              "\xC3\xA9\xE6\x97\xA5\xE2\x82\xAC" + std::string(20, 'q'),
                              std::string(4094, 'p'), std::string(4095, 'p')};
  for (const Case& c : strings) {
    for (const std::string& pad : pads) {
      std::string out;
      AppendQuoted(out, pad + std::string(c.in) + pad);
      const std::string inner(c.want.substr(1, c.want.size() - 2));
      EXPECT_EQ(out, "\"" + pad + inner + pad + "\"") << "input: " << c.in;
    }
  }

  struct NumberCase {
    double in;
    std::string_view want;
  };
  const NumberCase numbers[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {123456789.0, "123456789"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-10, "-1.25e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const NumberCase& c : numbers) EXPECT_EQ(FormatNumber(c.in), c.want) << c.in;
}

// Valid texts dense with stops (several in one 16-byte block, at its first and last byte,
// separators among them), at every offset from the start: each piece's escape is known, so
// the whole text's is their concatenation.
TEST(JsonWriterTest, DenseStopsAtEveryOffset) {
  struct Piece {
    std::string_view in;
    std::string_view want;
  };
  const Piece pieces[] = {
      {"plain text ", "plain text "},
      {"\n", "\\n"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {"&", "\\u0026"},
      {"\t", "\\t"},
      {"\x01", "\\u0001"},
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xE2\x80\xA9", "\\u2029"},
      {"h\xC3\xA9", "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"x", "x"},
  };
  uint32_t state = 1;
  auto next = [&state] {
    state = state * 1103515245 + 12345;
    return (state >> 16) & 0x7fff;
  };
  for (int round = 0; round < 20; ++round) {
    std::string in;
    std::string want;
    while (in.size() < 300) {
      const Piece& piece = pieces[next() % std::size(pieces)];
      in.append(piece.in);
      want.append(piece.want);
    }
    for (size_t lead = 0; lead < 32; ++lead) {
      const std::string pad(lead, 'p');
      std::string out;
      AppendQuoted(out, pad + in);
      ASSERT_EQ(out, "\"" + pad + want + "\"") << "round " << round << ", lead " << lead;
    }
  }
}

TEST(JsonWriterTest, Layouts) {
  auto doc = [](Writer& w) {
    w.BeginObject();
    w.Member("a", int64_t{1});
    w.Key("b");
    w.BeginArray();
    w.Int(std::numeric_limits<int64_t>::min());
    w.Int(std::numeric_limits<int64_t>::max());
    w.Double(2.5);
    w.Null();
    w.EndArray();
    w.Key("empty_obj");
    w.BeginObject();
    w.EndObject();
    w.Key("empty_arr");
    w.BeginArray();
    w.EndArray();
    w.Key("nested");
    w.BeginObject();
    w.Member("t", true);
    w.Key("list");
    w.StringArray({"x", "y"});
    w.EndObject();
    w.Member("s", "<");
    w.EndObject();
  };
  struct Case {
    Layout layout;
    std::function<void(Writer&)> write;
    std::string_view want;
  };
  const Case cases[] = {
      {Layout::kIndented, doc,
       "{\n"
       "  \"a\": 1,\n"
       "  \"b\": [\n"
       "    -9223372036854775808,\n"
       "    9223372036854775807,\n"
       "    2.5,\n"
       "    null\n"
       "  ],\n"
       "  \"empty_obj\": {},\n"
       "  \"empty_arr\": [],\n"
       "  \"nested\": {\n"
       "    \"t\": true,\n"
       "    \"list\": [\n"
       "      \"x\",\n"
       "      \"y\"\n"
       "    ]\n"
       "  },\n"
       "  \"s\": \"\\u003c\"\n"
       "}"},
      {Layout::kCompact, doc,
       R"({"a":1,"b":[-9223372036854775808,9223372036854775807,2.5,null],"empty_obj":{},)"
       R"("empty_arr":[],"nested":{"t":true,"list":["x","y"]},"s":"\u003c"})"},
      {Layout::kIndented,
       [](Writer& w) {
         w.BeginArray();
         w.EndArray();
       },
       "[]"},
      {Layout::kIndented, [](Writer& w) { w.String("top"); }, R"("top")"},
      {Layout::kIndented,
       [](Writer& w) {
         w.BeginArray();
         w.BeginArray();
         w.EndArray();
         w.BeginObject();
         w.EndObject();
         w.Bool(false);
         w.EndArray();
       },
       "[\n  [],\n  {},\n  false\n]"},
  };
  for (const Case& c : cases) {
    std::string out;
    Writer w(out, c.layout);
    c.write(w);
    EXPECT_EQ(out, c.want);
  }

  // Nesting deeper than the indentation kept ready in one piece.
  std::string deep, want;
  Writer w(deep, Layout::kIndented);
  constexpr int kLevels = 70;
  for (int i = 0; i < kLevels; ++i) {
    w.BeginObject();
    w.Member("n", int64_t{i});
    w.Key("k");
    want += "{\n" + std::string(2 * (i + 1), ' ') + "\"n\": " + std::to_string(i) + ",\n" +
            std::string(2 * (i + 1), ' ') + "\"k\": ";
  }
  w.Null();
  want += "null";
  for (int i = kLevels - 1; i >= 0; --i) {
    w.EndObject();
    want += "\n" + std::string(2 * i, ' ') + "}";
  }
  EXPECT_EQ(deep, want);
}

// A plain object in one piece is the text the step-by-step calls write, in both layouts,
// first or not, at any depth; anything not plain is refused and leaves nothing.
TEST(JsonWriterTest, PlainObjectMatchesTheSteps) {
  auto steps = [](Writer& w, std::string_view path) {
    w.BeginObject();
    w.Member("path", path);
    w.Member("count", int64_t{12});
    w.Key("children");
    w.Null();
    w.EndObject();
  };
  auto whole = [](Writer& w, std::string_view path) {
    return w.PlainObject({{"path", path, true}, {"count", "12", false}, {"children", "null"}});
  };
  for (Layout layout : {Layout::kIndented, Layout::kCompact}) {
    for (int depth = 1; depth <= 3; ++depth) {
      std::string want, got;
      Writer a(want, layout), b(got, layout);
      for (Writer* w : {&a, &b}) {
        for (int i = 0; i < depth; ++i) w->BeginArray();
      }
      for (std::string_view path : {"a", "b/c"}) {
        steps(a, path);
        EXPECT_TRUE(whole(b, path));
      }
      // Not plain: refused, and the steps write it.
      EXPECT_FALSE(whole(b, "<x>"));
      steps(a, "<x>");
      steps(b, "<x>");
      for (Writer* w : {&a, &b}) {
        for (int i = 0; i < depth; ++i) w->EndArray();
      }
      EXPECT_EQ(got, want);
    }
  }
  // Outside an array or object it is refused.
  std::string top;
  Writer w(top, Layout::kIndented);
  EXPECT_FALSE(w.PlainObject({{"a", "1"}}));
  EXPECT_EQ(top, "");
}

TEST(JsonWriterTest, StreamMatchesString) {
  auto write = [](Writer& w) {
    w.BeginArray();
    for (int i = 0; i < 20000; ++i) {
      w.BeginObject();
      w.Member("i", int64_t{i});
      w.Member("text", "caf\xC3\xA9 & <b>");
      w.EndObject();
    }
    w.EndArray();
    w.Flush();
  };
  std::string direct;
  Writer to_string(direct, Layout::kIndented);
  write(to_string);
  std::ostringstream stream;
  Writer to_stream(stream, Layout::kIndented);
  write(to_stream);
  ASSERT_GT(direct.size(), 4u * 64 * 1024);
  EXPECT_TRUE(stream.str() == direct);
}

// ---------------------------------------------------------------------------------------
// Reader

// A small record decoded the way the program's records are.
struct Record {
  std::string name = "unset";
  int64_t count = -1;
  double score = -1;
  bool flag = false;
  std::optional<std::string> note = "unset";
  std::optional<std::vector<std::string>> tags;
};

constexpr Field<Record> kFields[] = {
    Bind<&Record::name>("name"), Bind<&Record::count>("count"), Bind<&Record::score>("score"),
    Bind<&Record::flag>("flag"), Bind<&Record::note>("note"),   Bind<&Record::tags>("tags"),
};

// The decoded record, or the error message.
Result<Record> Decode(std::string_view json) {
  auto doc = ParseWhole(json);
  if (!doc) return std::unexpected(doc.error());
  Record r;
  OVL_TRY(DecodeRecord<Record>(doc->root(), "record", kFields, r));
  return r;
}

TEST(JsonReaderTest, DecodesRecords) {
  using Tags = std::optional<std::vector<std::string>>;
  struct Case {
    std::string_view json;
    std::string_view error;  // empty: success with the fields below
    std::string_view name = "unset";
    int64_t count = -1;
    double score = -1;
    bool flag = false;
    std::optional<std::string> note = "unset";
    Tags tags = std::nullopt;
  };
  const Case cases[] = {
      {R"({"name":"a","count":7,"score":1.5,"flag":true,"note":"n","tags":["x",null]})", "", "a", 7,
       1.5, true, "n", Tags({"x", ""})},
      // Case-insensitive names: ASCII, long s for s (Kelvin sign: see MatchField).
      {R"({"NAME":"a","Count":2})", "", "a", 2},
      {"{\"\xC5\xBF"
       "core\":2.5,\"TAG\xC5\xBF\":[]}",
       "", "unset", -1, 2.5, false, "unset", Tags(std::vector<std::string>{})},
      {"{\"fl\xC4\xB1"
       "ag\":true,\"n\xC4\xB0me\":\"x\",\"na\xC3\x9F\":\"y\"}",
       ""},
      // Duplicate keys: the last one wins.
      {R"({"name":"first","Name":"second"})", "", "second"},
      // null leaves a plain field as it was and clears optional ones.
      {R"({"name":null,"count":null,"note":null,"tags":null})", "", "unset", -1, -1, false,
       std::nullopt},
      {"null", ""},
      // Unknown members may hold any valid number; used fields take wide numbers as doubles.
      {R"({"x":1e400,"y":123456789012345678901234567890,"z":[-1e999],"count":3})", "", "unset", 3},
      {R"({"score":123456789012345678901234567890})", "", "unset", -1, 1.2345678901234568e29},
      {R"({"score":18446744073709551615,"count":-9223372036854775808})", "", "unset",
       std::numeric_limits<int64_t>::min(), 18446744073709551615.0},
      {R"({"x":1e400,"name":"\ud800"})", "", "\xEF\xBF\xBD"},
      {"{\"x\":1e-400,\"score\":1e-400}", "", "unset", -1, 0},
      // Invalid UTF-8 and lone surrogates read as U+FFFD; valid pairs stay.
      {"{\"name\":\"a\xFF"
       "b\xE2\x82\"}",
       "",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"name":"\ud83d\ude00|\ude00|\ud800\ud83d\ude00|\\ud800|\ud800x"})", "",
       "\xF0\x9F\x98\x80|\xEF\xBF\xBD|\xEF\xBF\xBD\xF0\x9F\x98\x80|\\ud800|\xEF\xBF\xBDx"},
      {"{\"name\":\"\\udc00\xFF\",\"x\":1e400}", "", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Wrong types.
      {R"({"name":1})", "json: cannot unmarshal number into field name of type string"},
      {R"({"count":"1"})", "json: cannot unmarshal string into field count of type int64"},
      {R"({"score":true})", "json: cannot unmarshal bool into field score of type float64"},
      {R"({"flag":{}})", "json: cannot unmarshal object into field flag of type bool"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into field tags of type []string"},
      {R"({"tags":["x",1]})", "json: cannot unmarshal number into field tags of type string"},
      {R"({"note":[]})", "json: cannot unmarshal array into field note of type string"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field count of type int64"},
      {R"({"count":1e3})", "json: cannot unmarshal number 1000.0 into field count of type int64"},
      {R"({"count":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into field count of type int64"},
      {R"({"count":123456789012345678901234567890})",
       "json: cannot unmarshal number 1.2345678901234568e+29 into field count of type int64"},
      {R"({"score":1e400})", "json: cannot unmarshal number into field score of type float64"},
      {"[]", "json: cannot unmarshal array into record"},
      {"1e400", "json: number out of range"},
      // Invalid numbers stay syntax errors even when the wide-number fallback runs.
      {R"({"x":1e400,"y":01})", "invalid JSON: invalid number 01"},
      {R"({"x":1e400,"y":1.})", "invalid JSON: invalid number 1."},
      {R"({"x":1e400,"y":-})", "invalid JSON: invalid number -"},
      {R"({"x":1e400,"y":.5})", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = Decode(c.json);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->count, c.count);
    EXPECT_EQ(r->score, c.score);
    EXPECT_EQ(r->flag, c.flag);
    EXPECT_EQ(r->note, c.note);
    EXPECT_EQ(r->tags, c.tags);
  }
}

// Valid numbers of any length: accepted in members nobody reads, read by value where a field
// takes them, whatever the length of mantissa and exponent.
TEST(JsonReaderTest, LongNumberLiterals) {
  const std::string zeros(655360, '0');
  const std::string one = "1" + zeros + "e-655360";
  auto r = Decode(R"({"x":)" + one + R"(,"y":[0.)" + zeros + R"(1,-)" + one + R"(],"score":)" +
                  one + R"(,"count":2})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->score, 1.0);
  EXPECT_EQ(r->count, 2);

  r = Decode(R"({"score":0.)" + zeros + R"(1,"x":1)" + zeros + "}");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->score, 0.0);

  r = Decode(R"({"count":)" + one + "}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "json: cannot unmarshal number 1.0 into field count of type int64");
}

// Nesting up to kMaxDepth levels is read; one level more is refused.
TEST(JsonReaderTest, NestingLimit) {
  auto nested = [](size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
  };
  EXPECT_TRUE(ParseWhole(nested(kMaxDepth)).has_value());
  EXPECT_TRUE(ParseFirstValue(nested(kMaxDepth) + "x").has_value());
  for (const bool whole : {true, false}) {
    const std::string text = nested(kMaxDepth + 1);
    auto parsed = whole ? ParseWhole(text) : ParseFirstValue(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(
        parsed.error().message().starts_with("invalid JSON: The JSON document was too deep"))
        << parsed.error().message();
  }
}

TEST(JsonReaderTest, MatchField) {
  const std::string_view names[] = {"kind", "Kind", "s", "id"};
  struct Case {
    std::string_view key;
    int want;
  };
  const Case cases[] = {
      {"kind", 0},
      {"Kind", 1},  // exact match beats the earlier case-insensitive one
      {"KIND", 0},
      {"\xE2\x84\xAAind", 0},  // Kelvin sign
      {"S", 2},
      {"\xC5\xBF", 2},  // long s
      {"\xC4\xB1"
       "d",
       -1},  // dotless i
      {"\xC4\xB0"
       "D",
       -1},              // capital I with dot
      {"\xC3\x9F", -1},  // sharp s
      {"kin", -1},
      {"kinds", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchField(c.key, names), c.want) << c.key;
}

TEST(JsonReaderTest, WholeAndFirstValue) {
  struct Case {
    std::string_view text;
    std::string_view whole;  // "ok" or the start of the error
    std::string_view first;  // "ok" (root is the object {"a":1}) or the start of the error
  };
  const Case cases[] = {
      {R"( {"a":1} )", "ok", "ok"},
      {R"({"a":1}})", "invalid character '}' after top-level value", "ok"},
      {R"({"a":1} trailing)", "invalid character 't' after top-level value", "ok"},
      {"{\"a\":1}\xFF", "invalid character byte 0xff after top-level value", "ok"},
      {R"({"a":1)", "unexpected end of JSON input", "unexpected end of JSON input"},
      {R"({"a":"x)", "unexpected end of JSON input", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{\"a\":1}", "invalid JSON", "invalid JSON"},
      {R"({"a":1,})", "invalid JSON", "invalid JSON"},
      {R"([1,,2] x)", "invalid JSON", "invalid JSON"},
      {"tru", "unexpected end of JSON input", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    using Parse = Result<Document> (*)(std::string_view);
    const Parse in_place = [](std::string_view text) {
      std::string padded;
      padded.reserve(text.size() + kParsePadding);
      padded.assign(text);
      return ParseWholeInPlace(padded, padded.capacity() - padded.size());
    };
    const Parse first_in_place = [](std::string_view text) {
      std::string padded;
      padded.reserve(text.size() + kParsePadding);
      padded.assign(text);
      return ParseFirstValueInPlace(padded, padded.capacity() - padded.size());
    };
    const std::pair<Parse, std::string_view> parsers[] = {{&ParseWhole, c.whole},
                                                          {in_place, c.whole},
                                                          {&ParseFirstValue, c.first},
                                                          {first_in_place, c.first}};
    for (auto [parse, want] : parsers) {
      auto doc = parse(c.text);
      if (want == "ok") {
        ASSERT_TRUE(doc.has_value()) << doc.error().message();
        EXPECT_EQ(ToString(doc->root()), R"({"a":1})");
      } else {
        ASSERT_FALSE(doc.has_value());
        EXPECT_TRUE(doc.error().message().starts_with(want)) << doc.error().message();
      }
    }
  }

  // A top-level scalar ends at the first delimiter; elements survive moving the document.
  auto doc = ParseFirstValue("42,");
  ASSERT_TRUE(doc.has_value());
  Document moved = std::move(*doc);
  int64_t n = 0;
  ASSERT_TRUE(ReadInt64(moved.root(), "n", n).has_value());
  EXPECT_EQ(n, 42);
}

TEST(JsonReaderTest, StreamsArrayFiles) {
  testing::TempDir dir;
  const std::string big(5 << 20, 'y');  // larger than the first read window
  const struct {
    std::string bytes;
    bool streamed;
    std::string items;  // the items as compact JSON, joined by " "
  } cases[] = {
      {"[]", true, ""},
      {" [ 1 ,\n\"a\" , {\"k\": [null, true]} ] \n", true, R"(1 "a" {"k":[null,true]})"},
      {"[\"" + big + "\", 2]", true, "<big> 2"},
      {"[\"\\\\\", \"\\\"]\"]", true, R"("\\" "\"]")"},
      {"[1,,2]", false, "1"},
      {"[1] x", false, "1"},
      {"[1", false, "1"},
      {"{}", false, ""},
      {"null", false, ""},
      {"\xEF\xBB\xBF[1]", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60));
    const auto path = dir.path() / "array.json";
    std::ofstream(path, std::ios::binary) << c.bytes;
    std::string items;
    const bool streamed = StreamArrayFile(path, [&](Value item) -> Status {
      const std::string text = ToString(item);
      items += (items.empty() ? "" : " ") + (text.size() > 1000 ? "<big>" : text);
      return {};
    });
    EXPECT_EQ(streamed, c.streamed);
    EXPECT_EQ(items, c.items);
  }
  // Many elements over many read windows: each visited once, in order.
  {
    std::string bytes = "[";
    constexpr int kItems = 5000;
    for (int i = 0; i < kItems; ++i) {
      bytes += (i == 0 ? "" : ",\n") + std::string("[") + std::to_string(i) + ",\"" +
               std::string(static_cast<size_t>(i % 7919), 'p') + "\"]";
    }
    bytes += "]";
    const auto path = dir.path() / "many.json";
    std::ofstream(path, std::ios::binary) << bytes;
    int64_t next = 0;
    const bool streamed = StreamArrayFile(path, [&](Value item) -> Status {
      int64_t index = -1;
      Cursor cursor(item);
      std::string_view key;
      Value first;
      if (cursor.Next(key, first)) (void)ReadInt64(first, "i", index);
      if (index != next) return Fail("out of order");
      ++next;
      return {};
    });
    EXPECT_TRUE(streamed);
    EXPECT_EQ(next, kItems);
  }
  // A refused item stops the walk, and so does a directory or a missing file.
  std::ofstream(dir.path() / "two.json") << "[1, 2]";
  int seen = 0;
  EXPECT_FALSE(StreamArrayFile(dir.path() / "two.json", [&](Value) -> Status {
    ++seen;
    return Fail("no");
  }));
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(StreamArrayFile(dir.path(), [](Value) -> Status { return {}; }));
  EXPECT_FALSE(StreamArrayFile(dir.path() / "missing.json", [](Value) -> Status { return {}; }));
}

// With a wrapper name, an array that is the one member of a top-level object named so is
// streamed as well; an object holding anything else, or no wrapper name, is not.
TEST(JsonReaderTest, StreamsAWrappedArray) {
  testing::TempDir dir;
  const std::string key(5 << 20, 'k');  // a first member name larger than the first window
  const struct {
    std::string bytes;
    std::string wrapper;
    bool streamed;
    std::string items;
  } cases[] = {
      {R"({"conversations":[1,{"a":2}]})", "conversations", true, R"(1 {"a":2})"},
      {" {\n \"Conversations\" :\t[ ] }\n", "conversations", true, ""},
      {R"([3])", "conversations", true, "3"},
      {R"({"conversations":[1]})", "", false, ""},
      {R"({"conversations":[1],"more":2})", "conversations", false, "1"},
      {R"({"other":[1]})", "conversations", false, ""},
      {R"({"conver\u0073ations":[1]})", "conversations", false, ""},
      {R"({"conversations":{}})", "conversations", false, ""},
      {R"({"conversations":[1])", "conversations", false, "1"},
      {R"({"conversations" [1]})", "conversations", false, ""},
      {"{\"" + key + "\":[1]}", "conversations", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60));
    const auto path = dir.path() / "wrapped.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    std::string items;
    const bool streamed = StreamArrayFile(
        path,
        [&](Value item) -> Status {
          items += (items.empty() ? "" : " ") + ToString(item);
          return {};
        },
        {}, c.wrapper);
    EXPECT_EQ(streamed, c.streamed);
    EXPECT_EQ(items, c.items);
  }
}

}  // namespace
}  // namespace ovl::json
