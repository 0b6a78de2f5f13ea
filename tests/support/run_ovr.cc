#include "support/run_ovr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace ovl::testing {
namespace {

// A program that has not finished after this long is stuck; it is killed so the test
// reports instead of hanging.
constexpr auto kRunLimit = std::chrono::seconds(60);

// Variables taken over from the test's own environment.
constexpr const char* kPassedThrough[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                          "TSAN_OPTIONS"};
// ... and those wine needs as well (its prefix, no debug chatter, no offer to download Mono
// or Gecko), when the program runs under it.
constexpr const char* kPassedThroughToWine[] = {"WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES"};

bool IsWindowsProgram(const std::filesystem::path& program) {
  return program.extension() == ".exe";
}

// The full path of `wine` on PATH (looked up before a fork, where searching is not safe).
std::string WinePath() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = dir + "/wine";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/wine";
}

// Lines that wine itself writes to standard error, whatever the program does: its wrapper's
// hint that the 32-bit part is missing, its first-start and configuration notes, and debug
// channel lines ("0024:err:ntlm:..."), which WINEDEBUG=-all normally keeps quiet.
bool IsWineNoise(std::string_view line) {
  static constexpr std::string_view kStarts[] = {
      "it looks like wine32 is missing",
      "multiarch needs to be enabled first",
      "execute \"dpkg --add-architecture i386",
      "apt-get install wine32",
      "as root, please execute \"apt-get install wine32",
      "wine: created the configuration directory",
      "wine: configuration in ",
      "wine: failed to open \"C:\\windows\\syswow64\\",
  };
  for (const std::string_view start : kStarts) {
    if (line.starts_with(start)) return true;
  }
  if (line.find("ntlm_auth") != std::string_view::npos) return true;
  // A debug channel line: four hex digits (the thread), then ":class:channel:".
  if (line.size() > 5 && line[4] == ':') {
    bool hex = true;
    for (size_t i = 0; i < 4; ++i) hex = hex && std::isxdigit(static_cast<unsigned char>(line[i]));
    const std::string_view rest = line.substr(5);
    if (hex && (rest.starts_with("err:") || rest.starts_with("fixme:") ||
                rest.starts_with("warn:") || rest.starts_with("trace:"))) {
      return true;
    }
  }
  return false;
}

// `err` without the lines of wine's own.
std::string WithoutWineNoise(const std::string& err) {
  std::string kept;
  for (size_t start = 0; start < err.size();) {
    const size_t newline = err.find('\n', start);
    const size_t end = newline == std::string::npos ? err.size() : newline + 1;
    const std::string_view line(err.data() + start, end - start);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (!IsWineNoise(bare)) kept.append(line);
    start = end;
  }
  return kept;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void WriteFile(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    ADD_FAILURE() << "creating " << path.parent_path() << ": " << ec.message();
    return;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "opening " << path << ": " << std::strerror(errno);
    return;
  }
  ::fchmod(fd, mode);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "writing " << path << ": " << std::strerror(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The end-to-end tests that cannot run against the Windows build under wine, each with the
// reason. Everything else in the suite runs against it unchanged.
struct NotRunnable {
  std::string_view test;  // "Suite.Name"
  std::string_view reason;
};
constexpr NotRunnable kNotRunnableUnderWine[] = {
    // Terminals: wine draws console output with cursor-hiding sequences around every
    // character, so what the program writes to a terminal cannot be compared.
    {"LoginE2ETest.BrowserLoginWithHumanOutputOnATerminal",
     "wine redraws what is written to a terminal (cursor sequences around each character)"},
    {"LoginE2ETest.TakenCallbackPortOnATerminalGetsOnlyTheFailure",
     "wine redraws what is written to a terminal (cursor sequences around each character)"},
    // The Linux build's own libraries and module, which the Windows build links in.
    {"CliTest.LibrariesThatCannotBeOpenedAreNamed",
     "LD_LIBRARY_PATH and the libraries opened on first use are the Linux build's; ovr.exe "
     "links libcurl and its SHA-256 in"},
    {"ImportArchiveTest.MissingLibzipSaysWhatToInstall",
     "LD_PRELOAD plays a Linux machine without libzip; ovr.exe links libzip in"},
    {"LoginE2ETest.CallbackServerModuleIsFoundAsInstalled",
     "ovr-loopback.so is the Linux build's module; ovr.exe links the callback server in"},
    // Unix file kinds and process limits: wine follows symbolic links for the program (it sees
    // the file they point to), and has neither RLIMIT_FSIZE nor SIGPIPE.
    {"LoginStateTest.LoginReplacesAFifoOrLinkInTheTokenFilePlace",
     "wine follows a symbolic link for the program, and cannot replace a FIFO (Windows has "
     "neither in a folder of files)"},
    {"ImportParallelTest.JournalLinkIsNeverFollowed",
     "wine follows a symbolic link for the program, which sees the file it points to"},
    {"LoginStateFilesTest.FilesMustBeRegularAndHaveAHome",
     "symbolic links (followed by wine), /dev/zero, and HOME/APPDATA as the only guides to the "
     "configuration (wine sets APPDATA itself)"},
    {"LoginStateFilesTest.FileSizeLimitGivesAMessage",
     "RLIMIT_FSIZE is a Unix process limit; files written through wine do not meet it"},
    {"LoginStateOutputTest.OutputToAClosedPipeEndsTheRunBySignal",
     "Windows has no SIGPIPE: a write to a pipe without a reader fails as an error"},
};

// Skips each test of kNotRunnableUnderWine as it starts, before its fixture is built. An
// entry that names no test (one renamed or removed) fails the run, so the list stays true.
class WineSkips : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest& unit) override {
    for (const NotRunnable& entry : kNotRunnableUnderWine) {
      bool found = false;
      for (int i = 0; i < unit.total_test_suite_count() && !found; ++i) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count() && !found; ++j) {
          found = entry.test == std::string(suite.name()) + "." + suite.GetTestInfo(j)->name();
        }
      }
      if (!found)
        ADD_FAILURE() << "the tests not runnable under wine name " << entry.test
                      << ", which is no test";
    }
  }

  void OnTestStart(const ::testing::TestInfo& info) override {
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    for (const NotRunnable& entry : kNotRunnableUnderWine) {
      if (entry.test == name) GTEST_SKIP() << "not runnable under wine: " << entry.reason;
    }
  }
};

}  // namespace

const std::filesystem::path& ProgramUnderTest() {
  static const std::filesystem::path program = [] {
    const char* chosen = std::getenv("OVR_TEST_PROGRAM");
    // Absolute, since the program runs in a directory of its own.
    return std::filesystem::absolute(chosen != nullptr && *chosen != '\0' ? chosen : OVR_BINARY);
  }();
  return program;
}

bool UnderWine() { return IsWindowsProgram(ProgramUnderTest()); }

void SkipTestsNotRunnableUnderWine() {
  if (!UnderWine()) return;
  ::testing::UnitTest::GetInstance()->listeners().Append(new WineSkips);
}

std::string AsPrinted(const std::filesystem::path& path) {
  std::string text = path.string();
  if (UnderWine()) std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

void ExpectOwnerOnly(const std::filesystem::path& path) {
  if (UnderWine()) return;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
}

std::vector<std::string> OvrEnv::ProgramCommand() {
  if (UnderWine()) return {WinePath(), ProgramUnderTest().string()};
  return {ProgramUnderTest().string()};
}

OvrEnv::OvrEnv() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ovr-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  dir_ = pattern;
}

OvrEnv::~OvrEnv() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::filesystem::path OvrEnv::dir() const { return dir_; }
std::filesystem::path OvrEnv::config_dir() const { return dir_ / "orvel"; }
std::filesystem::path OvrEnv::config_path() const { return config_dir() / "config.json"; }
std::filesystem::path OvrEnv::token_path() const { return config_dir() / "token.json"; }

void OvrEnv::WriteConfig(std::string_view json) const { WriteFile(config_path(), json, 0644); }

void OvrEnv::WriteToken(std::string_view json) const { WriteFile(token_path(), json, 0600); }

void OvrEnv::WriteConfigFor(const std::string& peer_url, std::string_view client_id) const {
  WriteConfig("{\n  \"resource_url\": " + JsonString(peer_url) + ",\n  \"auth_url\": " +
              JsonString(peer_url) + ",\n  \"client_id\": " + JsonString(client_id) +
              ",\n  \"redirect_uri\": \"http://127.0.0.1:8788/callback\"" +
              ",\n  \"scope\": \"memory\"\n}");
}

RunResult OvrEnv::Run(const std::vector<std::string>& args, const Env& env) const {
  RunResult result = Start(args, env)->Wait();
  // A run wine did not start is started again, twice at most.
  for (int again = 0; again < 2 && result.not_started; ++again) result = Start(args, env)->Wait();
  return result;
}

RunResult OvrEnv::RunWithInput(const std::vector<std::string>& args, std::string_view input,
                               const Env& env) const {
  const std::filesystem::path stdin_path = dir_ / "stdin.txt";
  WriteFile(stdin_path, input, 0600);
  RunResult result = Start(args, env, stdin_path)->Wait();
  for (int again = 0; again < 2 && result.not_started; ++again) {
    result = Start(args, env, stdin_path)->Wait();
  }
  std::error_code ec;
  std::filesystem::remove(stdin_path, ec);
  return result;
}

std::vector<std::string> OvrEnv::Environment(const Env& env) const {
  // Fixed entries first, then the caller's, each name once.
  Env vars;
  const char* path = std::getenv("PATH");
  vars.emplace_back("PATH", path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  vars.emplace_back("HOME", dir_.string());
  vars.emplace_back("APPDATA", dir_.string());
  vars.emplace_back("TZ", "UTC");
  for (const char* name : kPassedThrough) {
    if (const char* value = std::getenv(name)) vars.emplace_back(name, value);
  }
  if (UnderWine()) {
    for (const char* name : kPassedThroughToWine) {
      if (const char* value = std::getenv(name)) vars.emplace_back(name, value);
    }
    // Wine turns the arguments into the program's UTF-16 command line by the locale's
    // encoding: in the C locale it garbles every byte past ASCII.
    vars.emplace_back("LANG", "C.UTF-8");
    // Wine sets APPDATA itself, to a folder in its prefix.
    vars.emplace_back("OVR_CONFIG_DIR", config_dir().string());
  }
  for (const auto& [name, value] : env) {
    bool replaced = false;
    for (auto& var : vars) {
      if (var.first == name) {
        var.second = value;
        replaced = true;
      }
    }
    if (!replaced) vars.emplace_back(name, value);
  }
  std::vector<std::string> strings;
  for (const auto& [name, value] : vars) strings.push_back(name + "=" + value);
  return strings;
}

std::unique_ptr<OvrEnv::Process> OvrEnv::Start(const std::vector<std::string>& args, const Env& env,
                                               const std::filesystem::path& stdin_path,
                                               ErrorOutput error_output) const {
  // Everything the child needs is built before fork: between fork and exec only
  // async-signal-safe calls are allowed (other threads, such as a peer's, may hold locks).
  std::vector<std::string> words;
  if (IsWindowsProgram(binary_)) words.push_back(WinePath());
  words.push_back(binary_.string());
  const std::string& binary = words.front();
  const std::string workdir = dir_.string();
  const std::string input = stdin_path.string();
  std::vector<std::string> env_strings = Environment(env);
  std::vector<char*> argv;
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];  // [0] read by the test, [1] the program's standard error
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return std::unique_ptr<Process>(new Process(-1, -1, -1));
  }
  if (error_output == ErrorOutput::kTerminal) {
    err_pipe[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    err_pipe[1] = -1;
    if (err_pipe[0] >= 0 && ::grantpt(err_pipe[0]) == 0 && ::unlockpt(err_pipe[0]) == 0) {
      err_pipe[1] = ::open(::ptsname(err_pipe[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    if (err_pipe[1] < 0) {
      ADD_FAILURE() << "pseudo-terminal: " << std::strerror(errno);
      for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0]}) {
        if (fd >= 0) ::close(fd);
      }
      return std::unique_ptr<Process>(new Process(-1, -1, -1));
    }
  } else if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unique_ptr<Process>(new Process(-1, -1, -1));
  }
  const std::optional<uint64_t> file_size_limit = file_size_limit_;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (file_size_limit) {
      // An ignored signal stays ignored across exec: the default action is what a user has.
      ::signal(SIGXFSZ, SIG_DFL);
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(*file_size_limit);
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    const int in_fd = ::open(input.c_str(), O_RDONLY);
    if (in_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 ||
        ::dup2(err_pipe[1], 2) < 0 || ::chdir(workdir.c_str()) != 0) {
      _exit(126);
    }
    ::execve(binary.c_str(), argv.data(), envp.data());
    static const char kMessage[] = "run_ovr: cannot execute the program\n";
    ssize_t ignored = ::write(2, kMessage, sizeof(kMessage) - 1);
    (void)ignored;
    _exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unique_ptr<Process>(new Process(-1, -1, -1));
  }
  return std::unique_ptr<Process>(new Process(pid, out_pipe[0], err_pipe[0]));
}

OvrEnv::Process::Process(pid_t pid, int out_fd, int err_fd)
    : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}

OvrEnv::Process::~Process() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool OvrEnv::Process::Pump(int wait_ms) {
  pollfd fds[2];
  nfds_t count = 0;
  if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
  if (count == 0) return false;
  const int ready = ::poll(fds, count, wait_ms);
  if (ready < 0 && errno != EINTR) {
    ADD_FAILURE() << "poll: " << std::strerror(errno);
    return false;
  }
  for (nfds_t i = 0; ready > 0 && i < count; ++i) {
    if (fds[i].revents == 0) continue;
    int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
    std::string& sink = fds[i].fd == out_fd_ ? out_ : err_;
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      sink.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      // The end of a pipe, or EIO from a pseudo-terminal once the program has closed it.
      ::close(fd);
      fd = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

std::optional<std::string> OvrEnv::Process::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const size_t newline = out_.find('\n', line_pos_);
    if (newline != std::string::npos) {
      std::string line = out_.substr(line_pos_, newline - line_pos_);
      line_pos_ = newline + 1;
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;  // stdout ended without another full line
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    Pump(static_cast<int>(left.count()));
  }
}

RunResult OvrEnv::Process::Wait() {
  RunResult result;
  if (pid_ <= 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  bool killed = false;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid_, SIGKILL);
      killed = true;
      break;
    }
    Pump(static_cast<int>(left.count()));
  }
  if (!exit_code_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = WIFEXITED(status)     ? WEXITSTATUS(status)
                 : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                       : -1;
  }
  if (killed) ADD_FAILURE() << "ovr did not finish within a minute and was killed";
  result.exit_code = *exit_code_;
  result.out = out_;
  result.err = UnderWine() ? WithoutWineNoise(err_) : err_;
  result.not_started =
      UnderWine() && !killed && result.exit_code == 1 && result.out.empty() && result.err.empty();
  return result;
}

bool WaitUntilSignalTaken(pid_t pid, int signal, std::chrono::milliseconds timeout) {
  const uint64_t bit = uint64_t{1} << (signal - 1);
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    // The pending signals in hex: of the main thread, and of the whole process.
    uint64_t pending = 0;
    int masks = 0;
    std::ifstream status(status_path);
    for (std::string line; std::getline(status, line);) {
      for (const char* name : {"SigPnd:", "ShdPnd:"}) {
        if (line.starts_with(name)) {
          pending |= std::stoull(line.substr(std::strlen(name)), nullptr, 16);
          ++masks;
        }
      }
    }
    if (masks == 2 && (pending & bit) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace ovl::testing
