#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "base/error.h"
#include "platform/files.h"

namespace ovl::files {

// A regular file open for reading, closed when the object goes.
class InputFile final : public ByteSource {
 public:
  // Opens `path` without waiting for anything (a FIFO without a writer, a device that
  // blocks) and keeps it only when it is a regular file. Failure, as files::ReadFile says
  // it: "open <path>: not a regular file", "read <path>: is a directory", "open <path>: no
  // such file or directory" and the like (with files::OsError).
  static Result<InputFile> Open(const std::filesystem::path& path);

  // An empty file without a name (removed when closed) in the directory for temporary
  // files ($TMPDIR, else /tmp), written with Write and then read from its start. Failure:
  // "create a temporary file in <dir>: <reason>".
  static Result<InputFile> CreateTemporary();

  InputFile(InputFile&& other) noexcept = default;
  InputFile& operator=(InputFile&& other) noexcept = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() override = default;

  // The size when opened (0 for a temporary file).
  uint64_t size() const { return size_; }

  // Reads from the current position; failure: "read <path>: <reason>".
  Result<size_t> Read(char* into, size_t size) override;

  // The first bytes of the file, at most `size` (fewer when the file is shorter), without
  // moving the position. Failure: "read <path>: <reason>".
  Result<std::string> Head(size_t size);

  // Hands the file to a library that takes over a C runtime descriptor and closes it itself
  // once it has taken it (libzip's zip_fdopen): `adopt(fd)` returns true when it did. On
  // POSIX the descriptor is the file's own; on Windows one is made over a copy of the handle.
  // True when adopted: the object is then closed. False: the object keeps the file.
  bool HandOver(const std::function<bool(int)>& adopt);

  // Appends `bytes` (a temporary file). Failure: "write <path>: <reason>", e.g. "no space
  // left on device".
  Status Write(std::string_view bytes);

  // Moves the reading position back to the start (a temporary file, once written).
  // Failure: "seek <path>: <reason>".
  Status Rewind();

 private:
  InputFile(std::string path, Handle file, uint64_t size)
      : path_(std::move(path)), file_(std::move(file)), size_(size) {}

  std::string path_;  // for messages
  Handle file_;
  uint64_t size_ = 0;
};

}  // namespace ovl::files
