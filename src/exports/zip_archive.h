#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "base/error.h"
#include "platform/input_file.h"

// Reading zip archives in bounded memory: entries are inflated as streams, whatever sizes
// their headers claim, and an entry whose header or data looks like a decompression bomb
// is refused before or while it is inflated.
namespace ovl::zip {

// The most one entry may inflate to.
inline constexpr uint64_t kMaxEntrySize = uint64_t{16} << 30;
// An entry larger than kMaxRatio times its compressed size (and larger than kRatioFloor)
// is refused: real exports compress 5 to 15 times, deflate itself cannot pass about 1030
// times, and stronger methods (bzip2) only reach such ratios on made-up data.
inline constexpr uint64_t kMaxRatio = 200;
inline constexpr uint64_t kRatioFloor = uint64_t{16} << 20;

// One named entry of an archive.
struct Entry {
  std::string name;
  uint64_t index = 0;
};

// An entry being inflated. Reads fail once more bytes come than its header says ("archive
// entry <name> is larger than its header says ..."), when fewer come ("... is shorter than
// its header says ..."), and when libzip finds it damaged ("archive entry <name> is damaged:
// <reason>").
class EntryReader : public ByteSource {
 public:
  ~EntryReader() override = default;
  // The size its header gives, checked against the limits.
  virtual uint64_t size() const = 0;
};

// An open archive; entries are read one at a time.
class Archive {
 public:
  // Opens the archive in `file`. Failure: libzip's reason ("Not a zip archive"), or when
  // libzip cannot be loaded "loading libzip.so.4: <reason>; install libzip4".
  static Result<Archive> Open(files::InputFile file);

  Archive(Archive&& other) noexcept;
  Archive& operator=(Archive&& other) noexcept;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive();

  // The named entries in index order.
  std::vector<Entry> Entries() const;

  // Starts inflating `entry`. Failure: "archive entry <name> is larger than <limit> ...",
  // when its header claims more than kMaxEntrySize or more than kMaxRatio times its
  // compressed size; "archive entry <name> cannot be read: <reason>" (encrypted, an
  // unknown method, ...). The archive must outlive the reader.
  Result<std::unique_ptr<EntryReader>> Open(const Entry& entry);

 private:
  struct State;
  explicit Archive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ovl::zip
