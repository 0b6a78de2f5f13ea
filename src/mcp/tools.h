#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "api/client.h"
#include "json/reader.h"

// The seven tools of `ovr mcp`: their descriptions for tools/list and their calls, each one
// request of the memory service through api::Client.
namespace ovl::mcp {

// Bounds of the result budget (--max-result-bytes) and its default.
inline constexpr size_t kMinResultBytes = size_t{4} << 10;
inline constexpr size_t kMaxResultBytes = size_t{4} << 20;
inline constexpr size_t kDefaultResultBytes = size_t{32} << 10;

// Levels of the tree shown at most, whatever max_depth asks.
inline constexpr int64_t kMaxTreeDepth = 64;

// The tools array of tools/list as compact JSON: every tool in its fixed order with its
// title, description, input and output schemas and annotations.
const std::string& ToolsJSON();

// Whether `name` is one of the tools.
bool IsTool(std::string_view name);

// What a call needs besides its arguments.
struct CallSettings {
  // The most bytes the result's JSON may take as the text of the answer (escaped as a JSON
  // string); the structured copy is never larger.
  size_t budget = kDefaultResultBytes;
  // Given to a stored memory that names no provenance of its own.
  std::string provenance;
};

// The outcome of a call: the structured result as compact JSON, or the failure's message
// (argument checks, the service's errors) for a result with isError.
struct ToolOutcome {
  bool is_error = false;
  std::string json;     // the structured content; empty for an error
  std::string message;  // the error's text
  // `json` as written inside a JSON string (Escaped), when the tool made it while measuring
  // its result; empty: not made.
  std::string escaped;
};

// Checks the arguments of `name` (which IsTool) without sending anything: the message of the
// first fault, empty when they are good. `arguments` is an object, or null for none.
std::string CheckArguments(std::string_view name, json::Value arguments);

// Runs the tool `name` with `arguments` (checked by CheckArguments first) against `client`.
ToolOutcome CallTool(std::string_view name, json::Value arguments, api::Client& client,
                     const CallSettings& settings);

// `compact` as written inside a JSON string (AppendQuoted without the quotes).
std::string Escaped(std::string_view compact);
// The size of `compact` once written inside a JSON string (without the quotes).
size_t QuotedSize(std::string_view compact);

}  // namespace ovl::mcp
