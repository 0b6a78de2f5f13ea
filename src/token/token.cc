#include "token/token.h"

#include <algorithm>

#include "auth/grants.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace ovl::token {

namespace {

// Room reserved for a refreshed token before the refresh is sent; far above any real
// token file, and trimmed to the contents when written.
constexpr size_t kTokenFileReserve = 64 * 1024;

int64_t BoundedExpiresIn(int64_t v) { return std::clamp<int64_t>(v, 0, kMaxExpiresIn); }
int64_t BoundedObtainedAt(int64_t v) { return std::clamp<int64_t>(v, 0, kMaxObtainedAt); }

// The token file's lock, its directory created first. Fails like Token::Store.
Result<files::FileLock> LockTokenFile(const std::filesystem::path& path) {
  if (auto made = files::MakeDirs(path.parent_path(), files::Permissions::kOthersRead); !made) {
    return Wrap("creating token directory", made.error());
  }
  auto lock = files::FileLock::Acquire(path);
  if (!lock) return Wrap("writing token file", lock.error());
  return lock;
}

}  // namespace

bool Token::IsExpired(int64_t now) const {
  const int64_t start = BoundedObtainedAt(obtained_at);
  if (start == 0) return true;
  return start + BoundedExpiresIn(expires_in) - kExpiryMarginSeconds < now;
}

std::optional<int64_t> Token::ExpiresAt() const {
  const int64_t start = BoundedObtainedAt(obtained_at);
  if (start == 0) return std::nullopt;
  return start + BoundedExpiresIn(expires_in);
}

Token Bounded(Token token) {
  token.expires_in = BoundedExpiresIn(token.expires_in);
  token.obtained_at = BoundedObtainedAt(token.obtained_at);
  return token;
}

Token FromResponse(const auth::TokenResponse& response, int64_t now) {
  Token t;
  t.access_token = response.access_token;
  t.refresh_token = response.refresh_token;
  t.token_type = response.token_type;
  t.expires_in = response.expires_in;
  t.obtained_at = now;
  return Bounded(std::move(t));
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
  return Bounded(std::move(t));
}

Status Token::Store(const std::filesystem::path& path) const {
  const std::string bytes = Encode(*this);
  if (auto made = files::MakeDirs(path.parent_path(), files::Permissions::kOthersRead); !made) {
    return Wrap("creating token directory", made.error());
  }
  if (auto written = files::WriteFileAtomic(path, bytes, files::Permissions::kOwnerOnly);
      !written) {
    return Wrap("writing token file", written.error());
  }
  return {};
}

Result<std::optional<Token>> Load(const std::filesystem::path& path) {
  auto bytes = files::ReadFile(path, files::Links::kRefuse);
  if (!bytes) {
    if (files::IsNotFound(bytes.error())) return std::optional<Token>();
    return Wrap("reading token file", bytes.error());
  }
  auto token = Decode(*bytes);
  if (!token) return Wrap("parsing token file", Error::Wrap(path.string(), token.error()));
  return std::optional<Token>(std::move(*token));
}

Result<bool> Remove(const std::filesystem::path& path) {
  auto lock = files::FileLock::Acquire(path);
  if (!lock) {
    // No directory, so no lock file: there is no token file either.
    if (files::IsNotFound(lock.error())) return false;
    return Wrap("removing token file", lock.error());
  }
  files::RemoveLeftoverTemporaries(path);
  // Only a file is removed: a directory in the token file's place is an error, not a target.
  auto removed = files::Remove(path);
  if (!removed) return Wrap("removing token file", std::move(removed).error());
  return *removed;
}

Manager::Manager(const config::Config& config, Clock now) : config_(config), now_(std::move(now)) {}

void Manager::Warn(std::string_view text) {
  if (warnings_ != nullptr) *warnings_ << text << "\n" << std::flush;
}

Result<std::optional<Token>> Manager::ReadFile() {
  const std::filesystem::path path = config_.TokenPath();
  auto loaded = token::Load(path);
  if (loaded && *loaded) {
    // A token file others can read gives the login away; tighten it as soon as it is seen.
    if (auto tightened = files::RestrictPermissions(path, files::Permissions::kOwnerOnly);
        !tightened && !warned_mode_) {
      warned_mode_ = true;
      Warn("Warning: could not make the token file private: " + tightened.error().message());
    }
  }
  return loaded;
}

Status Manager::Load() {
  auto loaded = ReadFile();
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

Status Manager::Save() {
  if (!token_) return Fail("no token to save");
  const std::filesystem::path path = config_.TokenPath();
  auto lock = LockTokenFile(path);
  if (!lock) return Fail(lock.error());
  files::RemoveLeftoverTemporaries(path);
  return token_->Store(path);
}

bool Manager::Stale(const Token& token, const std::optional<std::string>& rejected) const {
  if (rejected && token.access_token == *rejected) return true;
  return token.HasRefreshToken() && token.IsExpired(now_());
}

Status Manager::Refresh(Refresher refresh, const std::optional<std::string>& rejected) {
  const std::filesystem::path path = config_.TokenPath();
  auto lock = LockTokenFile(path);
  if (!lock) return Wrap("saving refreshed token", lock.error());

  // The file, not what this run read at start-up, says which token is current: another run
  // may have refreshed (and the server rotated the refresh token) since.
  auto on_file = ReadFile();
  if (!on_file) return Fail(on_file.error());
  Token current;
  if (*on_file && (*on_file)->IsValid()) {
    current = std::move(**on_file);
  } else if (token_ && token_->IsValid()) {
    current = *token_;  // the file was never written: this run's token is the only one
  } else {
    return Fail("not logged in");
  }
  if (!Stale(current, rejected)) {
    token_ = std::move(current);
    return {};
  }

  // The server may switch to a new refresh token the moment it answers: make sure the
  // answer can be kept before asking.
  files::RemoveLeftoverTemporaries(path);
  auto pending =
      files::PendingReplacement::Prepare(path, files::Permissions::kOwnerOnly, kTokenFileReserve);
  if (!pending) {
    return Wrap("saving refreshed token", Error::Wrap("writing token file", pending.error()));
  }

  auto fresh = refresh(current);
  if (!fresh) {
    const auth::RefreshRefusal* refusal = fresh.error().Find<auth::RefreshRefusal>();
    if (refusal == nullptr || refusal->error != "invalid_grant") return Fail(fresh.error());
    // The refresh token was spent elsewhere: a writer that did not take the lock may have
    // stored its successor.
    auto again = ReadFile();
    if (!again || !*again || !(*again)->IsValid() ||
        ((*again)->refresh_token == current.refresh_token &&
         (*again)->access_token == current.access_token)) {
      return Fail(fresh.error());
    }
    if (!Stale(**again, rejected)) {
      token_ = std::move(**again);
      return {};
    }
    fresh = refresh(**again);
    if (!fresh) return Fail(fresh.error());
  }

  // The server may have retired the old refresh token already: until the new one has the
  // file's name, a killed run loses the login. The rename comes first, the sync after it.
  token_ = Bounded(std::move(*fresh));
  if (auto written =
          pending->Commit(Encode(*token_), files::PendingReplacement::Sync::kAfterRename);
      !written) {
    const Error cause =
        Error::Wrap("saving refreshed token", Error::Wrap("writing token file", written.error()));
    Warn(std::string(kLoginNotSaved) + cause.message());
  }
  return {};
}

}  // namespace ovl::token
