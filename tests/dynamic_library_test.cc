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

}  // namespace
}  // namespace ovl::libraries
