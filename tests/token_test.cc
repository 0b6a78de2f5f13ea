/*
 * Tests how a login token is judged, stored, loaded, removed and refreshed. The first tests work
 * on Token, the file functions and Manager directly. The refresh tests share a fixture with a
 * token file in a temporary directory, a clock fixed at kNow, and a fake refresher that records
 * each refresh token it is given. They set the token in memory and the one on file separately,
 * then check which was spent, which is held afterwards and what the file contains.
 */
#include "token/token.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <fstream>
#include <limits>
#include <sstream>

#include "auth/grants.h"
#include "support/temp_env.h"

namespace ovl::token {
namespace {

using testing::ModeOf;
using testing::ScopedEnv;
using testing::Slurp;
using testing::TempDir;

TEST(TokenTest, ExpiryRule) {
  const int64_t t = 1'700'000'000;
  struct Case {
    int64_t expires_in, obtained_at, now;
    bool expired;
  };
  // A token counts as expired once fewer than 300 seconds of its lifetime remain: with 3600 the
  // last good second is t + 3300. A lifetime of 299 is therefore expired the moment it is
  // obtained, while 300 is not.
  const Case cases[] = {
      {3600, t, t + 3300, false},  // exactly at the margin: not yet
      {3600, t, t + 3301, true},
      {3600, 0, 1, true},  // unknown obtain time
      {299, t, t, true},   // lifetime under the margin
      {0, t, t, true},
      {300, t, t, false},
  };
  for (const Case& c : cases) {
    Token tok{"a", "r", "Bearer", c.expires_in, c.obtained_at};
    EXPECT_EQ(tok.IsExpired(c.now), c.expired)
        << c.expires_in << " " << c.obtained_at << " " << c.now;
  }
  EXPECT_EQ((Token{"a", "", "", 3600, t}.ExpiresAt()), t + 3600);
  // Without an obtain time there is no expiry instant to give.
  EXPECT_EQ((Token{"a", "", "", 3600, 0}.ExpiresAt()), std::nullopt);
}

TEST(TokenTest, FileFormatIsExactAndPrivate) {
  TempDir dir;
  const auto path = dir.path() / "sub" / "token.json";
  // Store has to create the missing directory "sub" itself.
  ASSERT_TRUE((Token{"acc<&>", "ref", "Bearer", 3600, 1700000000}.Store(path)));
  EXPECT_EQ(
      Slurp(path),
      "{\n  \"access_token\": \"acc\\u003c\\u0026\\u003e\",\n  \"refresh_token\": \"ref\",\n"
      "  \"token_type\": \"Bearer\",\n  \"expires_in\": 3600,\n  \"obtained_at\": 1700000000\n}");
  if (testing::AccessListsKept()) {
    EXPECT_TRUE(testing::OnlyOwnerMayAccess(path));
  }
  if (testing::kPosixModes) {
    EXPECT_EQ(ModeOf(path.parent_path()), 0755u);
  }

  auto loaded = Load(path);
  // The outer check says that loading worked, the inner one that there was a token to load.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->access_token, "acc<&>");
  EXPECT_EQ((*loaded)->obtained_at, 1700000000);
}

TEST(TokenTest, LoadCases) {
  TempDir dir;
  const auto path = dir.path() / "token.json";
  auto missing = Load(path);
  // A missing file is not an error; it loads as no token.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  struct Case {
    std::string bytes;
    std::string error_prefix;  // empty: loads
  };
  // An empty file, unlike a missing one, is an error, as are a wrong type, a fractional number and
  // a document that is not an object. The last case shows that key names match regardless of case,
  // unknown fields are skipped, and absent ones keep an empty value.
  const Case cases[] = {
      {"", "parsing token file: "},
      {"{\"access_token\": 5}", "parsing token file: "},
      {"{\"expires_in\": 1.5}", "parsing token file: "},
      {"[]", "parsing token file: "},
      {R"({"ACCESS_TOKEN":"a","expires_in":60,"junk":{"x":[1,2]}})", ""},
  };
  for (const Case& c : cases) {
    // The unnamed stream is destroyed at the end of this statement, so the bytes are on file
    // before Load opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    auto loaded = Load(path);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(loaded && *loaded) << c.bytes;
      EXPECT_EQ((*loaded)->access_token, "a");
      EXPECT_EQ((*loaded)->token_type, "");
    } else {
      ASSERT_FALSE(loaded) << c.bytes;
      EXPECT_TRUE(loaded.error().message().starts_with(c.error_prefix)) << loaded.error().message();
    }
  }
  std::filesystem::remove(path);
  // A directory in the file's place exists but cannot be read, which gives the reading error, not
  // the parsing one.
  std::filesystem::create_directory(path);
  auto unreadable = Load(path);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("reading token file: "));
}

TEST(TokenTest, ManagerWithoutFile) {
  TempDir dir;
  // Directs the default token path, orvel/token.json, into the temporary directory, so that the
  // test does not touch a real login.
  ScopedEnv appdata("APPDATA", dir.path().string());
  config::Config cfg = config::DefaultConfig();
  Manager m(cfg);
  ASSERT_TRUE(m.Load());
  auto got = m.Get();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_FALSE(m.IsLoggedIn());
  EXPECT_FALSE(m.NeedsRefresh());
  // Saving with nothing held is an error, although loading nothing was not.
  auto saved = m.Save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "no token to save");

  // Saving creates the configuration directory and a private file.
  m.Set(Token{"a", "", "Bearer", 60, 1});
  ASSERT_TRUE(m.Save());
  if (testing::AccessListsKept()) {
    EXPECT_TRUE(testing::OnlyOwnerMayAccess(dir.path() / "orvel" / "token.json"));
  }
}

TEST(TokenTest, RemoveDeletesOnlyAFile) {
  TempDir dir;
  const auto path = dir.path() / "token.json";
  ASSERT_TRUE((Token{"a", "r", "Bearer", 60, 1}.Store(path)));
  auto removed = Remove(path);
  ASSERT_TRUE(removed) << removed.error().message();
  // The value tells whether a file was deleted: true here, false when there was none. An error is
  // kept for a path that could not be removed.
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Already gone: no failure, nothing removed.
  removed = Remove(path);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  // A directory in the token file's place is left alone.
  std::filesystem::create_directories(path);
  removed = Remove(path);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(removed.error().message(),
            "removing token file: remove " + path.string() + ": is a directory");
}

TEST(TokenTest, ManagerJudgesTheHeldToken) {
  TempDir dir;
  config::Config cfg = config::DefaultConfig();
  cfg.token_file = (dir.path() / "t.json").string();
  const int64_t now = 1'700'000'000;
  struct Case {
    Token token;
    bool logged_in, needs_refresh;
  };
  // Being logged in takes only an access token, even an expired one. Needing a refresh takes an
  // expired token and a refresh token to spend, so the third case, with no refresh token, does not
  // ask for one. A token obtained at now - 4000 with 3600 seconds to live ran out 400 seconds ago.
  const Case cases[] = {
      {{"a", "r", "", 3600, now}, true, false},
      {{"a", "r", "", 3600, now - 4000}, true, true},
      {{"a", "", "", 3600, now - 4000}, true, false},
      {{"", "r", "", 3600, now - 4000}, false, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.token.Store(cfg.TokenPath()));
    Manager m(cfg, [now] { return now; });
    ASSERT_TRUE(m.Load());
    EXPECT_EQ(m.IsLoggedIn(), c.logged_in) << c.token.access_token << c.token.obtained_at;
    EXPECT_EQ(m.NeedsRefresh(), c.needs_refresh) << c.token.access_token << c.token.obtained_at;
  }
}

// No value in a file or an answer may overflow the expiry arithmetic (checked under UBSan).
TEST(TokenTest, OutOfRangeNumbersAreBounded) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t t = 1'700'000'000;
  struct Case {
    int64_t expires_in, obtained_at;
    int64_t bounded_expires_in, bounded_obtained_at;
    bool expired_now;
  };
  // Lifetimes are held between 0 and kMaxExpiresIn, and obtain times between 0 and kMaxObtainedAt.
  // A negative obtain time becomes 0, which means unknown, so the token counts as expired.
  const Case cases[] = {
      {kMax, t, kMaxExpiresIn, t, false},
      {kMin, t, 0, t, true},
      {-1, t, 0, t, true},
      {3600, kMax, 3600, kMaxObtainedAt, false},
      {kMax, kMax, kMaxExpiresIn, kMaxObtainedAt, false},
      {3600, kMin, 3600, 0, true},  // before the epoch: unknown
      {kMin, kMin, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.expires_in) + " " + std::to_string(c.obtained_at));
    // Built directly, this token has not been through Decode and keeps its extreme values, so
    // IsExpired and ExpiresAt must cope with them by themselves, and the verdict must match that
    // of the bounded token.
    const Token raw{"a", "r", "", c.expires_in, c.obtained_at};
    EXPECT_EQ(raw.IsExpired(t), c.expired_now);
    (void)raw.ExpiresAt();

    auto decoded = Decode(R"({"access_token":"a","expires_in":)" + std::to_string(c.expires_in) +
                          R"(,"obtained_at":)" + std::to_string(c.obtained_at) + "}");
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->expires_in, c.bounded_expires_in);
    EXPECT_EQ(decoded->obtained_at, c.bounded_obtained_at);
    EXPECT_EQ(decoded->IsExpired(t), c.expired_now);
    // For an obtain time of 0 ExpiresAt has no value, so it must not be dereferenced.
    if (c.bounded_obtained_at != 0) {
      EXPECT_EQ(decoded->ExpiresAt(), c.bounded_obtained_at + c.bounded_expires_in);
      // Every bounded instant is a date the formatter can write (at most the year 9999).
      EXPECT_LE(*decoded->ExpiresAt(), int64_t{253402300799});
    }
  }
  // A server's answer gets the same bounds on its lifetime as a file does.
  const Token answer = FromResponse({"a", "r", "Bearer", kMax}, t);
  EXPECT_EQ(answer.expires_in, kMaxExpiresIn);
  EXPECT_EQ(FromResponse({"a", "r", "Bearer", -5}, t).expires_in, 0);
}

TEST(TokenTest, ParseFailureNamesTheFile) {
  TempDir dir;
  const auto path = dir.path() / "token.json";
  // The JSON stops where a value is due, so the parser fails and the message must include the
  // path.
  std::ofstream(path, std::ios::binary) << "{\"access_token\": ";
  auto loaded = Load(path);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("parsing token file: " + path.string() + ": "))
      << loaded.error().message();
}

// The refresh is coordinated through the token file, which other runs may have changed.
class TokenRefreshTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1'700'000'000;

  TokenRefreshTest() {
    cfg_ = config::DefaultConfig();
    // manager_ was already constructed from cfg_ by its member initialiser when this body runs, so
    // the fixture relies on the manager seeing the path set here.
    cfg_.token_file = (dir_.path() / "token.json").string();
    manager_.SetWarnings(&warnings_);
  }

  // A refresher that records the refresh token it was given and returns `fresh_`.
  Status Refresh(const std::optional<std::string>& rejected = std::nullopt) {
    // `rejected` is an access token the server has refused; it calls for a refresh even if the
    // token has not expired.
    return manager_.Refresh(
        [&](const Token& current) -> Result<Token> {
          spent_.push_back(current.refresh_token);
          return fresh_;
        },
        rejected);
  }
  std::string HeldAccess() {
    auto held = manager_.Get();
    return held && *held ? (*held)->access_token : "<none>";
  }
  std::string OnFileAccess() {
    auto loaded = Load(cfg_.TokenPath());
    return loaded && *loaded ? (*loaded)->access_token : "<none>";
  }

  TempDir dir_;
  config::Config cfg_;
  // cfg_ must stay declared above manager_, which is initialised from it.
  Manager manager_{cfg_, [] { return kNow; }};
  std::ostringstream warnings_;
  std::vector<std::string> spent_;
  Token fresh_{"new", "ref-new", "Bearer", 3600, kNow};
};

TEST_F(TokenRefreshTest, RefreshesOnlyWhatTheFileSaysIsStale) {
  const Token expiring{"acc1", "ref1", "Bearer", 3600, kNow - 4000};
  struct Case {
    std::string name;
    std::optional<Token> on_file;  // nullopt: no file
    std::optional<std::string> rejected;
    std::vector<std::string> spent;  // refresh tokens sent
    std::string held;                // access token held afterwards
  };
  // The manager holds acc1, expired, in every case; the file decides what happens. A fresh token
  // there is adopted without a request, and an expired one is refreshed with its own refresh
  // token, ref3 and not ref1. A rejected token is refreshed although its time is not up, unless
  // the file already holds a different access token. With no file, the token in memory is used.
  const Case cases[] = {
      {"another run refreshed", Token{"acc2", "ref2", "Bearer", 3600, kNow}, {}, {}, "acc2"},
      {"still expiring", expiring, {}, {"ref1"}, "new"},
      {"another run's token expiring too",
       Token{"acc3", "ref3", "Bearer", 3600, kNow - 4000},
       {},
       {"ref3"},
       "new"},
      {"rejected token still on file",
       Token{"acc1", "ref1", "Bearer", 3600, kNow},
       "acc1",
       {"ref1"},
       "new"},
      {"rejected, but replaced on file",
       Token{"acc2", "ref2", "Bearer", 3600, kNow},
       "acc1",
       {},
       "acc2"},
      {"file never written: this run's token", std::nullopt, {}, {"ref1"}, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left; the case without a file depends on it.
    std::filesystem::remove(cfg_.TokenPath());
    if (c.on_file) {
      ASSERT_TRUE(c.on_file->Store(cfg_.TokenPath()));
    }
    // Set changes only the token in memory, so it can differ from the one just stored on file.
    manager_.Set(expiring);
    spent_.clear();
    ASSERT_TRUE(Refresh(c.rejected));
    EXPECT_EQ(spent_, c.spent);
    EXPECT_EQ(HeldAccess(), c.held);
    // Where a refresh token was spent, the answer must also have reached the file for other runs
    // to find.
    if (!c.spent.empty()) {
      EXPECT_EQ(OnFileAccess(), "new");
    }
    EXPECT_EQ(warnings_.str(), "");
  }
}

TEST_F(TokenRefreshTest, InvalidGrantReadsTheFileOnceMore) {
  const Token expiring{"acc1", "ref1", "Bearer", 3600, kNow - 4000};
  struct Case {
    std::string name;
    std::string refusal;             // the error code of the first answer
    std::optional<Token> written;    // what a writer without the lock stored meanwhile
    std::vector<std::string> spent;  // refresh tokens sent
    std::string held;                // "" when the refresh fails
  };
  // After invalid_grant the file is read again, since another run may have spent ref1 first. A
  // fresh successor, acc9, is adopted as it is; an expired one has its own ref9 spent in a second
  // request. An unchanged file leaves nothing else to try, and a different error code ends the
  // refresh even though a successor is on file.
  const Case cases[] = {
      {"successor saved and fresh",
       "invalid_grant",
       Token{"acc9", "ref9", "", 3600, kNow},
       {"ref1"},
       "acc9"},
      {"successor saved but expiring",
       "invalid_grant",
       Token{"acc9", "ref9", "", 3600, kNow - 4000},
       {"ref1", "ref9"},
       "new"},
      {"file unchanged", "invalid_grant", std::nullopt, {"ref1"}, ""},
      {"another refusal", "invalid_request", Token{"acc9", "ref9", "", 3600, kNow}, {"ref1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(expiring.Store(cfg_.TokenPath()));
    manager_.Set(expiring);
    spent_.clear();
    auto refreshed = manager_.Refresh([&](const Token& current) -> Result<Token> {
      spent_.push_back(current.refresh_token);
      // Only the first request is refused; a second one succeeds.
      if (spent_.size() > 1) return fresh_;
      // Storing from inside the request puts the successor on file after the manager chose ref1
      // and before it learns of the refusal.
      if (c.written) {
        EXPECT_TRUE(c.written->Store(cfg_.TokenPath()));
      }
      return Fail(Error("refresh failed: {\"error\":\"" + c.refusal + "\"}",
                        auth::RefreshRefusal{c.refusal}));
    });
    EXPECT_EQ(spent_, c.spent);
    if (c.held.empty()) {
      ASSERT_FALSE(refreshed);
      EXPECT_EQ(refreshed.error().message(), "refresh failed: {\"error\":\"" + c.refusal + "\"}");
      // A failed refresh leaves the earlier token in place.
      EXPECT_EQ(HeldAccess(), "acc1");
    } else {
      ASSERT_TRUE(refreshed) << refreshed.error().message();
      EXPECT_EQ(HeldAccess(), c.held);
    }
  }
}

// The server has already switched to the new refresh token: it is used for this run even
// when it cannot be written, and the user is told.
TEST_F(TokenRefreshTest, UnsavedRefreshGoesOnWithAWarning) {
  const Token expiring{"acc1", "ref1", "Bearer", 3600, kNow - 4000};
  ASSERT_TRUE(expiring.Store(cfg_.TokenPath()));
  ASSERT_TRUE(manager_.Load());
  auto refreshed = manager_.Refresh([&](const Token&) -> Result<Token> {
    // The file turns into a directory while the answer travels: the rename must fail.
    std::filesystem::remove(cfg_.TokenPath());
    // Replacing a directory with a file by renaming fails, and the child keeps this one from being
    // empty.
    std::filesystem::create_directories(cfg_.TokenPath() / "child");
    return fresh_;
  });
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_EQ(HeldAccess(), "new");
  EXPECT_EQ(warnings_.str(), std::string(kLoginNotSaved) +
                                 "saving refreshed token: writing token file: rename " +
                                 cfg_.TokenPath().string() + ": is a directory\n");
}

// A leftover temporary file can contain a login, so neither a refresh nor a plain save may leave
// one behind.
TEST_F(TokenRefreshTest, WritesRemoveLeftoverTemporaryFiles) {
  const auto leftover = dir_.path() / ".token.json.tmp123";
  for (const bool refresh : {true, false}) {
    std::ofstream(leftover) << "{\"access_token\": \"secret\"}";
    ASSERT_TRUE((Token{"acc1", "ref1", "Bearer", 3600, kNow - 4000}.Store(cfg_.TokenPath())));
    ASSERT_TRUE(manager_.Load());
    ASSERT_TRUE(refresh ? Refresh() : manager_.Save());
    EXPECT_FALSE(std::filesystem::exists(leftover)) << refresh;
  }
}

TEST_F(TokenRefreshTest, RemoveTakesTheFileAway) {
  // This checks only that the call succeeded, not that a file was deleted. A missing file and,
  // below, a missing directory both count as success.
  ASSERT_TRUE(Remove(cfg_.TokenPath()));  // nothing there
  ASSERT_TRUE((Token{"acc1", "ref1", "Bearer", 3600, kNow}.Store(cfg_.TokenPath())));
  ASSERT_TRUE(Remove(cfg_.TokenPath()));
  EXPECT_FALSE(std::filesystem::exists(cfg_.TokenPath()));
  EXPECT_TRUE(Remove(dir_.path() / "missing" / "token.json"));
}

// Tests of the POSIX build alone. The Windows build has no permission bits to loosen (its
// token file gets an owner-only access list, checked above) and no file size limit to stand
// in for a full disk.
#ifndef _WIN32

TEST(TokenTest, LoadMakesAnOpenTokenFilePrivate) {
  TempDir dir;
  config::Config cfg = config::DefaultConfig();
  cfg.token_file = (dir.path() / "token.json").string();
  ASSERT_TRUE((Token{"a", "r", "Bearer", 3600, 1}.Store(cfg.TokenPath())));
  // Modes that let the group or others in are tightened to 0600 without a warning. 0400 is already
  // private and must stay as it is, not gain write permission.
  for (const unsigned mode : {0644u, 0604u, 0660u, 0600u, 0400u}) {
    ASSERT_EQ(::chmod(cfg.TokenPath().c_str(), mode), 0);
    std::ostringstream warnings;
    Manager m(cfg);
    m.SetWarnings(&warnings);
    ASSERT_TRUE(m.Load());
    EXPECT_EQ(ModeOf(cfg.TokenPath()), mode == 0400u ? 0400u : 0600u) << std::oct << mode;
    EXPECT_EQ(warnings.str(), "");
  }
}

// With no room for the answer, the refresh token is not spent at all.
TEST_F(TokenRefreshTest, NoRefreshWhenTheAnswerCouldNotBeKept) {
  const Token expiring{"acc1", "ref1", "Bearer", 3600, kNow - 4000};
  ASSERT_TRUE(expiring.Store(cfg_.TokenPath()));
  ASSERT_TRUE(manager_.Load());
  // A file size limit stands in for a full disk: reserving the room fails with EFBIG.
  struct sigaction ignore {
  }, old{};
  // By default SIGXFSZ ends the process; while it is ignored, going over the limit is reported as
  // an error instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit limit{}, saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  limit = saved;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
  // again.
  limit.rlim_cur = 1024;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // The limit and the signal action apply to the whole test process, so both are restored before
  // the first assertion, which may leave the test early.
  auto refreshed = Refresh();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), "saving refreshed token: writing token file: reserve " +
                                             cfg_.TokenPath().string() + ": file too large");
  // The refresher was never called, so ref1 is still unspent and the file still holds a login that
  // can be refreshed later.
  EXPECT_TRUE(spent_.empty());
  EXPECT_EQ(OnFileAccess(), "acc1");
  // The token file and the lock are the two entries; a temporary file from the failed attempt
  // would make three.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2);  // + lock
}

#endif  // !_WIN32

}  // namespace
}  // namespace ovl::token
