/*
 * Writes command results as JSON and carries them to a file descriptor through a buffer that
 * remembers why a write failed. OutputEnvelope and OutputError go through OutputJSON, which ends
 * in FlushOutput; on an FdOutputBuffer that flush reaches sync and Drain. A failure comes back
 * through OutputFailure, which finds the saved code by casting the stream's buffer. Once error_ is
 * set nothing more is written, so the first cause is kept.
 */
#include "cli/output.h"

#include "platform/console.h"
#include "platform/system_error.h"

namespace ovl::cli {

namespace {

constexpr size_t kOutputBufferBytes = 64 * 1024;

}  // namespace

Status OutputJSON(std::ostream& out, const ValueWriter& value) {
  {
    json::Writer w(out, json::Layout::kIndented);
    value(w);
    w.Flush();
  }
  out << '\n';
  return FlushOutput(out);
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

Status FlushOutput(std::ostream& out) {
  out.flush();
  if (!out) return Fail(OutputFailure(out));
  return {};
}

Error OutputFailure(std::ostream& out) {
  int code = 0;
  if (const auto* fd_buffer = dynamic_cast<const FdOutputBuffer*>(out.rdbuf())) {
    code = fd_buffer->error();
  }
  return Error("writing output: " + (code != 0 ? ErrnoText(code) : std::string("output error")),
               OutputLost{});
}

FdOutputBuffer::FdOutputBuffer(int fd) : fd_(fd), line_buffered_(console::IsTerminal(fd)) {
  buffer_.reserve(kOutputBufferBytes);
}

FdOutputBuffer::~FdOutputBuffer() { Drain(); }

bool FdOutputBuffer::WriteAll(const char* data, size_t size) {
  if (error_ == 0) error_ = console::WriteAll(fd_, std::string_view(data, size));
  return error_ == 0;
}

bool FdOutputBuffer::Drain() {
  const bool ok = WriteAll(buffer_.data(), buffer_.size());
  // Cleared after a failure too: bytes that could not be written are dropped, not retried.
  buffer_.clear();
  return ok;
}

// No put area is set, so each character written singly arrives here.
FdOutputBuffer::int_type FdOutputBuffer::overflow(int_type ch) {
  if (error_ != 0) return traits_type::eof();
  // An eof argument carries no character and only asks for a flush; 0 merely means "not eof".
  if (traits_type::eq_int_type(ch, traits_type::eof())) return Drain() ? 0 : traits_type::eof();
  const char c = traits_type::to_char_type(ch);
  buffer_.push_back(c);
  if (buffer_.size() >= kOutputBufferBytes || (line_buffered_ && c == '\n')) {
    if (!Drain()) return traits_type::eof();
  }
  return ch;
}

std::streamsize FdOutputBuffer::xsputn(const char* data, std::streamsize size) {
  if (error_ != 0) return 0;
  // A block as large as the buffer goes out as it is, after what is buffered, rather than
  // being copied through the buffer first.
  if (static_cast<size_t>(size) >= kOutputBufferBytes) {
    if (!Drain() || !WriteAll(data, static_cast<size_t>(size))) return 0;
    return size;
  }
  buffer_.append(data, static_cast<size_t>(size));
  // One line feed anywhere sends the whole buffer, so "a\nb" goes out complete, including the
  // unfinished "b".
  const bool line_end =
      line_buffered_ &&
      std::string_view(data, static_cast<size_t>(size)).find('\n') != std::string_view::npos;
  if (buffer_.size() >= kOutputBufferBytes || line_end) {
    if (!Drain()) return 0;
  }
  return size;
}

int FdOutputBuffer::sync() { return Drain() ? 0 : -1; }

}  // namespace ovl::cli
