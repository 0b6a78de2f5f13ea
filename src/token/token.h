#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "auth/records.h"
#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"

namespace ovl::token {

// A token counts as expired this many seconds before the end of its lifetime.
inline constexpr int64_t kExpiryMarginSeconds = 300;

// One OAuth token as kept in the token file, members in file order.
struct Token {
  std::string access_token;   // "access_token"
  std::string refresh_token;  // "refresh_token", may be empty
  std::string token_type;     // "token_type": stored, never read
  int64_t expires_in = 0;     // "expires_in": lifetime in seconds
  int64_t obtained_at = 0;    // "obtained_at": Unix seconds; 0 means unknown

  // True when obtained_at is 0 or obtained_at + expires_in - 300 < now.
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

// The token for a token response received at `now`: the four members as received.
Token FromResponse(const auth::TokenResponse& response, int64_t now);

// The token file's bytes: all five members, two-space indentation, no trailing line feed.
std::string Encode(const Token& token);
// Parses a token file's contents.
Result<Token> Decode(std::string_view bytes);

// Reads the token file at `path`. A missing file gives no token and no error; other failures
// give "reading token file: ..." or "parsing token file: ...".
Result<std::optional<Token>> Load(const std::filesystem::path& path);

// Holds the run's token, loads it from the configured token file and saves new ones.
class Manager {
 public:
  // Reads nothing. `config` must outlive the manager.
  explicit Manager(const config::Config& config, Clock now = SystemNow);

  // Loads the token file; a failure leaves the held token as it was and is returned
  // unchanged. A missing file leaves no token held.
  Status Load();
  // The held token, loading the file first while none is held.
  Result<std::optional<Token>> Get();
  // Replaces the held token; writes nothing.
  void Set(Token token);
  // A token is held (or loads) and its access token is not empty.
  bool IsLoggedIn();
  // A token is held (or loads), has a refresh token and is expired.
  bool NeedsRefresh();
  // Stores the held token at the configured path; "no token to save" when none is held.
  Status Save() const;

  int64_t Now() const { return now_(); }

 private:
  const config::Config& config_;
  Clock now_;
  std::optional<Token> token_;
};

// NewManager(config): the manager for `config`, holding no token.
inline Manager NewManager(const config::Config& config) { return Manager(config); }

}  // namespace ovl::token
