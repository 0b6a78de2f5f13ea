// Drives `ovr mcp` for the benchmarks, as a host would: starts the command given after "--"
// with pipes on its standard input and output, and
//   ovr-mcp-drive init -- CMD...            sends initialize and reads the answer (the time
//                                           from start to answer), then kills the server;
//   ovr-mcp-drive search N QUERY -- CMD...  sends initialize, then N search_memories calls
//                                           one after the other, each answer read before the
//                                           next call goes out, then closes the server's input
//                                           and waits for it to end;
//   ovr-mcp-drive run -- CMD...             only starts CMD and waits for it (the baseline of
//                                           "init": the same start, the same wait).
// Exits 1 when a call fails or an answer is an error.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "ovr-mcp-drive: %s\n", what.c_str());
  std::exit(1);
}

struct Server {
  pid_t pid = -1;
  int in = -1;   // the server's standard input
  int out = -1;  // the server's standard output
  std::string pending;
};

Server Start(char** argv, bool pipes) {
  int to[2], from[2];
  if (pipes && (pipe(to) != 0 || pipe(from) != 0)) Die("pipe failed");
  Server s;
  s.pid = fork();
  if (s.pid < 0) Die("fork failed");
  if (s.pid == 0) {
    if (pipes) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      close(to[0]);
      close(to[1]);
      close(from[0]);
      close(from[1]);
    } else {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
    }
    execvp(argv[0], argv);
    _exit(127);
  }
  if (pipes) {
    close(to[0]);
    close(from[1]);
    s.in = to[1];
    s.out = from[0];
  }
  return s;
}

void Send(Server& s, const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = write(s.in, rest.data(), rest.size());
    if (n <= 0) Die("writing to the server failed");
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Receive(Server& s) {
  for (;;) {
    const size_t end = s.pending.find('\n');
    if (end != std::string::npos) {
      std::string line = s.pending.substr(0, end);
      s.pending.erase(0, end + 1);
      return line;
    }
    char buf[65536];
    const ssize_t n = read(s.out, buf, sizeof buf);
    if (n <= 0) Die("the server ended before it answered");
    s.pending.append(buf, static_cast<size_t>(n));
  }
}

int Wait(Server& s) {
  if (s.in >= 0) close(s.in);
  int status = 0;
  if (waitpid(s.pid, &status, 0) != s.pid) Die("waitpid failed");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  int dash = 1;
  while (dash < argc && std::strcmp(argv[dash], "--") != 0) ++dash;
  if (dash + 1 >= argc || dash < 2) {
    std::fprintf(stderr, "usage: ovr-mcp-drive init|run|search N QUERY -- CMD [ARG...]\n");
    return 2;
  }
  const std::string mode = argv[1];
  char** command = argv + dash + 1;
  if (mode == "run") {
    Server s = Start(command, false);
    return Wait(s);
  }
  long calls = 0;
  std::string query;
  if (mode == "search") {
    if (dash != 4) Die("search takes N and QUERY");
    calls = std::strtol(argv[2], nullptr, 10);
    query = argv[3];
  } else if (mode != "init" || dash != 2) {
    Die("unknown mode " + mode);
  }
  Server s = Start(command, true);
  Send(s, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
          R"("2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
          "\n");
  if (Receive(s).find("\"result\"") == std::string::npos) Die("initialize failed");
  if (mode == "init") {
    kill(s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
    return 0;
  }
  if (calls > 0)
    Send(s, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
            "\n");
  for (long i = 1; i <= calls; ++i) {
    Send(s, R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                R"(,"method":"tools/call","params":{"name":"search_memories","arguments":)"
                R"({"query":)" +
                Quoted(query) + "}}}\n");
    const std::string answer = Receive(s);
    if (answer.find("\"result\"") == std::string::npos ||
        answer.find("\"isError\":true") != std::string::npos) {
      Die("call " + std::to_string(i) + " failed: " + answer.substr(0, 300));
    }
  }
  return Wait(s);
}
