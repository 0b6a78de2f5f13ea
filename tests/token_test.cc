#include "token/token.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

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
  EXPECT_EQ((Token{"a", "", "", 3600, 0}.ExpiresAt()), std::nullopt);
}

// Members at the ends of their range, from an edited file or a server's answer: judged
// without overflow, a lifetime counting as at most 10 years.
TEST(TokenTest, ExpiryOfExtremeMembers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t t = 1'700'000'000;
  struct Case {
    int64_t expires_in, obtained_at, now;
    bool expired;
  };
  const Case cases[] = {
      {kMax, t, t + 9 * 366 * 86400, false},
      {kMax, t, t + 11 * 366 * 86400, true},
      {kMax, kMax, kMax, true},
      {kMax, kMax, t, false},
      {kMin, t, t, true},
      {3600, kMin, kMin, false},
      {3600, kMin, t, true},
      {kMin, kMin, kMax, true},
  };
  for (const Case& c : cases) {
    const Token tok{"a", "r", "Bearer", c.expires_in, c.obtained_at};
    EXPECT_EQ(tok.IsExpired(c.now), c.expired)
        << c.expires_in << " " << c.obtained_at << " " << c.now;
  }
  EXPECT_EQ((Token{"a", "", "", kMax, t}.ExpiresAt()), t + int64_t{10} * 366 * 86400);
  EXPECT_EQ((Token{"a", "", "", kMin, t}.ExpiresAt()), t);
}

TEST(TokenTest, FileFormatIsExactAndPrivate) {
  TempDir dir;
  const auto path = dir.path() / "sub" / "token.json";
  ASSERT_TRUE((Token{"acc<&>", "ref", "Bearer", 3600, 1700000000}.Store(path)));
  EXPECT_EQ(
      Slurp(path),
      "{\n  \"access_token\": \"acc\\u003c\\u0026\\u003e\",\n  \"refresh_token\": \"ref\",\n"
      "  \"token_type\": \"Bearer\",\n  \"expires_in\": 3600,\n  \"obtained_at\": 1700000000\n}");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path.parent_path()), 0755u);

  auto loaded = Load(path);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->access_token, "acc<&>");
  EXPECT_EQ((*loaded)->obtained_at, 1700000000);
}

TEST(TokenTest, LoadCases) {
  TempDir dir;
  const auto path = dir.path() / "token.json";
  auto missing = Load(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  struct Case {
    std::string bytes;
    std::string error_prefix;  // empty: loads
  };
  const Case cases[] = {
      {"", "parsing token file: "},
      {"{\"access_token\": 5}", "parsing token file: "},
      {"{\"expires_in\": 1.5}", "parsing token file: "},
      {"[]", "parsing token file: "},
      {R"({"ACCESS_TOKEN":"a","expires_in":60,"junk":{"x":[1,2]}})", ""},
  };
  for (const Case& c : cases) {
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
  std::filesystem::create_directory(path);
  auto unreadable = Load(path);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("reading token file: "));
}

TEST(TokenTest, ManagerWithoutFile) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().string());
  config::Config cfg = config::DefaultConfig();
  Manager m(cfg);
  ASSERT_TRUE(m.Load());
  auto got = m.Get();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_FALSE(m.IsLoggedIn());
  EXPECT_FALSE(m.NeedsRefresh());
  auto saved = m.Save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "no token to save");

  // Saving creates the configuration directory and a private file.
  m.Set(Token{"a", "", "Bearer", 60, 1});
  ASSERT_TRUE(m.Save());
  EXPECT_EQ(ModeOf(dir.path() / "orvel" / "token.json"), 0600u);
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

}  // namespace
}  // namespace ovl::token
