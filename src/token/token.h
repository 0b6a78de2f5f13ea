#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "auth/records.h"
#include "base/error.h"
#include "base/function_ref.h"
#include "config/config.h"
#include "platform/clock.h"

namespace ovl::token {

// A token counts as expired this many seconds before the end of its lifetime.
inline constexpr int64_t kExpiryMarginSeconds = 300;

// The ranges that expires_in and obtained_at are brought into, from answers and from the
// token file alike, before any arithmetic: a lifetime of at most ten years, and a time
// between the epoch and ten years before the end of the year 9999. Within them no value
// anyone writes can overflow the expiry arithmetic.
inline constexpr int64_t kMaxExpiresIn = int64_t{10} * 366 * 24 * 3600;
inline constexpr int64_t kMaxObtainedAt = int64_t{253402300799} - kMaxExpiresIn;

// One OAuth token as kept in the token file, members in file order.
struct Token {
  std::string access_token;   // "access_token"
  std::string refresh_token;  // "refresh_token", may be empty
  std::string token_type;     // "token_type": stored, never read
  int64_t expires_in = 0;     // "expires_in": lifetime in seconds
  int64_t obtained_at = 0;    // "obtained_at": Unix seconds; 0 means unknown

  // True when obtained_at is 0 or obtained_at + expires_in - 300 < now (both members taken
  // within their ranges, so any value is safe).
  bool IsExpired(int64_t now) const;
  bool IsExpired() const { return IsExpired(SystemNow()); }
  // obtained_at + expires_in in Unix seconds; nullopt (the zero instant) when obtained_at is 0.
  std::optional<int64_t> ExpiresAt() const;
  bool IsValid() const { return !access_token.empty(); }
  bool HasRefreshToken() const { return !refresh_token.empty(); }

  // Writes the token file at `path` (mode 0600, directory 0755), atomically. Fails with
  // "creating token directory: ..." or "writing token file: ...".
  Status Store(const std::filesystem::path& path) const;
};

// `token` with expires_in clamped to [0, kMaxExpiresIn] and obtained_at to
// [0, kMaxObtainedAt] (a time before the epoch counts as unknown).
Token Bounded(Token token);

// The token for a token response received at `now`: the four members as received, with
// expires_in brought into its range.
Token FromResponse(const auth::TokenResponse& response, int64_t now);

// The token file's bytes: all five members, two-space indentation, no trailing line feed.
std::string Encode(const Token& token);
// Parses a token file's contents; expires_in and obtained_at are brought into their ranges.
Result<Token> Decode(std::string_view bytes);

// Reads the token file at `path`, which must be a regular file (a link, FIFO or directory
// in its place fails at once). A missing file gives no token and no error; other failures
// give "reading token file: ..." or "parsing token file: <path>: ...".
Result<std::optional<Token>> Load(const std::filesystem::path& path);

// Removes the token file at `path` (signing out) under its lock, so that no refresh running
// in parallel writes it back from a token read before. True when a file was removed, false
// when there was none; other failures give "removing token file: ...".
Result<bool> Remove(const std::filesystem::path& path);

// Printed (with the cause) when a refreshed token is used but could not be written.
inline constexpr std::string_view kLoginNotSaved = "Warning: the login could not be saved: ";

// Holds the run's token, loads it from the configured token file and saves new ones.
class Manager {
 public:
  // Reads nothing. `config` must outlive the manager.
  explicit Manager(const config::Config& config, Clock now = SystemNow);

  // Where warnings go (a token file that cannot be made private, a refreshed login that
  // could not be saved); nullptr, the default, drops them. `err` must outlive the manager.
  void SetWarnings(std::ostream* err) { warnings_ = err; }

  // Loads the token file; a failure leaves the held token as it was and is returned
  // unchanged. A missing file leaves no token held. A file that others may read is made
  // private (0600); when that fails, one warning is written.
  Status Load();
  // The held token, loading the file first while none is held.
  Result<std::optional<Token>> Get();
  // Replaces the held token; writes nothing.
  void Set(Token token);
  // A token is held (or loads) and its access token is not empty.
  bool IsLoggedIn();
  // A token is held (or loads), has a refresh token and is expired.
  bool NeedsRefresh();
  // Stores the held token at the configured path, under the token file's lock; "no token
  // to save" when none is held, else failures as Token::Store.
  Status Save();

  // Obtains a new token for `current` (the refresh at the authorization server).
  using Refresher = FunctionRef<Result<Token>(const Token& current)>;

  // Replaces the token that is expiring (`rejected` empty) or that the service rejected
  // (`rejected` its access token), in step with other runs: under the token file's lock
  // the file is read again, and a token found there that is neither expiring nor the
  // rejected one (another run refreshed it) is taken as it is. (When the file holds no
  // usable token, the one held by this run stands in for it.) Otherwise the replacement
  // file is prepared before anything is sent, then `refresh` runs with the file's token;
  // after an invalid_grant refusal the file is read once more and its token used (or
  // refreshed) when another run changed it. The new token is held at once and written
  // into the prepared file, which is renamed over the token file before it is synced, so
  // the rotated refresh token has the file's name as soon as can be. When it cannot be
  // written, kLoginNotSaved and the cause go to the warnings and the run goes on with it. The lock
  // is held only for this call. Fails with "not logged in" when neither the file nor this run holds
  // a token, "saving refreshed token: ..." when the replacement cannot be prepared (nothing is sent
  // then), the file's read failure, or `refresh`'s failure unchanged.
  Status Refresh(Refresher refresh, const std::optional<std::string>& rejected = std::nullopt);

  int64_t Now() const { return now_(); }

 private:
  // token::Load of the configured file, made private when others may read it.
  Result<std::optional<Token>> ReadFile();
  // A token that must be replaced: expiring with a refresh token, or the rejected one.
  bool Stale(const Token& token, const std::optional<std::string>& rejected) const;
  void Warn(std::string_view text);

  const config::Config& config_;
  Clock now_;
  std::optional<Token> token_;
  std::ostream* warnings_ = nullptr;
  bool warned_mode_ = false;
};

// NewManager(config): the manager for `config`, holding no token.
inline Manager NewManager(const config::Config& config) { return Manager(config); }

}  // namespace ovl::token
