/*
 * Wraps libzip to list a zip archive's entries and inflate them one stream at a time. Opening
 * turns a file into an archive handle, listing gives names with their indexes, and opening an
 * entry checks the sizes in its header before a reader is made. That reader counts the bytes it
 * has given out and fails when the data and the header's size disagree, in either direction.
 * Failures come back as results whose text carries the entry's name or libzip's reason.
 */
#include "exports/zip_archive.h"

#include <zip.h>

#include <algorithm>
#include <utility>

namespace ovl::zip {

namespace {

constexpr std::string_view kMaxEntryText = "16 GiB";
static_assert(kMaxEntrySize == uint64_t{16} << 30, "kMaxEntryText names kMaxEntrySize");

std::string ReasonOf(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text can belong to the error object, so it is copied before that object is finished.
  std::string reason = zip_error_strerror(&error);
  zip_error_fini(&error);
  return reason;
}

class ZipEntryReader final : public EntryReader {
 public:
  ZipEntryReader(zip_file_t* file, std::string name, uint64_t size)
      : file_(file), name_(std::move(name)), size_(size) {}
  // The destructor closes the file, so a copy would close it twice.
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;
  ~ZipEntryReader() override { zip_fclose(file_); }

  uint64_t size() const override { return size_; }

  Result<size_t> Read(char* into, size_t size) override {
    // One byte more than the header leaves is asked for, so that an entry longer than its
    // header says shows at once, before anything larger is inflated.
    const uint64_t left = size_ - read_;
    // The sum cannot overflow, as an entry over kMaxEntrySize gets no reader. With 10 bytes left
    // and room for 64, 11 are asked for: getting 11 fails, while after getting 10 the next call
    // asks for 1 and finds the end.
    const auto ask = static_cast<size_t>(std::min<uint64_t>(size, left + 1));
    const zip_int64_t n = zip_fread(file_, into, ask);
    if (n < 0) {
      const zip_error_t* error = zip_file_get_error(file_);
      // libzip checks the size itself once the data ends.
      if (zip_error_code_zip(error) == ZIP_ER_INCONS && read_ < size_) return Shorter();
      return Fail("archive entry " + name_ + " is damaged: " + zip_file_strerror(file_));
    }
    const auto got = static_cast<uint64_t>(n);
    if (got > left) {
      return Fail("archive entry " + name_ + " is larger than its header says (" +
                  std::to_string(size_) + " bytes); the archive is damaged");
    }
    // No bytes is a normal end only once read_ has reached size_; the caller then gets 0.
    if (got == 0 && read_ < size_) return Shorter();
    read_ += got;
    return static_cast<size_t>(got);
  }

 private:
  std::unexpected<Error> Shorter() const {
    return Fail("archive entry " + name_ + " is shorter than its header says (" +
                std::to_string(read_) + " of " + std::to_string(size_) +
                " bytes); the archive is damaged");
  }

  zip_file_t* const file_;
  const std::string name_;
  const uint64_t size_;
  uint64_t read_ = 0;
};

}  // namespace

struct Archive::State {
  zip_t* zip = nullptr;
  ~State() {
    if (zip != nullptr) zip_discard(zip);
  }
};

Archive::Archive(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because destroying the unique_ptr's target needs that.
Archive::Archive(Archive&& other) noexcept = default;
Archive& Archive::operator=(Archive&& other) noexcept = default;
Archive::~Archive() = default;

Result<Archive> Archive::Open(files::InputFile file) {
  int code = 0;
  zip_t* zip = nullptr;
  // On success libzip has closed the descriptor, reading through a copy of its own.
  file.HandOver([&](int fd) { return (zip = zip_fdopen(fd, ZIP_RDONLY, &code)) != nullptr; });
  if (zip == nullptr) return Fail(ReasonOf(code));
  auto state = std::make_unique<State>();
  state->zip = zip;
  return Archive(std::move(state));
}

std::vector<Entry> Archive::Entries() const {
  std::vector<Entry> out;
  const zip_int64_t count = zip_get_num_entries(state_->zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(state_->zip, index, 0);
    // Entries without a name are left out, but the others keep their index in the archive, so a
    // position in the list and an index can differ.
    if (name != nullptr) out.push_back(Entry{name, index});
  }
  return out;
}

Result<std::unique_ptr<EntryReader>> Archive::Open(const Entry& entry) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(state_->zip, entry.index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    return Fail("archive entry " + entry.name + " cannot be read: " + zip_strerror(state_->zip));
  }
  const uint64_t size = st.size;
  const uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) != 0 ? st.comp_size : 0;
  // Judged from the header before anything is inflated; the reads then hold the entry to
  // the size its header gives.
  if (size > kMaxEntrySize) {
    return Fail("archive entry " + entry.name + " is larger than " + std::string(kMaxEntryText) +
                ", the most one entry may hold (its header says " + std::to_string(size) +
                " bytes)");
  }
  // Dividing avoids the overflow that multiplying the compressed size could bring. From 100,000
  // compressed bytes, 20,000,000 pass (the quotient is 100,000) and 20,000,200 are refused. A
  // header without a compressed size counts as 0, so anything above kRatioFloor is then refused.
  if (size > kRatioFloor && size / kMaxRatio > compressed) {
    return Fail("archive entry " + entry.name + " is larger than " + std::to_string(kMaxRatio) +
                " times its compressed size (its header says " + std::to_string(size) +
                " bytes from " + std::to_string(compressed) +
                "), as only a decompression bomb or a damaged archive is");
  }
  zip_file_t* file = zip_fopen_index(state_->zip, entry.index, 0);
  if (file == nullptr) {
    return Fail("archive entry " + entry.name + " cannot be read: " + zip_strerror(state_->zip));
  }
  return std::make_unique<ZipEntryReader>(file, entry.name, size);
}

}  // namespace ovl::zip
