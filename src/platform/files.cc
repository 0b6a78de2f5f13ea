/*
 * Reads files whole and replaces them atomically, on top of system-specific primitives defined
 * elsewhere. ReadGrowing pulls bytes through a callback until it reports 0. A PendingReplacement
 * answers for its temporary file only while its handle is open, so closing the handle also ends
 * the destructor's cleanup. Temporaries left by killed writers are found later by name.
 */
#include "platform/files.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/files_read.h"
#include "platform/memory.h"

namespace ovl::files {

Result<std::string> ReadGrowing(
    size_t expected,
    FunctionRef<Result<size_t>(char* destination, size_t room, size_t offset)> read_some) {
  constexpr size_t kChunk = size_t{1} << 16;
  std::string data;
  // With `expected` 1000 this reserves at least 1065: a first read that gets all 1000 bytes leaves
  // room for the one that returns 0, without reallocating.
  data.reserve(expected + kReadPadding + 1);  // +1: the read that sees the end
  if (expected >= memory::kHugePagesFrom) memory::AdviseHugePages(data.data(), data.capacity());
  for (;;) {
    // Keeps `room` at 1 or more: a read with no room would return 0 and pass for the end of the
    // file.
    if (data.capacity() - data.size() < kReadPadding + 1) {
      data.reserve(data.capacity() * 2 + kChunk);  // the file grew while being read
    }
    const size_t old_size = data.size();
    // At most 1 GiB a read: Windows counts a read's size in 32 bits.
    const size_t room =
        std::min<size_t>(data.capacity() - old_size - kReadPadding, size_t{1} << 30);
    Status failed;
    size_t n = 0;
    // Read straight into the string's spare capacity: no intermediate buffer, no zero fill.
    data.resize_and_overwrite(old_size + room, [&](char* p, size_t) {
      auto got = read_some(p + old_size, room, old_size);
      if (got) {
        n = *got;
      } else {
        // The callback can only return a length, so the error leaves through `failed`.
        failed = Fail(std::move(got).error());
      }
      return old_size + n;
    });
    if (!failed) return Fail(std::move(failed).error());
    if (n == 0) return data;
  }
}

PendingReplacement::PendingReplacement(std::filesystem::path target, std::filesystem::path temp,
                                       Handle file)
    : target_(std::move(target)), temp_(std::move(temp)), file_(std::move(file)) {}

// Moving the handle leaves `other` closed, so its destructor does not remove the temporary file.
PendingReplacement::PendingReplacement(PendingReplacement&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      file_(std::move(other.file_)) {}

PendingReplacement::~PendingReplacement() { Discard(); }

void PendingReplacement::Discard() {
  if (!file_.is_open()) return;
  file_.Close();
  std::error_code ec;
  std::filesystem::remove(temp_, ec);
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                       Permissions permissions) {
  auto pending = PendingReplacement::Prepare(path, permissions, bytes.size());
  if (!pending) return Fail(pending.error());
  return pending->Commit(bytes);
}

int RemoveLeftoverTemporaries(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = "." + target.filename().string() + ".tmp";
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  int removed = 0;
  for (const std::filesystem::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    // For the target "a.json", ".a.json.tmp42" passes, while ".a.json.tmp" has no digits and is
    // skipped.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // is_regular_file follows links, so a link to a regular file needs the second test.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    if (std::filesystem::remove(entry.path(), ec)) ++removed;
  }
  return removed;
}

}  // namespace ovl::files
