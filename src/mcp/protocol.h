#pragma once

#include <array>
#include <string>
#include <string_view>

#include "json/reader.h"

// JSON-RPC 2.0 as the Model Context Protocol uses it on stdio: one message per line, read
// into a Message, and answers written as one line of compact JSON.
namespace ovl::mcp {

// The revisions that open with initialize, oldest first; the last one is offered to a client
// that asks for another.
inline constexpr std::array<std::string_view, 2> kSessionVersions = {"2025-06-18", "2025-11-25"};
// The stateless revision: no initialize, a version in every request's _meta.
inline constexpr std::string_view kStatelessVersion = "2026-07-28";
// Every revision served, as a JSON array.
inline constexpr std::string_view kSupportedVersionsJSON =
    R"(["2025-06-18","2025-11-25","2026-07-28"])";

// Keys of a request's _meta in the stateless revision.
inline constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kUnsupportedVersion = -32022;

// One line of input. Member and method names are matched exactly.
struct Message {
  enum class Kind {
    kRequest,       // method and id: answered
    kNotification,  // method, no id: never answered
    kResponse,      // an answer to a request of ours (none are sent): ignored
    kInvalid,       // answered with `code` and `error`
  };
  Kind kind = Kind::kInvalid;
  // The id as JSON text, echoed as received: a string ("\"a\"") or an integer ("7"); "null"
  // when there is none or it was not usable.
  std::string id = "null";
  std::string method;
  json::Value params;  // an object, or null when absent
  int code = 0;
  std::string error;
  json::Document document;  // holds params
};

// Reads one line: an object with "jsonrpc": "2.0", a string method, an id that is a string
// or an integer, and params that are an object. A line that is not JSON is kParseError; an
// array (a batch) or another malformed message kInvalidRequest; params of another type
// kInvalidParams.
Message ParseMessage(std::string_view line);

// {"jsonrpc":"2.0","id":<id>,"result":<result>} (result: compact JSON).
std::string ResultLine(std::string_view id, std::string_view result);
// {"jsonrpc":"2.0","id":<id>,"error":{"code":..,"message":..,"data":<data>}}; no data when
// `data` is empty.
std::string ErrorLine(std::string_view id, int code, std::string_view message,
                      std::string_view data = {});

// A member of an object that is a string, or empty.
std::string_view StringMember(json::Value object, std::string_view key);

}  // namespace ovl::mcp
