#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "import/format.h"

// The prepared memories of an import, kept in file order as they are made, so that output
// that shows them all, and the stores of a real import, need no second reading of the export.
namespace ovl::import {

// How many bytes of prepared memories are kept in memory; the rest wait in a file.
inline constexpr size_t kPreparedMemoryBudget = size_t{16} << 20;

// Prepared memories in the order they were added: in memory up to a budget, past it in an
// unnamed temporary file (removed when the list goes), so that memory stays flat however
// large the export.
class PreparedList {
 public:
  explicit PreparedList(size_t memory_budget = kPreparedMemoryBudget);
  PreparedList(PreparedList&&) noexcept;
  PreparedList& operator=(PreparedList&&) noexcept;
  ~PreparedList();

  // Keeps a copy of `memory` after the others. Failure: creating or writing the temporary
  // file ("create a temporary file in <dir>: ...", "write <file>: no space left on device").
  Status Add(const PreparedMemory& memory);

  int64_t size() const;

  // Sees each memory in the order added, during the call only. Failure: reading the
  // temporary file back; the memories before the fault have been seen.
  Status ForEach(const std::function<void(const PreparedMemory&)>& visit) const;
  // The same, ending at the first visit that fails, with its error. May be called again.
  Status Visit(const std::function<Status(const PreparedMemory&)>& visit) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ovl::import
