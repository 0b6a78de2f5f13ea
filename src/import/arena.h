#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory_resource>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// The memory the prepared contents of one import live in.
namespace ovl::import {

// Blocks of fixed size handed out in order and freed together when the arena goes. The
// contents of a large export add up to about half its size, all of it fresh memory, and
// faulting it in (the kernel zeroing every page) costs as much as the parsing on machines
// where page faults are slow (virtual machines). Once an import needs more than one block,
// a thread of its own allocates and touches the next blocks before they are needed, so that
// work runs beside the parsing instead of in it; at most kAhead blocks wait ready.
// Allocation is for one thread at a time (the one preparing the export).
class ContentArena : public std::pmr::memory_resource {
 public:
  ContentArena() = default;
  ContentArena(const ContentArena&) = delete;
  ContentArena& operator=(const ContentArena&) = delete;
  ~ContentArena() override;

 private:
  static constexpr size_t kBlock = size_t{8} << 20;
  static constexpr size_t kAlign = 64;
  static constexpr size_t kAhead = 2;

  static void* NewBlock(size_t size);
  // Runs on the faulting thread: keeps kAhead blocks allocated and touched.
  void FaultAhead();
  // A fresh block of kBlock bytes: one faulted ahead when there is one (waiting for the
  // one being faulted rather than faulting a second block here).
  void* NextBlock();

  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void*, size_t, size_t) override {}  // all of it goes with the arena
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  char* next_ = nullptr;
  char* end_ = nullptr;
  std::vector<std::pair<void*, size_t>> blocks_;  // every block handed out, with its size

  std::mutex mutex_;  // guards what the faulting thread shares
  std::condition_variable wanted_;
  std::condition_variable ready_cv_;
  std::deque<void*> ready_;
  bool stopping_ = false;
  bool gave_up_ = false;
  std::thread faulter_;
};

}  // namespace ovl::import
