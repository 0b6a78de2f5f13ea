// JSON-RPC messages of `ovr mcp`: reading a line, writing an answer line.
#include "mcp/protocol.h"

#include <string>
#include <utility>

#include "json/writer.h"

namespace ovl::mcp {

namespace {

// Turns one line of input into a Message and builds the lines that answer it. ParseMessage goes
// through its checks in order, and a failed one hands the half-filled message to Invalid, which
// keeps the id read so far and adds the code and text for an error answer. The id is held as JSON
// text, so ResultLine and ErrorLine can put it in without escaping. Both only build text; sending
// it, line feed included, is left to the caller.
Message Invalid(Message message, int code, std::string error) {
  message.kind = Message::Kind::kInvalid;
  message.code = code;
  message.error = std::move(error);
  return message;
}

}  // namespace

Message ParseMessage(std::string_view line) {
  Message message;
  auto parsed = json::ParseWhole(line);
  if (!parsed)
    return Invalid(std::move(message), kParseError, "Parse error: " + parsed.error().message());
  message.document = std::move(*parsed);
  const json::Value root = message.document.root();
  if (root.IsArray()) {
    return Invalid(std::move(message), kInvalidRequest,
                   "Invalid Request: batches are not supported");
  }
  if (!root.IsObject()) {
    return Invalid(std::move(message), kInvalidRequest, "Invalid Request: not an object");
  }
  // The id is read before the members below are checked, so that a later refusal can still carry
  // it.
  const auto id = root.Find("id");
  if (id) {
    if (auto text = id->AsString()) {
      // AppendQuoted adds to what is there, so the default null has to go first; otherwise the id
      // "a" would come out as null"a".
      message.id.clear();
      json::AppendQuoted(message.id, *text);
    } else if (auto whole = id->AsInt64()) {
      message.id = std::to_string(*whole);
    } else {
      return Invalid(std::move(message), kInvalidRequest,
                     "Invalid Request: id must be a string or an integer");
    }
  }
  const auto version = root.Find("jsonrpc");
  if (!version || version->AsString() != "2.0") {
    return Invalid(std::move(message), kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  const auto method = root.Find("method");
  if (!method) {
    if (id && (root.Find("result") || root.Find("error"))) {
      message.kind = Message::Kind::kResponse;
      return message;
    }
    return Invalid(std::move(message), kInvalidRequest, "Invalid Request: no method");
  }
  const auto name = method->AsString();
  if (!name)
    return Invalid(std::move(message), kInvalidRequest, "Invalid Request: method must be a string");
  message.method = *name;
  message.kind = id ? Message::Kind::kRequest : Message::Kind::kNotification;
  if (const auto params = root.Find("params"); params && !params->IsNull()) {
    if (!params->IsObject()) {
      // It goes on as a notification with params left null; Invalid would make it kInvalid, which
      // gets an answer.
      if (!id) return message;  // a notification is never answered
      return Invalid(std::move(message), kInvalidParams, "Invalid params: not an object");
    }
    message.params = *params;
  }
  return message;
}

// Both arguments go in as they are and must already be JSON: id 7 and result {} give
// {"jsonrpc":"2.0","id":7,"result":{}}.
std::string ResultLine(std::string_view id, std::string_view result) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":";
  line.append(id).append(",\"result\":").append(result).append("}");
  return line;
}

std::string ErrorLine(std::string_view id, int code, std::string_view message,
                      std::string_view data) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":";
  line.append(id).append(",\"error\":{\"code\":").append(std::to_string(code));
  line.append(",\"message\":");
  // Only the message is plain text and escaped here; id and data must already be JSON.
  json::AppendQuoted(line, message);
  if (!data.empty()) line.append(",\"data\":").append(data);
  line.append("}}");
  return line;
}

std::string_view StringMember(json::Value object, std::string_view key) {
  if (auto member = object.Find(key)) return member->AsString().value_or("");
  return {};
}

}  // namespace ovl::mcp
