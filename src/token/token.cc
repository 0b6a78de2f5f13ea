#include "token/token.h"

#include <array>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace ovl::token {

bool Token::IsExpired(int64_t now) const {
  if (ObtainedAt == 0) return true;
  return ObtainedAt + ExpiresIn - kExpiryMarginSeconds < now;
}

std::optional<int64_t> Token::ExpiresAt() const {
  if (ObtainedAt == 0) return std::nullopt;
  return ObtainedAt + ExpiresIn;
}

Token FromResponse(const oauth::TokenResponse& response, int64_t now) {
  Token t;
  t.AccessToken = response.access_token;
  t.RefreshToken = response.refresh_token;
  t.TokenType = response.token_type;
  t.ExpiresIn = response.expires_in;
  t.ObtainedAt = now;
  return t;
}

std::string Encode(const Token& t) {
  std::string out;
  json::Writer w(out, json::Layout::kIndented);
  w.BeginObject();
  w.Member("access_token", t.AccessToken);
  w.Member("refresh_token", t.RefreshToken);
  w.Member("token_type", t.TokenType);
  w.Member("expires_in", t.ExpiresIn);
  w.Member("obtained_at", t.ObtainedAt);
  w.EndObject();
  return out;
}

Result<Token> Decode(std::string_view bytes) {
  auto doc = json::ParseWhole(bytes);
  if (!doc) return Fail(doc.error());
  static constexpr std::array<std::string_view, 5> kNames = {
      "access_token", "refresh_token", "token_type", "expires_in", "obtained_at"};
  Token t;
  OVL_TRY(json::DecodeFields(doc->root(), "token", kNames, [&](size_t i, json::Element v) {
    switch (i) {
      case 0:
        return json::ReadString(v, kNames[i], t.AccessToken);
      case 1:
        return json::ReadString(v, kNames[i], t.RefreshToken);
      case 2:
        return json::ReadString(v, kNames[i], t.TokenType);
      case 3:
        return json::ReadInt64(v, kNames[i], t.ExpiresIn);
      default:
        return json::ReadInt64(v, kNames[i], t.ObtainedAt);
    }
  }));
  return t;
}

Status Token::Store(const std::filesystem::path& path) const {
  const std::string bytes = Encode(*this);
  if (auto made = files::MakeDirs(path.parent_path(), 0755); !made) {
    return Wrap("creating token directory", made.error());
  }
  if (auto written = files::WriteFileAtomic(path, bytes, 0600); !written) {
    return Wrap("writing token file", written.error());
  }
  return {};
}

Result<std::optional<Token>> Load(const std::filesystem::path& path) {
  auto bytes = files::ReadFile(path);
  if (!bytes) {
    if (files::IsNotFound(bytes.error())) return std::optional<Token>();
    return Wrap("reading token file", bytes.error());
  }
  auto token = Decode(*bytes);
  if (!token) return Wrap("parsing token file", token.error());
  return std::optional<Token>(std::move(*token));
}

Manager::Manager(const config::Config& config, Clock now) : config_(config), now_(std::move(now)) {}

Status Manager::Load() {
  auto loaded = token::Load(config_.TokenPath());
  if (!loaded) return Fail(loaded.error());
  token_ = std::move(*loaded);
  return {};
}

Result<std::optional<Token>> Manager::Get() {
  if (!token_) OVL_TRY(Load());
  return token_;
}

void Manager::Set(Token token) { token_ = std::move(token); }

bool Manager::IsLoggedIn() {
  auto token = Get();
  return token && *token && (*token)->IsValid();
}

bool Manager::NeedsRefresh() {
  auto token = Get();
  return token && *token && (*token)->HasRefreshToken() && (*token)->IsExpired(now_());
}

Status Manager::Save() const {
  if (!token_) return Fail("no token to save");
  return token_->Store(config_.TokenPath());
}

}  // namespace ovl::token
