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
  // Under wine: the run failed with status 1 without a word of the program's own (no
  // output, nothing on standard error but wine's lines). The program always says why it
  // fails, so wine did not get it started, which happens now and then when several start
  // at once on a loaded machine.
  bool not_started = false;
};

// The program the end-to-end tests run: the path in the environment variable
// OVR_TEST_PROGRAM when it is set, else the Linux build's `ovr` (OVR_BINARY). A path ending
// in ".exe" is the Windows build, run through `wine`; the wine server is best started (and
// warmed up) before the tests, as scripts/test-windows-e2e does, or every run waits for
// wine's helper processes.
const std::filesystem::path& ProgramUnderTest();
// True when ProgramUnderTest() is the Windows build run through wine.
bool UnderWine();

// `path` as the program under test prints it: as it is, or under wine in the Windows form,
// with "\" between its parts (a Unix absolute path such as /tmp/x is \tmp\x on the current
// drive, which wine maps to /).
std::string AsPrinted(const std::filesystem::path& path);

// Expects `path` to be readable and writable by its owner alone: mode 0600. Under wine the
// Windows build protects the file by an access list, which the mode bits wine shows do not
// reflect; the Windows platform tests check the access list itself, so nothing is checked
// here then.
void ExpectOwnerOnly(const std::filesystem::path& path);

// Has the end-to-end tests that cannot run against the Windows build under wine (the list
// and the reason for each is in run_ovr.cc) skipped with their reason when UnderWine().
// Call once after InitGoogleTest.
void SkipTestsNotRunnableUnderWine();

// A temporary directory used as APPDATA and HOME of the program under test, removed in the
// destructor, and the means to run the program under test (ProgramUnderTest()) inside it.
// Under wine, where APPDATA set here does not reach the program, OVR_CONFIG_DIR names
// config_dir() instead.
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
    // already returned by ReadLine. A program still running after a minute is killed. Under
    // wine, the lines wine itself writes to standard error are left out of `err`.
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

  // Runs `binary` from now on instead of ProgramUnderTest() (a copy of it placed elsewhere,
  // or a launcher); one ending in ".exe" is run through wine.
  void SetBinary(std::filesystem::path binary) { binary_ = std::move(binary); }
  // The words that start the program under test: its path, after wine's when UnderWine().
  static std::vector<std::string> ProgramCommand();
  // Runs the program from now on with RLIMIT_FSIZE set to `bytes` (nullopt: inherited), and
  // SIGXFSZ at its default action, as a shell's `ulimit -f` would.
  void SetFileSizeLimit(std::optional<uint64_t> bytes) { file_size_limit_ = bytes; }

  // Runs the program (ProgramUnderTest() unless SetBinary named another) with `args` in a
  // clean environment (Environment(env)), with stdin from /dev/null and dir() as the working
  // directory; waits for the exit.
  RunResult Run(const std::vector<std::string>& args, const Env& env = {}) const;
  // The environment of each run, as "NAME=value" entries: PATH, HOME=dir(), APPDATA=dir(),
  // TZ=UTC, sanitizer options if set; under wine also WINEPREFIX, WINEDEBUG and
  // WINEDLLOVERRIDES if set, LANG=C.UTF-8 (so that wine reads the arguments as UTF-8) and
  // OVR_CONFIG_DIR=config_dir(); then `env`, which overrides and may set empty values.
  std::vector<std::string> Environment(const Env& env = {}) const;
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
  std::filesystem::path binary_ = ProgramUnderTest();
  std::optional<uint64_t> file_size_limit_;
};

// Waits up to `timeout` until `signal`, already sent to process `pid`, is no longer pending:
// a thread of the program has taken it, and runs its handler before anything else. Reads
// /proc/<pid>/status. False on time-out.
bool WaitUntilSignalTaken(pid_t pid, int signal, std::chrono::milliseconds timeout);

}  // namespace ovl::testing
