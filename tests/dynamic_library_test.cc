#include "platform/dynamic_library.h"

#include <gtest/gtest.h>

namespace ovl::libraries {
namespace {

TEST(DynamicLibraryTest, LoadFailureNamesTheLibraryTheReasonAndThePackage) {
  struct Case {
    std::string reason, message;
  } cases[] = {
      // dlerror repeats the name it was given: said once.
      {"libcurl.so.4: cannot open shared object file: No such file or directory",
       "loading libcurl.so.4: cannot open shared object file: No such file or directory; "
       "install libcurl4"},
      // A file found on the search path but unusable: its path stays.
      {"/opt/lib/libcurl.so.4: file too short",
       "loading libcurl.so.4: /opt/lib/libcurl.so.4: file too short; install libcurl4"},
      {"no function curl_easy_header",
       "loading libcurl.so.4: no function curl_easy_header; install libcurl4"},
      {"libcurl.so.4x: odd", "loading libcurl.so.4: libcurl.so.4x: odd; install libcurl4"},
      {"", "loading libcurl.so.4: cannot be opened; install libcurl4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoadFailure("libcurl.so.4", c.reason, "libcurl4"), c.message) << c.reason;
  }
}

// The libraries of this machine open, and opening twice is harmless.
TEST(DynamicLibraryTest, InstalledLibrariesOpen) {
  for (int i = 0; i < 2; ++i) {
    auto curl = OpenCurl();
    EXPECT_TRUE(curl) << curl.error().message();
    auto crypto = OpenCrypto();
    EXPECT_TRUE(crypto) << crypto.error().message();
  }
}

// A missing function and a missing module say which, in the forms the user is shown.
TEST(DynamicLibraryTest, OpenNamesTheMissingFunctionOrModule) {
  const char* const present[] = {"SHA256"};
  auto found = Open(Library::kCrypto, present);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_NE(found->front(), nullptr);

  const char* const absent[] = {"SHA256", "NoSuchFunction"};
  auto missing = Open(Library::kCrypto, absent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "loading libcrypto.so.3: no function NoSuchFunction; install libssl3");

  const std::filesystem::path nowhere = "/nonexistent/ovr-module.so";
  const char* const entry[] = {"Entry"};
  auto module = OpenModule(nowhere, entry);
  ASSERT_FALSE(module);
  EXPECT_TRUE(module.error().message().starts_with(nowhere.string() + ": "))
      << module.error().message();
}

}  // namespace
}  // namespace ovl::libraries
