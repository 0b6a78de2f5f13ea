#include "platform/files.h"

#include <system_error>
#include <utility>

namespace ovl::files {

PendingReplacement::PendingReplacement(std::filesystem::path target, std::filesystem::path temp,
                                       Handle file)
    : target_(std::move(target)), temp_(std::move(temp)), file_(std::move(file)) {}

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
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    if (std::filesystem::remove(entry.path(), ec)) ++removed;
  }
  return removed;
}

}  // namespace ovl::files
