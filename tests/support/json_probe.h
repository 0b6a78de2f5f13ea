#pragma once

#include <string>
#include <string_view>

// Reading single values out of JSON texts in tests.
namespace ovl::testing {

// The member `key` of the JSON object `text`: a string as its text, an integer or boolean as
// its JSON text, other values as their type name; "<absent>" when missing and
// "<not an object: text>" when `text` is not a JSON object.
std::string JsonMember(const std::string& text, std::string_view key);

// The same for a member of a member: JsonMember2(text, "data", "id").
std::string JsonMember2(const std::string& text, std::string_view outer, std::string_view key);

// The `content` of each object of the list `text` holds (or of its member `list` when not
// empty), joined by ";".
std::string JsonContents(const std::string& text, std::string_view list = "");

}  // namespace ovl::testing
