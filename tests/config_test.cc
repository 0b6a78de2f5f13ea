/*
 * Checks where the configuration directory comes from, how the JSON file in it is loaded, and what
 * is written back. The fixture points APPDATA at a temporary directory, so Load, ConfigDir and
 * ConfigPath resolve inside it. Tests that need another environment put further ScopedEnv objects
 * on top of the fixture's own. Load reports a missing file as success with the defaults, but a
 * file that is there and cannot be read or parsed as an error.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_env.h"

namespace ovl::config {
namespace {

using testing::ModeOf;
using testing::ScopedEnv;
using testing::Slurp;
using testing::TempDir;

class ConfigTest : public ::testing::Test {
 protected:
  // dir_ has to be declared before appdata_: members are built in declaration order, and this
  // initializer already reads dir_.path().
  ConfigTest() : appdata_("APPDATA", dir_.path().string()) {}

  Config Defaults() const { return DefaultConfig(); }
  // The stream does not create parent directories, hence the first step. It is a temporary, so the
  // file is closed before a test calls Load.
  void WriteFile(const std::string& bytes) const {
    std::filesystem::create_directories(ConfigDir());
    std::ofstream(ConfigPath(), std::ios::binary) << bytes;
  }

  TempDir dir_;
  ScopedEnv appdata_;
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAndWritesNothing) {
  auto loaded = Load(Defaults());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE(loaded->found);
  EXPECT_EQ(loaded->config.resource_url, kDefaultResourceURL);
  EXPECT_FALSE(std::filesystem::exists(ConfigDir()));
}

TEST_F(ConfigTest, UnreadableOrMalformedFilesFail) {
  struct Case {
    std::string bytes;
    std::string prefix;
  };
  // An empty file is malformed, not missing. The last case is a valid object followed by a second
  // value.
  const Case cases[] = {
      {"{", "parsing config: "},
      {"", "parsing config: "},
      {R"({"client_id":5})", "parsing config: "},
      {R"({"scope":"a"} {})", "parsing config: "},
  };
  for (const Case& c : cases) {
    WriteFile(c.bytes);
    auto loaded = Load(Defaults());
    ASSERT_FALSE(loaded) << c.bytes;
    EXPECT_TRUE(loaded.error().message().starts_with(c.prefix)) << loaded.error().message();
  }
  std::filesystem::remove(ConfigPath());
  // A directory in the file's place exists but has no bytes to read, so it must not pass for a
  // missing file.
  std::filesystem::create_directories(ConfigPath());
  auto loaded = Load(Defaults());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("reading config: ")) << loaded.error().message();
}

TEST_F(ConfigTest, NullMembersStayEmptyAndTokenFileIsKept) {
  WriteFile(R"({"client_id":"id","scope":null,"token_file":"rel/tok.json"})");
  auto loaded = Load(Defaults());
  ASSERT_TRUE(loaded);
  // The null leaves the scope from the defaults given to Load.
  EXPECT_EQ(loaded->config.scope, "memory");
  // A relative token_file is used as written, not joined to ConfigDir().
  EXPECT_EQ(loaded->config.TokenPath(), std::filesystem::path("rel/tok.json"));
  Config plain = DefaultConfig();
  EXPECT_EQ(plain.TokenPath(), ConfigDir() / "token.json");
  EXPECT_EQ(Encode(loaded->config).find("token_file") != std::string::npos, true);
  EXPECT_EQ(Encode(plain).find("token_file"), std::string::npos);
}

TEST_F(ConfigTest, ConfigDirFallsBackToHome) {
  ScopedEnv empty_appdata("APPDATA", "");
  // The doubled slash and the "x/.." pair must vanish from the result.
  ScopedEnv home("HOME", "/home/someone//x/../");
  EXPECT_EQ(ConfigDir(), std::filesystem::path("/home/someone/AppData/Roaming/orvel"));
}

// With neither variable there is no place for the files: never the current directory.
TEST_F(ConfigTest, NoAppDataAndNoHomeIsAnError) {
  for (const bool unset : {true, false}) {
    ScopedEnv empty_appdata("APPDATA", "");
    ScopedEnv no_home("HOME", "");
    if (unset) {
      ::unsetenv("APPDATA");
      ::unsetenv("HOME");
    }
    EXPECT_EQ(ConfigDir(), std::filesystem::path());
    auto loaded = Load(Defaults());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), kNoConfigDir);
    auto saved = DefaultConfig().Save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), kNoConfigDir);
  }
}

TEST_F(ConfigTest, OvrConfigDirNamesTheDirectoryItself) {
  {
    // Joining "" adds a trailing slash, which ConfigDir() drops.
    ScopedEnv chosen("OVR_CONFIG_DIR", (dir_.path() / "second" / "").string());
    EXPECT_EQ(ConfigDir(), dir_.path() / "second");
    EXPECT_EQ(ConfigPath(), dir_.path() / "second" / "config.json");
    EXPECT_EQ(DefaultConfig().TokenPath(), dir_.path() / "second" / "token.json");
  }
  // Empty counts as unset: the APPDATA rule applies.
  ScopedEnv empty("OVR_CONFIG_DIR", "");
  EXPECT_EQ(ConfigDir(), dir_.path() / "orvel");
}

}  // namespace
}  // namespace ovl::config
