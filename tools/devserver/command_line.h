#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "devserver/devserver.h"

// The command line of ovr-devserver.
namespace ovl::devserver {

extern const char kUsage[];

struct CommandLine {
  Options options;
  std::filesystem::path port_file;  // where the bound port is written, when not empty
  bool help = false;
};

// Reads the arguments after the program name. "--flag value" and "--flag=value" both work.
// Fails with a message naming the flag ("--token-lifetime: not a whole number >= 1: x").
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// Splits "HOST:PORT" ("[::1]:PORT" for IPv6) and refuses hosts other than localhost,
// 127.0.0.0/8 and ::1: the server has no access control of its own.
Status ParseListenAddress(std::string_view text, std::string& host, int& port);

}  // namespace ovl::devserver
