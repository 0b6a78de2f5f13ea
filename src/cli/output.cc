#include "cli/output.h"

#include <cerrno>
#include <cstring>

namespace ovl::cli {

Status OutputJSON(std::ostream& out, const ValueWriter& value) {
  errno = 0;
  {
    json::Writer w(out, json::Layout::kIndented);
    value(w);
    w.Flush();
  }
  out << '\n';
  out.flush();
  if (!out) {
    const int err = errno;
    return Fail(std::string("write /dev/stdout: ") +
                (err != 0 ? std::strerror(err) : "output error"));
  }
  return {};
}

Status OutputEnvelope(std::ostream& out, const ValueWriter& data) {
  return OutputJSON(out, [&](json::Writer& w) {
    w.BeginObject();
    w.Key("data");
    data(w);
    w.Member("success", true);
    w.EndObject();
  });
}

void OutputError(std::ostream& out, const Error& error) {
  (void)OutputJSON(out, [&](json::Writer& w) {
    w.BeginObject();
    w.Key("error");
    w.BeginObject();
    w.Member("message", error.message());
    w.EndObject();
    w.Member("success", false);
    w.EndObject();
  });
}

}  // namespace ovl::cli
