// The login as parallel runs, faults and bad answers leave it: several `ovr` started at once
// against a server that rotates refresh tokens, first runs that all want to register, a
// token file in any state, output that cannot be written, files that are not files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "devserver/devserver.h"
#include "net/http.h"
#include "support/browser.h"
#include "support/fake_peer.h"
#include "support/json_probe.h"
#include "support/recording_devserver.h"
#include "support/run_ovr.h"
#include "support/temp_env.h"

namespace ovl {
namespace {

using namespace std::chrono_literals;
using testing::FakePeer;
using testing::OvrEnv;
using testing::RunResult;
using testing::Slurp;

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

std::string TokenJSON(const std::string& access, const std::string& refresh, int64_t expires_in,
                      int64_t obtained_at) {
  return "{\"access_token\":\"" + access + "\",\"refresh_token\":\"" + refresh +
         "\",\"token_type\":\"Bearer\",\"expires_in\":" + std::to_string(expires_in) +
         ",\"obtained_at\":" + std::to_string(obtained_at) + "}";
}

std::string Describe(const std::vector<std::string>& args, const RunResult& r) {
  std::string text = "ovr";
  for (const auto& a : args) text += " " + a;
  return text + " -> " + std::to_string(r.exit_code) + "\n" + r.out + r.err;
}

// A way to damage the token file, and the start of what `ovr tree` says of it.
struct Damage {
  std::string name;
  std::function<void()> damage;
  std::string tree_error;
};

// ovr-devserver in-process, with its request log.
class LoginStateTest : public ::testing::Test {
 protected:
  void StartServer(devserver::AuthSettings auth) {
    devserver::Options options;
    options.auth = auth;
    server_.Start(options);
  }

  std::vector<std::string> TakeLog() { return server_.TakeLog(); }

  // Logs in through the browser flow, the test playing the browser.
  void BrowserLogin() {
    const std::string url = server_->url();
    auto login = env_.Start({"login"});
    std::string address;
    for (int i = 0; i < 5 && !address.starts_with(url + "/authorize?"); ++i) {
      address = login->ReadLine(10s).value_or("");
    }
    ASSERT_TRUE(address.starts_with(url + "/authorize?")) << address;
    auto page = testing::BrowseToCallback(address);
    ASSERT_TRUE(page) << page.error().message();
    const RunResult result = login->Wait();
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  }

  // Starts `count` runs of `args` at once and waits for all of them.
  std::vector<RunResult> RunTogether(int count, const std::vector<std::string>& args) {
    std::vector<std::unique_ptr<OvrEnv::Process>> running;
    for (int i = 0; i < count; ++i) running.push_back(env_.Start(args));
    std::vector<RunResult> results;
    for (auto& process : running) results.push_back(process->Wait());
    // One that wine did not start runs again, alone.
    for (RunResult& result : results) {
      if (result.not_started) result = env_.Run(args);
    }
    return results;
  }

  // True when the service accepts the access token that token.json holds now.
  bool FileTokenAccepted() {
    const std::string access = testing::JsonMember(Slurp(env_.token_path()), "access_token");
    http::Client client(10s);
    auto answer = client.Do(
        {"GET", server_->url() + "/v1/memories/tree", {{"Authorization", "Bearer " + access}}, {}});
    return answer && answer->status == 200;
  }

  // Damages the token file in each way in turn, and expects `ovr tree` to say so, then a
  // browser login to replace the file with one that works.
  void ExpectLoginRepairs(const std::vector<Damage>& damages) {
    for (const Damage& d : damages) {
      SCOPED_TRACE(d.name);
      d.damage();
      const RunResult tree = env_.Run({"tree"});
      EXPECT_EQ(tree.exit_code, 1);
      EXPECT_EQ(testing::JsonMember2(tree.out, "error", "message").rfind(d.tree_error, 0), 0u)
          << tree.out;
      ASSERT_NO_FATAL_FAILURE(BrowserLogin());
      testing::ExpectOwnerOnly(env_.token_path());
      EXPECT_TRUE(FileTokenAccepted()) << Slurp(env_.token_path());
      const RunResult after = env_.Run({"tree"});
      EXPECT_EQ(after.exit_code, 0) << after.out << after.err;
    }
  }

  void WriteConfig() {
    const std::string url = server_->url();
    env_.WriteConfig("{\"resource_url\":\"" + url + "\",\"auth_url\":\"" + url +
                     "\",\"redirect_uri\":\"http://127.0.0.1:" +
                     std::to_string(testing::FreeLoopbackPort()) + "/callback\"}");
  }

  OvrEnv env_;
  testing::RecordingDevServer server_;
};

// Every run refreshes (the lifetime is inside the 300-second margin) and the server rotates
// refresh tokens and revokes the grant when a rotated one comes back: runs that refreshed
// with the same refresh token would lose the login.
TEST_F(LoginStateTest, ParallelRunsKeepTheLogin) {
  devserver::AuthSettings auth;
  auth.token_lifetime_s = 60;
  StartServer(auth);
  WriteConfig();
  ASSERT_NO_FATAL_FAILURE(BrowserLogin());
  TakeLog();

  struct Shape {
    int rounds, runs;
  };
  for (const Shape shape : {Shape{20, 3}, Shape{20, 5}, Shape{50, 2}}) {
    int failed = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < shape.rounds; ++round) {
      for (const RunResult& r : RunTogether(shape.runs, {"tree"})) {
        if (r.exit_code != 0) {
          ++failed;
          ADD_FAILURE() << "round " << round << ": " << Describe({"tree"}, r);
        }
      }
      ASSERT_TRUE(FileTokenAccepted()) << "round " << round << " of " << shape.runs;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(failed, 0);
    // One refresh per run, none refused: no refresh token was ever spent twice.
    const std::vector<std::string> log = TakeLog();
    const auto refreshes = std::count(log.begin(), log.end(), "POST /token 200");
    std::printf(
        "[ figures  ] %d rounds of %d parallel `ovr tree`: %d runs, %d failed, %ld refreshes, "
        "%.1f s\n",
        shape.rounds, shape.runs, shape.rounds * shape.runs, failed, static_cast<long>(refreshes),
        took.count());
    EXPECT_EQ(refreshes, shape.rounds * shape.runs);
    EXPECT_EQ(std::count(log.begin(), log.end(), "GET /v1/memories/tree 200"),
              shape.rounds * shape.runs + shape.rounds);
    EXPECT_EQ(log.size(), static_cast<size_t>(2 * shape.rounds * shape.runs + shape.rounds));
  }
  // The refresh token on file still works.
  const RunResult last = env_.Run({"tree"});
  EXPECT_EQ(last.exit_code, 0) << last.out << last.err;
}

TEST_F(LoginStateTest, ParallelFirstRunsRegisterOnce) {
  StartServer({});
  WriteConfig();
  const std::vector<RunResult> results = RunTogether(5, {"status"});
  const std::string client_id = testing::JsonMember(Slurp(env_.config_path()), "client_id");
  ASSERT_TRUE(client_id.starts_with("dev-")) << Slurp(env_.config_path());
  int announced = 0;
  for (const RunResult& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    if (r.err == "Successfully registered client: " + client_id + "\n") {
      ++announced;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"POST /register 201"});
  EXPECT_EQ(Slurp(env_.config_path()).find("\"client_id\": \"" + client_id + "\""),
            Slurp(env_.config_path()).find("\"client_id\""));
}

// `ovr login` repairs token.json whatever it holds; other commands say what is wrong with it.
TEST_F(LoginStateTest, LoginReplacesADamagedTokenFile) {
  StartServer({});
  WriteConfig();
  const std::filesystem::path path = env_.token_path();
  const std::string shown = testing::AsPrinted(path);
  ExpectLoginRepairs({
      {"missing", [&] { std::filesystem::remove(path); }, "not logged in"},
      {"empty", [&] { env_.WriteToken(""); }, "loading token: parsing token file: " + shown + ": "},
      {"truncated", [&] { env_.WriteToken(R"({"access_token": "abc)"); },
       "loading token: parsing token file: " + shown + ": "},
      {"wrong type", [&] { env_.WriteToken(R"({"access_token": 5})"); },
       "loading token: parsing token file: " + shown + ": "},
      {"not an object", [&] { env_.WriteToken("[]"); },
       "loading token: parsing token file: " + shown + ": "},
  });
}

// A FIFO or a symbolic link in the token file's place is neither read nor written through.
TEST_F(LoginStateTest, LoginReplacesAFifoOrLinkInTheTokenFilePlace) {
  StartServer({});
  WriteConfig();
  const std::string path = env_.token_path().string();
  // A file a link in the token file's place points to: neither read nor written.
  const std::filesystem::path elsewhere = env_.dir() / "elsewhere.json";
  const std::string other = TokenJSON("other", "other-ref", 3600, Now());
  { std::ofstream(elsewhere) << other; }
  ExpectLoginRepairs({
      {"a FIFO",
       [&] {
         std::filesystem::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       "loading token: reading token file: open " + path + ": not a regular file"},
      {"a link to another file",
       [&] {
         std::filesystem::remove(path);
         std::filesystem::create_symlink(elsewhere, path);
       },
       "loading token: reading token file: open " + path + ": is a symbolic link"},
  });
  EXPECT_EQ(Slurp(elsewhere), other);
}

// Runs ovr with its standard output sent to `target`: a path, "closed" (no descriptor 1) or
// "closed pipe" (a pipe nobody reads). Standard error is captured.
RunResult RunWithStdout(const OvrEnv& env, const std::vector<std::string>& args,
                        const std::string& target) {
  std::vector<std::string> command = OvrEnv::ProgramCommand();
  command.insert(command.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = env.Environment();
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int err_pipe[2], out_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  ::close(out_pipe[0]);  // "closed pipe": the reading end is gone before the run
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (target == "closed") {
      ::close(1);
    } else if (target == "closed pipe") {
      ::dup2(out_pipe[1], 1);
    } else {
      const int fd = ::open(target.c_str(), O_WRONLY);
      if (fd < 0 || ::dup2(fd, 1) < 0) _exit(126);
    }
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(err_pipe[1], 2) < 0) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(err_pipe[1]);
  ::close(out_pipe[1]);
  RunResult result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;)
    result.err.append(buffer, n);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A program whose standard output is a peer that answers every tree.
class LoginStateOutputTest : public ::testing::Test {
 protected:
  LoginStateOutputTest() {
    for (int i = 0; i < 8; ++i)
      peer_.On("GET", "/v1/memories/tree", {200, R"([{"path":"a","count":1}])"});
    env_.WriteConfigFor(peer_.url());
    env_.WriteToken(TokenJSON("acc", "ref", 3600, Now()));
  }

  struct Case {
    std::vector<std::string> args;
    std::string target;
    int exit_code;
    std::string err;
  };
  void Expect(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const RunResult r = RunWithStdout(env_, c.args, c.target);
      SCOPED_TRACE(c.target + ": " + Describe(c.args, r));
      EXPECT_EQ(r.exit_code, c.exit_code);
      EXPECT_EQ(r.err, c.err);
    }
  }

  FakePeer peer_;
  OvrEnv env_;
};

// Output that is lost is a failure, in every output mode.
TEST_F(LoginStateOutputTest, LostOutputFailsTheRun) {
  const std::string full = "Error: writing output: no space left on device\n";
  const std::string closed = "Error: writing output: bad file descriptor\n";
  Expect({
      {{"version"}, "/dev/full", 1, full},
      {{"tree", "--human"}, "/dev/full", 1, full},
      {{"tree"}, "/dev/full", 1, full},
      {{"status"}, "/dev/full", 1, full},
      {{"--help"}, "/dev/full", 1, full},
      {{"tree"}, "closed", 1, closed},
      {{"tree", "--human"}, "closed", 1, closed},
      {{"version"}, "closed", 1, closed},
      {{"version"}, "/dev/null", 0, ""},
      {{"tree", "--human"}, "/dev/null", 0, ""},
  });
}

// A pipe nobody reads ends the run by SIGPIPE, as it ends any other program in a pipeline.
TEST_F(LoginStateOutputTest, OutputToAClosedPipeEndsTheRunBySignal) {
  Expect({{{"tree"}, "closed pipe", 128 + SIGPIPE, ""}});
}

TEST(LoginStateFilesTest, FilesMustBeRegularAndHaveAHome) {
  OvrEnv env;
  std::filesystem::create_directories(env.config_dir());
  const std::string config = env.config_path().string();
  const std::string token = env.token_path().string();
  const std::filesystem::path elsewhere = env.dir() / "elsewhere.json";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::vector<std::string> args;
    OvrEnv::Env vars;
    std::string message;
  };
  const Case cases[] = {
      {"config.json a FIFO",
       [&] { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); },
       {"status"},
       {},
       "loading config: reading config: open " + config + ": not a regular file"},
      {"config.json a link to /dev/zero",
       [&] {
         std::filesystem::remove(config);
         std::filesystem::create_symlink("/dev/zero", config);
       },
       {"status"},
       {},
       "loading config: reading config: open " + config + ": is a symbolic link"},
      {"config.json a link to a config file",
       [&] {
         std::filesystem::remove(config);
         env.WriteConfigFor("http://127.0.0.1:1");
         std::filesystem::rename(config, elsewhere);
         std::filesystem::create_symlink(elsewhere, config);
       },
       {"status"},
       {},
       "loading config: reading config: open " + config + ": is a symbolic link"},
      {"token.json a FIFO",
       [&] {
         std::filesystem::remove(config);
         env.WriteConfigFor("http://127.0.0.1:1");
         ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0);
       },
       {"status"},
       {},
       "loading token: reading token file: open " + token + ": not a regular file"},
      {"token.json a link to a token file",
       [&] {
         std::filesystem::remove(token);
         env.WriteToken(TokenJSON("acc", "ref", 3600, Now()));
         std::filesystem::rename(token, elsewhere);
         std::filesystem::create_symlink(elsewhere, token);
       },
       {"status"},
       {},
       "loading token: reading token file: open " + token + ": is a symbolic link"},
      {"token.json.lock a link during a refresh",
       [&] {
         std::filesystem::remove(token);
         std::filesystem::remove(elsewhere);
         env.WriteToken(TokenJSON("acc", "ref", 60, Now() - 3600));
         std::filesystem::create_symlink(elsewhere, token + ".lock");
       },
       {"tree"},
       {},
       "saving refreshed token: writing token file: open " + token + ".lock: is a symbolic link"},
      {"export /dev/zero",
       [&] {
         std::filesystem::remove(token);
         std::filesystem::remove(token + ".lock");
       },
       {"import", "claude", "--file", "/dev/zero", "--dry-run"},
       {},
       "reading /dev/zero: open /dev/zero: not a regular file"},
      {"no APPDATA and no HOME",
       [] {},
       {"status"},
       {{"APPDATA", ""}, {"HOME", ""}},
       "loading config: cannot locate the configuration directory: APPDATA and HOME are both "
       "unset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = env.Run(c.args, c.vars);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // no wait for a writer
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(testing::JsonMember2(r.out, "error", "message"), c.message) << r.out;
  }
  // Nothing was created in the working directory (the temporary root), nor where the link
  // of the lock file pointed.
  EXPECT_FALSE(std::filesystem::exists(env.dir() / "AppData"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

// A file-size limit too small for the token file: the refresh is refused before anything is
// sent (the refresh token stays unspent), with a message, instead of SIGXFSZ ending the run.
TEST(LoginStateFilesTest, FileSizeLimitGivesAMessage) {
  FakePeer peer;
  peer.On("POST", "/token",
          {200, R"({"access_token":"acc2","refresh_token":"ref2","expires_in":3600})"});
  peer.On("GET", "/v1/memories/tree", {200, "[]"});
  OvrEnv env;
  env.WriteConfigFor(peer.url());
  const std::string old_token = TokenJSON("acc", "ref", 60, Now() - 3600);
  env.WriteToken(old_token);
  env.SetFileSizeLimit(4096);
  const RunResult r = env.Run({"tree"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(testing::JsonMember2(r.out, "error", "message"),
            "saving refreshed token: writing token file: reserve " + env.token_path().string() +
                ": file too large")
      << r.out;
  EXPECT_EQ(Slurp(env.token_path()), old_token);
  EXPECT_TRUE(peer.Requests("POST", "/token").empty());
}

// No number in token.json or in an answer can overflow the expiry arithmetic (run under
// UBSan in the sanitizer build).
TEST(LoginStateFilesTest, HugeExpiresInIsBounded) {
  FakePeer peer;
  peer.On(
      "POST", "/token",
      {200, R"({"access_token":"acc2","refresh_token":"ref2","expires_in":9223372036854775807})"});
  peer.On("GET", "/v1/memories/tree", {200, "[]"});
  OvrEnv env;
  env.WriteConfigFor(peer.url());
  env.WriteToken(TokenJSON("acc", "ref", INT64_MAX, INT64_MAX));
  const RunResult status = env.Run({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(testing::JsonMember(status.out, "token_valid"), "true") << status.out;
  EXPECT_EQ(status.err, "");

  env.WriteToken(TokenJSON("acc", "ref", INT64_MIN, Now()));
  const RunResult tree = env.Run({"tree"});
  EXPECT_EQ(tree.exit_code, 0) << tree.out << tree.err;
  EXPECT_EQ(tree.err, "");
  const std::string file = Slurp(env.token_path());
  EXPECT_EQ(testing::JsonMember(file, "access_token"), "acc2");
  EXPECT_EQ(testing::JsonMember(file, "expires_in"), "316224000") << file;  // ten years
}

}  // namespace
}  // namespace ovl
