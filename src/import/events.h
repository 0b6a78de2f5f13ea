#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "import/format.h"
#include "import/prepared_list.h"

// What an import tells its caller: progress while it runs, then its outcome.
namespace ovl::import {

// Texts kept one after another in one buffer, so that a long list of short ids costs
// little more than their bytes.
class TextList {
 public:
  void Add(std::string_view text) {
    spans_.push_back({bytes_.size(), text.size()});
    bytes_.append(text);
  }
  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  std::string_view operator[](size_t i) const {
    return std::string_view(bytes_).substr(spans_[i].at, spans_[i].size);
  }
  // Puts the texts in ascending byte-wise order.
  void Sort() {
    std::sort(spans_.begin(), spans_.end(), [this](const Span& a, const Span& b) {
      return std::string_view(bytes_).substr(a.at, a.size) <
             std::string_view(bytes_).substr(b.at, b.size);
    });
  }
  std::vector<std::string> ToVector() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
    return out;
  }

 private:
  struct Span {
    size_t at, size;
  };
  std::string bytes_;
  std::vector<Span> spans_;
};

// How many prepared memories the text form of a dry run shows.
inline constexpr size_t kPreviewCount = 5;

// The outcome of one import. The prepared memories are kept as they were made (the first few
// in `first_prepared` for the text form, all of them in `prepared` unless the request said
// not to), so that output showing them never reads the export again.
struct ImportSummary {
  bool success = true;
  std::string file;  // as given
  int64_t conversations_scanned = 0;
  int64_t prepared_for_import = 0;
  int64_t skipped = 0;
  bool dry_run = false;
  int64_t stored = 0;
  int64_t already_imported = 0;  // unchanged since stored
  int64_t replaced = 0;          // changed, stored again
  TextList stored_ids;           // sorted
  // The first kPreviewCount prepared memories, in file order.
  std::vector<PreparedMemory> first_prepared;
  // Every prepared memory in file order, when the request keeps them (empty otherwise).
  PreparedList prepared;
};

// Receives the progress of an import. The calls come from one thread at a time (not always
// the same one), in the order of the stages: reading first, then storing; Made alone may
// come while Storing does.
class Sink {
 public:
  virtual ~Sink() = default;
  // `read` of the `total` bytes of the export read so far.
  virtual void Reading(uint64_t read, uint64_t total) = 0;
  // The service is about to be asked what it holds of the conversations the journal does
  // not account for; `unreadable` lines of the journal held no record.
  virtual void Checking(int64_t unreadable) { (void)unreadable; }
  // `stored` of the `total` memories of this run stored and recorded so far: once with 0
  // before the first store (when there is something to store), then after each store.
  virtual void Storing(int64_t stored, int64_t total) = 0;
  // During the stores of a real import that keeps every prepared memory for its output:
  // each of them (stored or not), in file order, from the thread that makes the stores
  // ready, while the jobs wait for the service; output listing them may be written then.
  virtual void Made(const PreparedMemory& memory) { (void)memory; }
  // The outcome of the import, told once at the end; what this returns is the import's.
  virtual Status Finished(Result<ImportSummary> outcome) = 0;
};

// Attached to the error of an import that failed at a store ("storing conversation <uuid>:
// <cause>"): how far the stores of the run got. What was stored is recorded in the journal,
// so the same command continues from there.
struct StoreFailure {
  int64_t stored = 0;  // stored and recorded in this run
  int64_t total = 0;   // to be stored in this run
};

// Attached to the error of an import that stored nothing because the service could not be
// asked what it already holds.
struct CheckFailure {};

// "<n> of <m> memories stored and recorded; run the same command again to continue".
std::string ContinueHint(int64_t stored, int64_t total);

}  // namespace ovl::import
