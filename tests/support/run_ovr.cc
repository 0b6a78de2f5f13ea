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

}  // namespace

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
  return Start(args, env)->Wait();
}

RunResult OvrEnv::RunWithInput(const std::vector<std::string>& args, std::string_view input,
                               const Env& env) const {
  const std::filesystem::path stdin_path = dir_ / "stdin.txt";
  WriteFile(stdin_path, input, 0600);
  RunResult result = Start(args, env, stdin_path)->Wait();
  std::error_code ec;
  std::filesystem::remove(stdin_path, ec);
  return result;
}

std::unique_ptr<OvrEnv::Process> OvrEnv::Start(const std::vector<std::string>& args, const Env& env,
                                               const std::filesystem::path& stdin_path,
                                               ErrorOutput error_output) const {
  // The environment: fixed entries first, then the caller's, each name once.
  Env vars;
  const char* path = std::getenv("PATH");
  vars.emplace_back("PATH", path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  vars.emplace_back("HOME", dir_.string());
  vars.emplace_back("APPDATA", dir_.string());
  vars.emplace_back("TZ", "UTC");
  for (const char* name : kPassedThrough) {
    if (const char* value = std::getenv(name)) vars.emplace_back(name, value);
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

  // Everything the child needs is built before fork: between fork and exec only
  // async-signal-safe calls are allowed (other threads, such as a peer's, may hold locks).
  const std::string binary = binary_.string();
  const std::string workdir = dir_.string();
  const std::string input = stdin_path.string();
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : vars) env_strings.push_back(name + "=" + value);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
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
  result.err = err_;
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
