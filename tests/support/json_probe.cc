/*
 * Parses a JSON text afresh on each call and boils the part asked for down to one string, with
 * failures returned as bracketed markers in place of a value, so a test can compare everything
 * with a single string equality.
 */
#include "support/json_probe.h"

#include "json/reader.h"

namespace ovl::testing {

namespace {

// The first accessor that yields a value wins, and quotes are not kept: the string "5" and the
// integer 5 both come out as 5.
std::string Describe(json::Value value) {
  if (auto text = value.AsString()) return std::string(*text);
  if (auto number = value.AsInt64()) return std::to_string(*number);
  if (auto flag = value.AsBool()) return *flag ? "true" : "false";
  return std::string(json::TypeName(value));
}

}  // namespace

std::string JsonMember(const std::string& text, std::string_view key) {
  auto doc = json::ParseWhole(text);
  if (!doc || !doc->root().IsObject()) return "<not an object: " + text + ">";
  auto found = doc->root().Find(key);
  return found ? Describe(*found) : "<absent>";
}

std::string JsonMember2(const std::string& text, std::string_view outer, std::string_view key) {
  auto doc = json::ParseWhole(text);
  if (!doc || !doc->root().IsObject()) return "<not an object: " + text + ">";
  auto inner = doc->root().Find(outer);
  // A missing outer member gives the same marker as a missing inner one.
  if (!inner) return "<absent>";
  auto found = inner->Find(key);
  return found ? Describe(*found) : "<absent>";
}

std::string JsonContents(const std::string& text, std::string_view list) {
  auto doc = json::ParseWhole(text);
  if (!doc) return "<not JSON: " + text + ">";
  json::Value items = doc->root();
  if (!list.empty()) {
    auto found = items.Find(list);
    if (!found) return "<no list: " + text + ">";
    items = *found;
  }
  if (!items.IsArray()) return "<no list: " + text + ">";
  std::string joined;
  (void)json::ForEachItem(items, [&](json::Value m) -> Status {
    auto content = m.Find("content");
    // An item without a string content still adds its ";", so positions hold: [{"content":"a"},{}]
    // gives "a;;", and an empty list gives "".
    joined += (content && content->AsString() ? std::string(*content->AsString()) : "") + ";";
    return {};
  });
  return joined;
}

}  // namespace ovl::testing
