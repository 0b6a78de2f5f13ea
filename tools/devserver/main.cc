// ovr-devserver: serves until SIGINT or SIGTERM. See command_line.cc for the flags.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "devserver/command_line.h"
#include "devserver/devserver.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  using namespace ovl::devserver;
  auto command_line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!command_line) {
    std::fprintf(stderr, "ovr-devserver: %s\n\n%s", command_line.error().message().c_str(), kUsage);
    return 2;
  }
  if (command_line->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // The signals are blocked in every thread (the server's threads inherit the mask) and
  // taken synchronously by sigwait below, so no work runs inside a signal handler. A shell
  // starts background jobs with SIGINT ignored, and an ignored signal is discarded before
  // sigwait could see it, so the default disposition is restored first.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Options& options = command_line->options;
  options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  auto server = Server::Start(options);
  if (!server) {
    std::fprintf(stderr, "ovr-devserver: %s\n", server.error().message().c_str());
    return 1;
  }
  if (!command_line->port_file.empty()) {
    const std::string port = std::to_string((*server)->port()) + "\n";
    if (auto written = ovl::files::WriteFileAtomic(command_line->port_file, port,
                                                   ovl::files::Permissions::kOthersRead);
        !written) {
      std::fprintf(stderr, "ovr-devserver: writing the port file: %s\n",
                   written.error().message().c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "ovr-devserver: listening on %s\n", (*server)->url().c_str());

  int received = 0;
  sigwait(&signals, &received);
  std::fprintf(stderr, "ovr-devserver: %s received, stopping\n",
               received == SIGINT ? "SIGINT" : "SIGTERM");
  (*server)->Stop();
  return 0;
}
