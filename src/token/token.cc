#include "token/token.h"

#include <algorithm>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace ovl::token {

namespace {

// The members come from a file users edit and from the server's answer: they are brought
// into range before any arithmetic, so no value of either can overflow. A lifetime counts
// as 0 to 10 years, an instant as within 10,000 years of 1970.
constexpr int64_t kMaxLifetime = int64_t{10} * 366 * 86400;
constexpr int64_t kMaxInstant = int64_t{10000} * 366 * 86400;

int64_t SaneEnd(int64_t obtained_at, int64_t expires_in) {
  return std::clamp(obtained_at, -kMaxInstant, kMaxInstant) +
         std::clamp(expires_in, int64_t{0}, kMaxLifetime);
}

}  // namespace

bool Token::IsExpired(int64_t now) const {
  if (obtained_at == 0) return true;
  return SaneEnd(obtained_at, expires_in) - kExpiryMarginSeconds < now;
}

std::optional<int64_t> Token::ExpiresAt() const {
  if (obtained_at == 0) return std::nullopt;
  return SaneEnd(obtained_at, expires_in);
}

Token FromResponse(const auth::TokenResponse& response, int64_t now) {
  Token t;
  t.access_token = response.access_token;
  t.refresh_token = response.refresh_token;
  t.token_type = response.token_type;
  t.expires_in = response.expires_in;
  t.obtained_at = now;
  return t;
}

std::string Encode(const Token& t) {
  std::string out;
  json::Writer w(out, json::Layout::kIndented);
  w.BeginObject();
  w.Member("access_token", t.access_token);
  w.Member("refresh_token", t.refresh_token);
  w.Member("token_type", t.token_type);
  w.Member("expires_in", t.expires_in);
  w.Member("obtained_at", t.obtained_at);
  w.EndObject();
  return out;
}

Result<Token> Decode(std::string_view bytes) {
  auto doc = json::ParseWhole(bytes);
  if (!doc) return Fail(doc.error());
  static constexpr json::Field<Token> kFields[] = {
      json::Bind<&Token::access_token>("access_token"),
      json::Bind<&Token::refresh_token>("refresh_token"),
      json::Bind<&Token::token_type>("token_type"),
      json::Bind<&Token::expires_in>("expires_in"),
      json::Bind<&Token::obtained_at>("obtained_at"),
  };
  Token t;
  OVL_TRY(json::DecodeRecord<Token>(doc->root(), "token", kFields, t));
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
