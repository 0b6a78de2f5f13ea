#pragma once

#include <functional>
#include <ostream>
#include <streambuf>
#include <string>

#include "base/error.h"
#include "json/writer.h"

namespace ovl::cli {

using ValueWriter = std::function<void(json::Writer&)>;

// Attached to the failure of a write to standard output, so the entry point can tell lost
// output from other failures.
struct OutputLost {};

// Writes one value as indented JSON and a line feed to `out` and flushes; fails with
// OutputFailure(out).
Status OutputJSON(std::ostream& out, const ValueWriter& value);
// The success envelope: {"data": <value>, "success": true}.
Status OutputEnvelope(std::ostream& out, const ValueWriter& data);
// The error object {"error": {"message": ...}, "success": false}; a failed write is ignored.
void OutputError(std::ostream& out, const Error& error);

// Flushes `out`; when it or an earlier write failed, OutputFailure(out).
Status FlushOutput(std::ostream& out);
// "writing output: <cause>" with OutputLost attached. The cause is the system's reason when
// `out` writes through an FdOutputBuffer, else "output error".
Error OutputFailure(std::ostream& out);

// A buffered stream buffer that writes to a standard stream (console::kStandardOutput, or
// another stream number of the C runtime) and keeps the system's code of the first failed
// write, so a lost output can be reported with its reason. After a failure it takes no more
// data. A write to a closed pipe raises SIGPIPE as usual.
class FdOutputBuffer : public std::streambuf {
 public:
  explicit FdOutputBuffer(int fd);
  ~FdOutputBuffer() override;  // flushes what is left
  FdOutputBuffer(const FdOutputBuffer&) = delete;
  FdOutputBuffer& operator=(const FdOutputBuffer&) = delete;

  // The system's code of the first failed write (ErrnoText); 0 while none failed.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;

 private:
  // Writes the buffered bytes; false (error_ set) on failure.
  bool Drain();
  // Writes `size` bytes at `data`; false (error_ set) on failure.
  bool WriteAll(const char* data, size_t size);

  int fd_;
  int error_ = 0;
  bool line_buffered_;  // a terminal sees each line as it is written
  std::string buffer_;
};

}  // namespace ovl::cli
