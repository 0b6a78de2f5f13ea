// `ovr import claude` given archives that lie about their contents, decompression bombs and
// exports that are no files: each ends at once with a message, in little memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/fake_peer.h"
#include "support/run_ovr.h"
#include "support/zip_craft.h"

namespace ovl {
namespace {

using testing::FakePeer;
using testing::OvrEnv;

std::string ErrorJSON(const std::string& message) {
  return "{\n  \"error\": {\n    \"message\": \"" + message + "\"\n  },\n  \"success\": false\n}\n";
}

// What an error's JSON holds before its message.
const std::string kErrorStart = "{\n  \"error\": {\n    \"message\": \"";

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes an archive `name` in the environment holding conversations.json of `size` zero
// bytes compressed with `method`, as a tool writes one: its headers tell the truth.
void WriteZeroBomb(const OvrEnv& env, const std::string& name, zip_int32_t method, size_t size) {
  const std::string zeros(size, '\0');
  int code = 0;
  zip_t* zip = zip_open((env.dir() / name).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(zip, nullptr);
  zip_source_t* source = zip_source_buffer(zip, zeros.data(), zeros.size(), 0);
  const zip_int64_t index = zip_file_add(zip, "conversations.json", source, ZIP_FL_OVERWRITE);
  ASSERT_GE(index, 0);
  ASSERT_EQ(zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), method, 9), 0);
  ASSERT_EQ(zip_close(zip), 0);
}

// One run of the program with its peak memory.
struct Measured {
  testing::RunResult run;
  long peak_rss_kib = 0;
  double seconds = 0;
};

// Runs `ovr` in `env` as OvrEnv::Run does, through the launcher that reports its peak
// resident memory (under wine, that of the wine process running the program).
Measured RunMeasured(OvrEnv& env, const std::vector<std::string>& args) {
  const std::filesystem::path report = env.dir() / "peak-rss.txt";
  std::vector<std::string> launcher_args = {report.string()};
  for (const std::string& word : OvrEnv::ProgramCommand()) launcher_args.push_back(word);
  launcher_args.insert(launcher_args.end(), args.begin(), args.end());
  env.SetBinary(OVR_PEAK_RSS);
  Measured m;
  const auto start = std::chrono::steady_clock::now();
  m.run = env.Run(launcher_args);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  env.SetBinary(testing::ProgramUnderTest());
  m.peak_rss_kib = std::atol(ReadAll(report).c_str());
  EXPECT_GT(m.peak_rss_kib, 0) << "no peak memory reported";
  return m;
}

class ImportArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.WriteConfigFor(peer_.url()); }

  OvrEnv env_;
  FakePeer peer_;
};

// A header claiming 8 GiB, and bombs of zeros in deflate and bzip2 with honest headers:
// each is refused before it is inflated, in a fraction of the memory it claims.
TEST_F(ImportArchiveTest, ArchivesThatClaimTooMuchEndAtOnceInLittleMemory) {
  {
    std::ofstream(env_.dir() / "claims-8g.zip", std::ios::binary)
        << testing::CraftZip({{"conversations.json", "[]", true, uint64_t{8} << 30}});
  }
  WriteZeroBomb(env_, "deflate-bomb.zip", ZIP_CM_DEFLATE, size_t{64} << 20);
  const bool bzip2 = zip_compression_method_supported(ZIP_CM_BZIP2, 1) != 0;
  if (bzip2) WriteZeroBomb(env_, "bzip2-bomb.zip", ZIP_CM_BZIP2, size_t{64} << 20);

  const struct {
    std::string file;
    std::string message_start;
  } cases[] = {
      {"claims-8g.zip",
       "reading claims-8g.zip: archive entry conversations.json is larger than 200 times its "
       "compressed size (its header says 8589934592 bytes from "},
      {"deflate-bomb.zip",
       "reading deflate-bomb.zip: archive entry conversations.json is larger than 200 times its "
       "compressed size (its header says 67108864 bytes from "},
      {"bzip2-bomb.zip",
       "reading bzip2-bomb.zip: archive entry conversations.json is larger than 200 times its "
       "compressed size (its header says 67108864 bytes from "},
  };
  for (const auto& c : cases) {
    if (c.file == "bzip2-bomb.zip" && !bzip2) continue;
    const Measured m = RunMeasured(env_, {"import", "claude", "--file", c.file, "--dry-run"});
    EXPECT_EQ(m.run.exit_code, 1) << c.file;
    EXPECT_TRUE(m.run.out.starts_with(kErrorStart + c.message_start)) << m.run.out;
    EXPECT_LT(m.peak_rss_kib, 256 * 1024) << c.file;
    std::printf("[ figures  ] %s (%ju bytes): exit %d, %.2f s, peak RSS %ld KiB\n", c.file.c_str(),
                static_cast<uintmax_t>(std::filesystem::file_size(env_.dir() / c.file)),
                m.run.exit_code, m.seconds, m.peak_rss_kib);
  }
  if (!bzip2) std::printf("[ figures  ] this libzip writes no bzip2: that case was skipped\n");
}

// A bomb whose header hides it (it claims 1 MiB) is stopped as soon as its data passes the
// claim, without inflating the rest.
TEST_F(ImportArchiveTest, BombBehindATruthlessHeaderStopsAtItsClaim) {
  {
    std::ofstream(env_.dir() / "hidden-bomb.zip", std::ios::binary)
        << testing::CraftZip({{"conversations.json", "[" + std::string(size_t{64} << 20, ' ') + "]",
                               true, uint64_t{1} << 20}});
  }
  const Measured m =
      RunMeasured(env_, {"import", "claude", "--file", "hidden-bomb.zip", "--dry-run"});
  EXPECT_EQ(m.run.exit_code, 1);
  EXPECT_EQ(m.run.out,
            ErrorJSON("reading hidden-bomb.zip: archive entry conversations.json is larger "
                      "than its header says (1048576 bytes); the archive is damaged"));
  EXPECT_LT(m.peak_rss_kib, 256 * 1024);
  std::printf("[ figures  ] hidden-bomb.zip: %.2f s, peak RSS %ld KiB\n", m.seconds,
              m.peak_rss_kib);
}

// A FIFO given as the export is refused at once, for a dry run as for an import, instead of
// waiting for a writer that never comes.
TEST_F(ImportArchiveTest, FifoExportFailsAtOnce) {
  ASSERT_EQ(mkfifo((env_.dir() / "export.json").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((env_.dir() / "export.zip").c_str(), 0600), 0);
  for (const std::string file : {"export.json", "export.zip"}) {
    for (const bool dry_run : {true, false}) {
      std::vector<std::string> args = {"import", "claude", "--file", file};
      if (dry_run) args.push_back("--dry-run");
      auto r = env_.Run(args);
      EXPECT_EQ(r.exit_code, 1) << file;
      EXPECT_EQ(r.out, ErrorJSON("reading " + file + ": open " + file + ": not a regular file"));
    }
  }
  EXPECT_TRUE(peer_.Requests().empty());
}

// Without libzip, an archive export fails with a message that names the library, the
// loader's reason and the package to install; exports that need no archive still work.
TEST_F(ImportArchiveTest, MissingLibzipSaysWhatToInstall) {
  {
    std::ofstream(env_.dir() / "export.zip", std::ios::binary)
        << testing::CraftZip({{"conversations.json", "[]", true, std::nullopt}});
    std::ofstream(env_.dir() / "conversations.json") << "[]";
  }
  std::filesystem::create_directories(env_.dir() / "split");
  std::filesystem::copy_file(env_.dir() / "export.zip", env_.dir() / "split" / "part-000.zip");
  // A sanitizer runtime must otherwise come first among the preloaded libraries.
  std::string asan = "verify_asan_link_order=0";
  if (const char* options = std::getenv("ASAN_OPTIONS")) asan = std::string(options) + ":" + asan;
  const OvrEnv::Env without = {{"LD_PRELOAD", OVR_NO_LIBZIP}, {"ASAN_OPTIONS", asan}};
  const std::string reason =
      ": loading libzip.so.4: cannot open shared object file: No such file or directory; "
      "install libzip4";
  for (const std::string file : {"export.zip", "split"}) {
    auto r = env_.Run({"import", "claude", "--file", file, "--dry-run"}, without);
    EXPECT_EQ(r.exit_code, 1) << file;
    const std::string archive = file == "split" ? "split/part-000.zip" : file;
    EXPECT_EQ(r.out, ErrorJSON("reading " + archive + reason)) << file;
  }
  auto plain = env_.Run({"import", "claude", "--file", "conversations.json", "--dry-run"}, without);
  EXPECT_EQ(plain.exit_code, 0) << plain.out;
}

}  // namespace
}  // namespace ovl
