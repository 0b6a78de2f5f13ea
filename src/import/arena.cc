/*
 * Hands out memory by moving a pointer through large blocks, taking a new block when the current
 * one has too little room left. Later blocks come from a queue that a background thread fills with
 * memory already touched. The mutex covers that queue and its two flags; the pointer and the block
 * list are used without it, by the allocating thread and the destructor.
 */
#include "import/arena.h"

#include <new>

#include "platform/memory.h"

namespace ovl::import {

namespace {

// The alignment must be a power of two: 0x1005 with 16 gives 0x1010.
uintptr_t AlignUp(const char* p, size_t alignment) {
  return (reinterpret_cast<uintptr_t>(p) + alignment - 1) & ~(uintptr_t{alignment} - 1);
}

}  // namespace

ContentArena::~ContentArena() {
  if (faulter_.joinable()) {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    wanted_.notify_all();
    // Joined before anything is freed, as the thread may still be adding a block to ready_.
    faulter_.join();
  }
  for (void* block : ready_) ::operator delete(block, std::align_val_t(kAlign));
  for (const auto& [block, size] : blocks_)
    ::operator delete(block, size, std::align_val_t(kAlign));
}

void* ContentArena::NewBlock(size_t size) {
  void* block = ::operator new(size, std::align_val_t(kAlign));
  memory::AdviseHugePages(block, size);
  return block;
}

void ContentArena::FaultAhead() {
  std::unique_lock guard(mutex_);
  for (;;) {
    wanted_.wait(guard, [&] { return stopping_ || ready_.size() < kAhead; });
    if (stopping_) return;
    guard.unlock();
    volatile char* block = nullptr;
    try {
      block = static_cast<volatile char*>(NewBlock(kBlock));
    } catch (const std::bad_alloc&) {
      guard.lock();
      gave_up_ = true;  // the blocks are then allocated where they are needed
      ready_cv_.notify_all();
      return;
    }
    // One write in each 4 KiB makes the kernel supply the memory now; volatile keeps the writes
    // from being optimised away.
    for (size_t at = 0; at < kBlock; at += 4096) block[at] = 0;
    guard.lock();
    ready_.push_back(const_cast<char*>(block));
    ready_cv_.notify_all();
  }
}

void* ContentArena::NextBlock() {
  if (!faulter_.joinable()) {
    // The second block: from now on the next ones are faulted ahead.
    faulter_ = std::thread([this] { FaultAhead(); });
    return NewBlock(kBlock);
  }
  std::unique_lock guard(mutex_);
  ready_cv_.wait(guard, [&] { return !ready_.empty() || gave_up_; });
  // Blocks readied before the thread gave up are used first; an empty queue here means it gave up.
  if (ready_.empty()) {
    guard.unlock();
    return NewBlock(kBlock);
  }
  void* block = ready_.front();
  ready_.pop_front();
  wanted_.notify_all();
  return block;
}

void* ContentArena::do_allocate(size_t bytes, size_t alignment) {
  uintptr_t at = AlignUp(next_, alignment);
  if (next_ == nullptr || at + bytes > reinterpret_cast<uintptr_t>(end_)) {
    // A content larger than a block gets a block of its own; the current one goes on.
    if (bytes + alignment > kBlock) {
      void* own = ::operator new(bytes, std::align_val_t(kAlign));
      blocks_.emplace_back(own, bytes);
      return own;
    }
    char* block = static_cast<char*>(blocks_.empty() ? NewBlock(kBlock) : NextBlock());
    blocks_.emplace_back(block, kBlock);
    next_ = block;
    end_ = block + kBlock;
    at = AlignUp(next_, alignment);
  }
  next_ = reinterpret_cast<char*>(at + bytes);
  return reinterpret_cast<void*>(at);
}

}  // namespace ovl::import
