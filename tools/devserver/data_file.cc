#include "devserver/data_file.h"

#include <array>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace ovl::devserver {
namespace {

Status ReadClient(json::Element value, RegisteredClient& out) {
  static constexpr std::array<std::string_view, 2> kNames = {"client_id", "redirect_uris"};
  return json::DecodeFields(value, "client", kNames, [&](size_t i, json::Element member) -> Status {
    if (i == 0) return json::ReadString(member, kNames[0], out.client_id);
    std::optional<std::vector<std::string>> uris;
    OVL_TRY(json::ReadStringList(member, kNames[1], uris));
    out.redirect_uris = uris.value_or(std::vector<std::string>{});
    return {};
  });
}

Status ReadData(json::Element root, Data& out) {
  static constexpr std::array<std::string_view, 2> kNames = {"clients", "memories"};
  return json::DecodeFields(root, "data file", kNames,
                            [&](size_t i, json::Element member) -> Status {
                              if (i == 0) {
                                auto is_array = json::ExpectArray(member, "clients");
                                if (!is_array) return Fail(is_array.error());
                                if (!*is_array) return {};
                                for (json::Element item : json::Items(member)) {
                                  RegisteredClient client;
                                  OVL_TRY(ReadClient(item, client));
                                  out.clients.push_back(std::move(client));
                                }
                                return {};
                              }
                              std::optional<std::vector<api::Memory>> memories;
                              OVL_TRY(api::Read(member, memories));
                              out.memories = memories.value_or(std::vector<api::Memory>{});
                              return {};
                            });
}

}  // namespace

Result<Data> LoadData(const std::filesystem::path& path) {
  auto bytes = files::ReadFile(path);
  if (!bytes) {
    if (files::IsNotFound(bytes.error())) return Data{};
    return Wrap("reading " + path.string(), bytes.error());
  }
  auto doc = json::ParseWhole(*bytes);
  if (!doc) return Wrap("parsing " + path.string(), doc.error());
  Data data;
  if (auto read = ReadData(doc->root(), data); !read) {
    return Wrap("parsing " + path.string(), read.error());
  }
  return data;
}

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
  if (auto written = files::WriteFileAtomic(path, bytes, 0600); !written) {
    return Wrap("writing " + path.string(), written.error());
  }
  return {};
}

}  // namespace ovl::devserver
