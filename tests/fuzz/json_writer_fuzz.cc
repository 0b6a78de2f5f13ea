// The JSON writer: a document built from the input by writer calls must read back, through
// a strict parser written independently, as exactly the values written, in both layouts
// and whether written to a string or a stream; and the output must keep the escaping rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "json/writer.h"

namespace {

using ovl::fuzz::CharLength;
using ovl::fuzz::Show;
using ovl::fuzz::Value;

constexpr int kMaxDepth = 24;
constexpr int kMaxValues = 400;

// What a string reads back as: each byte outside well-formed UTF-8 becomes U+FFFD.
std::string Repaired(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t len = CharLength(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Writes a value chosen by the input to both writers and returns what it must read back as.
class Builder {
 public:
  Builder(FuzzedDataProvider& input, std::initializer_list<ovl::json::Writer*> writers)
      : input_(input), writers_(writers) {}

  Value Build(int depth) {
    Value v;
    ++values_;
    const int kind = depth >= kMaxDepth || values_ >= kMaxValues
                         ? input_.ConsumeIntegralInRange(0, 4)
                         : input_.ConsumeIntegralInRange(0, 6);
    switch (kind) {
      case 0:
        for (auto* w : writers_) w->Null();
        break;
      case 1:
        v.kind = Value::Kind::kBool;
        v.boolean = input_.ConsumeBool();
        for (auto* w : writers_) w->Bool(v.boolean);
        break;
      case 2: {
        const auto n = input_.ConsumeIntegral<int64_t>();
        v.kind = Value::Kind::kNumber;
        v.text = std::to_string(n);
        for (auto* w : writers_) w->Int(n);
        break;
      }
      case 3: {
        // Any bit pattern: NaN, infinities, subnormals and negative zero included.
        const auto d = std::bit_cast<double>(input_.ConsumeIntegral<uint64_t>());
        for (auto* w : writers_) w->Double(d);
        if (std::isfinite(d)) {
          v.kind = Value::Kind::kNumber;
          v.text = "=" + std::to_string(doubles_.size());  // checked by value, see Compare
          doubles_.push_back(d);
        }
        break;
      }
      case 4: {
        const std::string s = input_.ConsumeRandomLengthString(64);
        v.kind = Value::Kind::kString;
        v.text = Repaired(s);
        for (auto* w : writers_) w->String(s);
        break;
      }
      case 5: {
        v.kind = Value::Kind::kArray;
        for (auto* w : writers_) w->BeginArray();
        const int n = input_.ConsumeIntegralInRange(0, 8);
        for (int i = 0; i < n; ++i) v.items.push_back(Build(depth + 1));
        for (auto* w : writers_) w->EndArray();
        break;
      }
      default: {
        v.kind = Value::Kind::kObject;
        for (auto* w : writers_) w->BeginObject();
        const int n = input_.ConsumeIntegralInRange(0, 8);
        for (int i = 0; i < n; ++i) {
          const std::string key = input_.ConsumeRandomLengthString(16);
          for (auto* w : writers_) w->Key(key);
          Value member = Build(depth + 1);
          v.keys.push_back(Repaired(key));
          v.items.push_back(std::move(member));
        }
        for (auto* w : writers_) w->EndObject();
        break;
      }
    }
    return v;
  }

  double DoubleOf(const Value& v) const { return doubles_[std::stoul(v.text.substr(1))]; }

 private:
  FuzzedDataProvider& input_;
  std::vector<ovl::json::Writer*> writers_;
  std::vector<double> doubles_;
  int values_ = 0;
};

// The number form: shortest round trip, exponent form below 1e-6 and from 1e21.
void CheckDouble(double want, const std::string& text) {
  const double back = std::strtod(text.c_str(), nullptr);
  FUZZ_CHECK(back == want && std::signbit(back) == std::signbit(want),
             text + " for " + std::to_string(want));
  const double magnitude = std::fabs(want);
  const bool exponent = text.find_first_of("eE") != std::string::npos;
  FUZZ_CHECK(exponent == (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)), text);
  // As many significant digits as the shortest decimal that reads back as the value.
  std::string digits;
  for (const char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9') digits += c;
  }
  const size_t first = digits.find_first_not_of('0');
  const size_t last = digits.find_last_not_of('0');
  const size_t significant = first == std::string::npos ? 1 : last - first + 1;
  char buf[40];
  size_t shortest = 17;
  for (int n = 1; n < 17; ++n) {
    std::snprintf(buf, sizeof buf, "%.*e", n - 1, want);
    if (std::strtod(buf, nullptr) == want) {
      shortest = static_cast<size_t>(n);
      break;
    }
  }
  FUZZ_CHECK(significant <= shortest, text + " has " + std::to_string(significant) +
                                          " significant digits, shortest " +
                                          std::to_string(shortest));
}

void Compare(const Builder& builder, const Value& want, const Value& got, const std::string& doc) {
  if (want.kind == Value::Kind::kNumber && want.text.starts_with('=')) {
    FUZZ_CHECK(got.kind == Value::Kind::kNumber, Show(doc));
    CheckDouble(builder.DoubleOf(want), got.text);
    return;
  }
  FUZZ_CHECK(want.kind == got.kind, Show(doc));
  switch (want.kind) {
    case Value::Kind::kBool:
      FUZZ_CHECK(want.boolean == got.boolean, Show(doc));
      break;
    case Value::Kind::kNumber:
    case Value::Kind::kString:
      FUZZ_CHECK(want.text == got.text, Show(got.text) + " in " + Show(doc));
      break;
    case Value::Kind::kArray:
    case Value::Kind::kObject:
      FUZZ_CHECK(want.keys == got.keys && want.items.size() == got.items.size(), Show(doc));
      for (size_t i = 0; i < want.items.size(); ++i) {
        Compare(builder, want.items[i], got.items[i], doc);
      }
      break;
    case Value::Kind::kNull:
      break;
  }
}

// The escaping rules, on the raw output: no "<", ">", "&", U+2028, U+2029 or control
// character written as itself, lower-case hex in "\u" escapes, and (compact layout) no
// white space outside strings.
void CheckOutputRules(const std::string& doc, bool compact) {
  FUZZ_CHECK(ovl::fuzz::IsValidUtf8(doc), Show(doc));
  FUZZ_CHECK(doc.find_first_of("<>&") == std::string::npos, Show(doc));
  FUZZ_CHECK(doc.find("\xE2\x80\xA8") == std::string::npos, Show(doc));
  FUZZ_CHECK(doc.find("\xE2\x80\xA9") == std::string::npos, Show(doc));
  bool in_string = false;
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto c = static_cast<unsigned char>(doc[i]);
    if (!in_string) {
      FUZZ_CHECK(c != '\t' && c != '\r', Show(doc));
      if (compact) FUZZ_CHECK(c != ' ' && c != '\n', Show(doc));
      in_string = c == '"';
      continue;
    }
    FUZZ_CHECK(c >= 0x20, Show(doc));
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      ++i;
      if (i < doc.size() && doc[i] == 'u') {
        for (size_t k = i + 1; k < i + 5 && k < doc.size(); ++k) {
          FUZZ_CHECK(!(doc[k] >= 'A' && doc[k] <= 'F'), Show(doc));
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::string indented;
  std::string compact;
  std::ostringstream stream;
  ovl::json::Writer w_indented(indented, ovl::json::Layout::kIndented);
  ovl::json::Writer w_compact(compact, ovl::json::Layout::kCompact);
  ovl::json::Writer w_stream(stream, ovl::json::Layout::kIndented);
  Builder builder(input, {&w_indented, &w_compact, &w_stream});
  const Value want = builder.Build(0);
  w_stream.Flush();
  w_indented.Flush();
  w_compact.Flush();

  FUZZ_CHECK(stream.str() == indented, Show(indented));
  for (const std::string* doc : {&indented, &compact}) {
    CheckOutputRules(*doc, doc == &compact);
    const auto got = ovl::fuzz::ParseStrict(*doc);
    FUZZ_CHECK(got.has_value(), Show(*doc));
    Compare(builder, want, *got, *doc);
  }

  // A single string quoted on its own reads back repaired.
  const std::string text = input.ConsumeRemainingBytesAsString();
  std::string quoted;
  ovl::json::AppendQuoted(quoted, text);
  const auto got = ovl::fuzz::ParseStrict(quoted);
  FUZZ_CHECK(got && got->kind == Value::Kind::kString && got->text == Repaired(text), Show(quoted));
  CheckOutputRules(quoted, true);
  return 0;
}
