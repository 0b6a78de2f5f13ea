#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovl::testing {

struct RunResult {
  int exit_code = -1;  // the exit status; 128 + signal number when killed by a signal
  std::string out, err;
};

// A temporary directory used as APPDATA and HOME of the program under test, removed in the
// destructor, and the means to run the built `ovr` (OVR_BINARY) inside it.
class OvrEnv {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  OvrEnv();
  ~OvrEnv();
  OvrEnv(const OvrEnv&) = delete;
  OvrEnv& operator=(const OvrEnv&) = delete;

  std::filesystem::path dir() const;          // the temporary root (APPDATA and HOME)
  std::filesystem::path config_dir() const;   // dir()/"orvel"
  std::filesystem::path config_path() const;  // config_dir()/"config.json"
  std::filesystem::path token_path() const;   // config_dir()/"token.json"

  // Create config_dir() when needed and write the file whole. Failures abort the test
  // (ADD_FAILURE).
  void WriteConfig(std::string_view json) const;
  void WriteToken(std::string_view json) const;  // mode 0600
  // A config.json whose resource_url and auth_url are `peer_url`, with a client id, so the
  // program does not register itself.
  void WriteConfigFor(const std::string& peer_url,
                      std::string_view client_id = "test-client") const;

  // A running `ovr`, for flows that are driven while it runs (a browser login).
  class Process {
   public:
    ~Process();  // kills (SIGKILL) and reaps the program if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The next complete stdout line (without its "\n"), waiting up to `timeout`; nullopt on
    // time-out or at the end of the output.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // Reads the rest and waits for the exit; `out` holds all of stdout, including lines
    // already returned by ReadLine. A program still running after a minute is killed.
    RunResult Wait();
    pid_t pid() const { return pid_; }

   private:
    friend class OvrEnv;
    Process(pid_t pid, int out_fd, int err_fd);
    // Reads what is available on the open pipes, waiting at most `wait_ms` (-1: no limit).
    // False when both pipes are closed.
    bool Pump(int wait_ms);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_, err_;
    size_t line_pos_ = 0;  // start of the first stdout byte not yet returned by ReadLine
    std::optional<int> exit_code_;
  };

  // Runs `binary` from now on instead of OVR_BINARY (a copy of it placed elsewhere).
  void SetBinary(std::filesystem::path binary) { binary_ = std::move(binary); }
  // Runs the program from now on with RLIMIT_FSIZE set to `bytes` (nullopt: inherited), and
  // SIGXFSZ at its default action, as a shell's `ulimit -f` would.
  void SetFileSizeLimit(std::optional<uint64_t> bytes) { file_size_limit_ = bytes; }

  // Runs the program (OVR_BINARY unless SetBinary named another) with `args` in a clean
  // environment (PATH, HOME=dir(), APPDATA=dir(), TZ=UTC, sanitizer options if set, then
  // `env`, which overrides and may set empty values), with stdin from /dev/null and dir() as
  // the working directory; waits for the exit.
  RunResult Run(const std::vector<std::string>& args, const Env& env = {}) const;
  // Runs it the same way with `input` as its standard input.
  RunResult RunWithInput(const std::vector<std::string>& args, std::string_view input,
                         const Env& env = {}) const;
  // Where the program's standard error goes: a pipe, or a pseudo-terminal (the program sees
  // a terminal; what it writes arrives with the terminal's "\r\n" line ends).
  enum class ErrorOutput { kPipe, kTerminal };

  // Starts the program the same way and returns at once; standard input is read from
  // `stdin_path`.
  std::unique_ptr<Process> Start(const std::vector<std::string>& args, const Env& env = {},
                                 const std::filesystem::path& stdin_path = "/dev/null",
                                 ErrorOutput error_output = ErrorOutput::kPipe) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path binary_ = OVR_BINARY;
  std::optional<uint64_t> file_size_limit_;
};

// Waits up to `timeout` until `signal`, already sent to process `pid`, is no longer pending:
// a thread of the program has taken it, and runs its handler before anything else. Reads
// /proc/<pid>/status. False on time-out.
bool WaitUntilSignalTaken(pid_t pid, int signal, std::chrono::milliseconds timeout);

}  // namespace ovl::testing
