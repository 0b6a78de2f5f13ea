/*
 * Converts the registered clients and the memories to and from one JSON file. Loading parses the
 * whole text, then decodes it through field tables, kDataFields for the top object and
 * kClientFields for each client. Saving writes the same keys by hand, so a key renamed on one side
 * must be renamed on the other or saved data will not load.
 */
#include "devserver/data_file.h"

#include "json/reader.h"
#include "json/writer.h"
#include "platform/files.h"

namespace ovl::devserver {
namespace {

constexpr json::Field<RegisteredClient> kClientFields[] = {
    json::Bind<&RegisteredClient::client_id>("client_id"),
    {"redirect_uris",
     [](json::Value v, std::string_view name, RegisteredClient& out) -> Status {
       std::optional<std::vector<std::string>> uris;
       OVL_TRY(json::ReadStringList(v, name, uris));
       // A list that the reader leaves unset becomes an empty one, so the client still loads.
       out.redirect_uris = uris.value_or(std::vector<std::string>{});
       return {};
     }},
};

Status ReadClients(json::Value value, std::string_view, Data& out) {
  auto is_array = json::ExpectArray(value, "clients");
  if (!is_array) return Fail(is_array.error());
  // There are two ways out without items: an error stops the load, while a plain false leaves the
  // client list empty.
  if (!*is_array) return {};
  // Each client is appended before it is decoded, so a failure can leave a half-filled entry in
  // out. LoadData then returns the error and drops the whole Data.
  return json::ForEachItem(value, [&](json::Value item) -> Status {
    return json::DecodeRecord<RegisteredClient>(item, "client", kClientFields,
                                                out.clients.emplace_back());
  });
}

Status ReadMemories(json::Value value, std::string_view, Data& out) {
  std::optional<std::vector<api::Memory>> memories;
  OVL_TRY(api::Read(value, memories));
  out.memories = memories.value_or(std::vector<api::Memory>{});
  return {};
}

constexpr json::Field<Data> kDataFields[] = {
    {"clients", ReadClients},
    {"memories", ReadMemories},
};

}  // namespace

Result<Data> LoadData(const std::filesystem::path& path) {
  auto bytes = files::ReadFile(path);
  if (!bytes) {
    // Only a missing file counts as empty data. Treating other read errors the same way would let
    // the next save replace a file that exists but could not be read.
    if (files::IsNotFound(bytes.error())) return Data{};
    return Wrap("reading " + path.string(), bytes.error());
  }
  auto doc = json::ParseWhole(*bytes);
  if (!doc) return Wrap("parsing " + path.string(), doc.error());
  Data data;
  if (auto read = json::DecodeRecord<Data>(doc->root(), "data file", kDataFields, data); !read) {
    return Wrap("parsing " + path.string(), read.error());
  }
  return data;
}

// Both lists are written out in full on each call, so the caller passes the complete current
// state, and the cost grows with everything stored.
Status SaveData(const std::filesystem::path& path, const std::vector<RegisteredClient>& clients,
                const std::vector<api::Memory>& memories) {
  std::string bytes;
  json::Writer w(bytes, json::Layout::kIndented);
  w.BeginObject();
  w.Key("clients");
  w.BeginArray();
  for (const RegisteredClient& c : clients) {
    w.BeginObject();
    w.Member("client_id", c.client_id);
    w.Key("redirect_uris");
    w.StringArray(c.redirect_uris);
    w.EndObject();
  }
  w.EndArray();
  w.Key("memories");
  w.BeginArray();
  for (const api::Memory& m : memories) api::Write(w, m);
  w.EndArray();
  w.EndObject();
  bytes += '\n';
  if (auto written = files::WriteFileAtomic(path, bytes, files::Permissions::kOwnerOnly);
      !written) {
    return Wrap("writing " + path.string(), written.error());
  }
  return {};
}

}  // namespace ovl::devserver
