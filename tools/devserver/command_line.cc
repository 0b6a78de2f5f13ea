/*
 * Turns the program's arguments into a CommandLine, stopping at the first one it cannot accept,
 * and holds the help text. ParseCommandLine walks the arguments once, splits off an inline
 * "=value", and picks a branch by flag name. The branches fetch or refuse a value through two
 * lambdas that share the loop index. Counts and durations then go through PositiveNumber, the
 * address through ParseListenAddress. A flag given twice keeps its last value.
 */
#include "devserver/command_line.h"

#include <arpa/inet.h>

#include <cstdint>
#include <optional>

#include "base/text.h"

namespace ovl::devserver {

const char kUsage[] =
    "usage: ovr-devserver --listen 127.0.0.1:PORT [options]\n"
    "\n"
    "A local stand-in for the authorization server and the memory service of ovr.\n"
    "\n"
    "  --listen HOST:PORT            loopback address to listen on; port 0 picks a free one\n"
    "  --data FILE                   keep clients and memories in FILE across restarts\n"
    "  --token-lifetime SECONDS      access token lifetime (default 3600)\n"
    "  --no-rotate                   refresh answers keep the refresh token (no new one)\n"
    "  --no-idempotency              ignore the Idempotency-Key header of stores (each one\n"
    "                                makes a new memory, as a service without it does)\n"
    "  --device-approve-after N      approve a device login at its N-th poll (default 1);\n"
    "                                visiting its verification address approves it at once\n"
    "  --device-interval SECONDS     poll interval asked of device logins (default 1)\n"
    "  --port-file FILE              write the bound port to FILE\n"
    "  --memory-delay MS             hold back each memory-service answer MS milliseconds\n"
    "  --body-dir DIR                write each POST /v1/memories body to DIR/000001, ...\n"
    "                                (arrival order; for benchmarks that replay them)\n"
    "  -h, --help                    show this help\n";

namespace {

bool IsLoopback(const std::string& host) {
  // The name is matched by spelling and never resolved. Any other host name fails both inet_pton
  // calls below and is refused.
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Result<int64_t> PositiveNumber(std::string_view flag, std::string_view text) {
  int64_t value = 0;
  if (!text::ParseInt64(text, value) || value < 1) {
    return Fail(std::string(flag) + ": not a whole number >= 1: " + std::string(text));
  }
  return value;
}

}  // namespace

Status ParseListenAddress(std::string_view text, std::string& host, int& port) {
  // The last colon starts the port because an IPv6 host has colons of its own: "[::1]:8080" splits
  // into "[::1]" and "8080". A bare "::1" splits into ":" and "1", and is then refused as a host.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail("--listen: expected HOST:PORT, got \"" + std::string(text) + "\"");
  }
  std::string_view host_part = text.substr(0, colon);
  // inet_pton takes IPv6 addresses without brackets. The size test comes first because front() and
  // back() must not be called on an empty view, as in ":8080".
  if (host_part.size() >= 2 && host_part.front() == '[' && host_part.back() == ']') {
    host_part = host_part.substr(1, host_part.size() - 2);
  }
  int64_t value = 0;
  if (!text::ParseInt64(text.substr(colon + 1), value) || value < 0 || value > 65535) {
    return Fail("--listen: bad port in \"" + std::string(text) + "\"");
  }
  if (!IsLoopback(std::string(host_part))) {
    return Fail("--listen: refusing to listen on \"" + std::string(host_part) +
                "\": only loopback addresses (127.0.0.1, ::1, localhost) are allowed");
  }
  // The outputs are assigned only after both parts have passed, so a failed call leaves the
  // caller's host and port as they were.
  host = host_part;
  port = static_cast<int>(value);
  return {};
}

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  bool listen_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> inline_value;
    // The split is at the first '=', so a value may hold more of them: "--data=a=b" gives "--data"
    // and "a=b". Short flags are not split, so "-h=x" ends up as an unknown argument.
    if (const size_t eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      inline_value = flag.substr(eq + 1);
      flag.resize(eq);
    }
    // Taking the next argument advances i, which makes the loop skip it, so a branch must call
    // this once at most. "--data=" counts as having a value, an empty one.
    auto value = [&]() -> Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return Fail(flag + ": a value is required");
      return args[++i];
    };
    // Without this check "--no-rotate=false" would be accepted and would switch rotation off.
    auto no_value = [&]() -> Status {
      if (inline_value) return Fail(flag + ": takes no value");
      return {};
    };

    if (flag == "-h" || flag == "--help") {
      OVL_TRY(no_value());
      out.help = true;
    } else if (flag == "--listen") {
      auto v = value();
      if (!v) return Fail(v.error());
      OVL_TRY(ParseListenAddress(*v, out.options.host, out.options.port));
      listen_given = true;
    } else if (flag == "--data" || flag == "--port-file" || flag == "--body-dir") {
      auto v = value();
      if (!v) return Fail(v.error());
      // An empty path means "not set" in these options, so accepting one would silently drop the
      // flag.
      if (v->empty()) return Fail(flag + ": a file name is required");
      (flag == "--data"        ? out.options.data_file
       : flag == "--port-file" ? out.port_file
                               : out.options.body_dir) = *v;
    } else if (flag == "--token-lifetime" || flag == "--device-approve-after" ||
               flag == "--device-interval") {
      auto v = value();
      if (!v) return Fail(v.error());
      auto n = PositiveNumber(flag, *v);
      if (!n) return Fail(n.error());
      AuthSettings& auth = out.options.auth;
      (flag == "--token-lifetime"         ? auth.token_lifetime_s
       : flag == "--device-approve-after" ? auth.device_approve_after
                                          : auth.device_interval_s) = *n;
    } else if (flag == "--memory-delay") {
      auto v = value();
      if (!v) return Fail(v.error());
      auto n = PositiveNumber(flag, *v);
      if (!n) return Fail(n.error());
      // Longer delays are cut to one minute without a message: 90000 becomes 60000. Zero was
      // already refused by PositiveNumber, so no delay is asked for by leaving the flag out.
      out.options.memory_delay_ms = std::min<int64_t>(*n, 60000);
    } else if (flag == "--no-idempotency") {
      OVL_TRY(no_value());
      out.options.ignore_idempotency_key = true;
    } else if (flag == "--no-rotate") {
      OVL_TRY(no_value());
      out.options.auth.rotate_refresh_tokens = false;
    } else {
      // args[i] is used because flag has lost its "=value" part. No value was taken on this path,
      // so i still points at the argument.
      return Fail("unknown argument: " + args[i]);
    }
  }
  // Checked after the loop, so --help lifts the requirement wherever it stands. A bad argument
  // next to --help still fails.
  if (!listen_given && !out.help) return Fail("--listen is required");
  return out;
}

}  // namespace ovl::devserver
