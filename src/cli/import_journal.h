#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file_lock.h"

// The record of what earlier imports stored in one memory service, so that running an
// import again stores only what is new or changed.
namespace ovl::cli {

// What the journal knows of one conversation: the hash of the content last stored for it
// and the id of that memory.
struct JournalEntry {
  std::string hash;
  std::string id;
};

// An append-only file of JSON lines, one per stored memory
// ({"conversation":<key>,"hash":<hex>,"id":<id>[,"replaces":<old id>]}) and one per
// replaced memory removed afterwards ({"removed":<id>}). Later lines win. A torn last line
// (a crash while appending) is ignored.
//
// Each line is written to the file before the next store begins, so a program that is
// killed or crashes loses at most the memory being stored. Syncing to the disk (against the
// machine going down) runs on a thread of its own while the next stores go out, at most one
// sync every kSyncSpacing covering every line written meanwhile: a sync per memory costs
// more than storing it. Appending waits while kMostUnsynced lines are not yet synced, and
// Finish waits for all of them, so a power loss can lose the record of the last few
// memories stored (the next run stores them again), never more than kMostUnsynced.
class ImportJournal {
 public:
  static constexpr int64_t kMostUnsynced = 256;
  static constexpr std::chrono::milliseconds kSyncSpacing{20};

  // "import-<16 hex digits of the SHA-256 of resource_url>.jsonl" in `dir`.
  static std::filesystem::path PathFor(const std::filesystem::path& dir,
                                       std::string_view resource_url);

  // Reads the journal at `path` for a dry run; a missing file is an empty journal.
  static Result<ImportJournal> Read(const std::filesystem::path& path);
  // Takes the journal's lock (failing at once with "another import into this memory service
  // is running (lock <file>)" when it is held), creates `path`'s directory when missing,
  // reads it and opens it for appending. The lock is held until the journal goes.
  static Result<ImportJournal> Open(const std::filesystem::path& path);

  ImportJournal(ImportJournal&& other) noexcept;
  ImportJournal& operator=(ImportJournal&&) = delete;
  ~ImportJournal();

  const std::filesystem::path& path() const { return path_; }
  // The entry of conversation `key`, or nullptr.
  const JournalEntry* Find(std::string_view key) const;
  // Ids of replaced memories whose removal was recorded as pending and never done.
  std::vector<std::string> PendingRemovals() const;

  // Appends a stored memory (safe to call from several threads); see above for the sync.
  Status RecordStored(std::string_view key, std::string_view hash, std::string_view id,
                      std::string_view replaces);
  // Appends the removal of a replaced memory.
  Status RecordRemoved(std::string_view id);
  // Waits until every appended line is synced; fails when a sync failed.
  Status Finish();

 private:
  ImportJournal(std::filesystem::path path, std::optional<files::FileLock> lock, int fd);
  Status Load(std::string_view bytes);
  // Writes `line` and a line feed; the mutex is held.
  Status Append(std::string line);
  // Waits (holding `guard`) until at most `unsynced` lines are waiting for a sync.
  Status WaitForSync(std::unique_lock<std::mutex>& guard, int64_t unsynced);
  // Counts a written line and wakes (or starts) the sync thread; the mutex is held.
  void Written();
  void SyncLoop();
  void StopSyncing();

  std::filesystem::path path_;
  std::optional<files::FileLock> lock_;
  int fd_ = -1;
  std::mutex mutex_;
  // The sync thread: lines written and lines known synced (counts since opening), the first
  // sync failure, and the request to stop.
  std::condition_variable sync_wanted_;
  std::condition_variable sync_done_;
  int64_t written_ = 0;
  int64_t synced_ = 0;
  std::optional<std::string> sync_error_;
  bool stopping_ = false;
  bool waiting_ = false;  // someone waits for a sync: no spacing
  std::thread syncer_;
  std::map<std::string, JournalEntry, std::less<>> entries_;
  std::map<std::string, bool, std::less<>> replaced_;  // id -> removed
};

// The hash recorded for a prepared content: SHA-256 in lower-case hex.
std::string ContentHash(std::string_view content);

// The journal key of a conversation: its uuid, or for one without a uuid "content:" and the
// hash of its content.
std::string JournalKey(std::string_view conversation_id, std::string_view hash);

}  // namespace ovl::cli
