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
#include "platform/file_lock.h"
#include "platform/files.h"

// The record of what earlier imports stored in one memory service, so that running an
// import again stores only what is new or changed.
namespace ovl::import {

// What the journal knows of one conversation: the hash of the content last stored for it
// and the id of that memory.
struct JournalEntry {
  std::string hash;
  std::string id;
};

// An append-only file of JSON lines, later lines winning:
// - {"intent":<idempotency key>,"conversation":<key>,"hash":<hex>}: a store about to be sent;
// - {"conversation":<key>,"hash":<hex>,"id":<id>[,"replaces":<old id>][,"run":<run>]}: a
//   stored memory (with "run" when a --force run stored it);
// - {"removed":<id>}: a replaced memory removed afterwards;
// - {"forced":<run>} and {"forced_done":<run>}: a --force run begun and completed.
// A torn last line (a crash while appending) is ignored.
//
// Lines that later ones supersede are dropped now and then: when most of the file is such
// lines, it is rewritten with one line for each conversation and whatever an unfinished
// --force run, pending removals and unanswered intents still need, replacing the old file
// atomically under the lock, so that its size follows the number of conversations rather
// than the number of runs.
//
// Each line is written to the file before the next store begins, so a program that is
// killed or crashes loses at most the memory being stored, and that one's intent is known:
// the next run sends it again with the same idempotency key. Syncing to the disk (against
// the machine going down) runs on a thread of its own while the next stores go out, at
// most one sync every kSyncSpacing covering every line written meanwhile: a sync per
// memory costs more than storing it. Appending waits while kMostUnsynced lines are not yet
// synced, and Finish waits for all of them, so a power loss can lose the record of the last
// few memories stored (the next run stores them again), never more than kMostUnsynced.
//
// The file is opened without following a symbolic link and must be a regular file.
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
  // The idempotency key of a store of conversation `key` with content `hash` that was sent
  // (or about to be) and never recorded as stored; empty when there is none.
  std::string UnansweredIntent(std::string_view key, std::string_view hash) const;
  // The --force run that was begun and not completed; empty when there is none.
  const std::string& UnfinishedForcedRun() const { return forced_run_; }
  // Whether that run stored conversation `key` with content `hash`.
  bool StoredInForcedRun(std::string_view key, std::string_view hash) const;

  // Appends the intent to store conversation `key` (safe to call from several threads).
  Status RecordIntent(std::string_view idempotency_key, std::string_view key,
                      std::string_view hash);
  // Appends a stored memory (safe to call from several threads); see above for the sync.
  // `run`: the --force run that stored it, or empty.
  Status RecordStored(std::string_view key, std::string_view hash, std::string_view id,
                      std::string_view replaces, std::string_view run = {});
  // Appends the beginning and the completion of a --force run.
  Status RecordForcedRun(std::string_view run);
  Status RecordForcedRunDone(std::string_view run);
  // Appends the removal of a replaced memory.
  Status RecordRemoved(std::string_view id);
  // Waits until every appended line is synced; fails when a sync failed.
  Status Finish();
  // When more than half of the file's lines are superseded, rewrites it with the lines that
  // still count (the same state when read again, and objects it reads nothing from kept as
  // they are; lines that are not JSON objects are dropped), atomically: a crash leaves the old file
  // or the new one, whole. A rewrite that fails leaves the journal as it was (tried again
  // next time) and is not an error; failure: the journal could not be opened again after
  // it was replaced ("opening import journal: ..."), or a sync failed. Only for an opened
  // journal, with no record being appended meanwhile.
  Status CompactIfMostlySuperseded();
  // Complete lines read from the file that held no record it could read (garbled bytes),
  // and a last line cut short.
  int64_t UnreadableLines() const { return unreadable_; }
  // Lines in the file now, and lines a rewrite would keep.
  int64_t LineCount() const;
  int64_t LiveLineCount() const;

 private:
  ImportJournal(std::filesystem::path path, std::optional<files::FileLock> lock,
                std::optional<files::AppendFile> file);
  Status Load(std::string_view bytes);
  // Counts a stored line of conversation `key`.
  void NoteStored(const std::string& key, const std::string& hash, const std::string& id,
                  const std::string& replaces, const std::string& run);
  // Writes `line` and a line feed; the mutex is held.
  Status Append(std::string line);
  // Waits for room among the unsynced lines, appends `line` and counts it.
  Status AppendRecord(std::string line);
  // Waits (holding `guard`) until at most `unsynced` lines are waiting for a sync.
  Status WaitForSync(std::unique_lock<std::mutex>& guard, int64_t unsynced);
  // Counts a written line and wakes (or starts) the sync thread; the mutex is held.
  void Written();
  void SyncLoop();
  void StopSyncing();
  // Forgets what a --force run stored (a new one begins, or it is done).
  void ForgetForcedRun();
  // The lines of the rewritten journal; the mutex is held.
  std::string LiveLines() const;

  std::filesystem::path path_;
  std::optional<files::FileLock> lock_;
  std::optional<files::AppendFile> file_;  // absent when only read
  mutable std::mutex mutex_;               // also guards the maps below once stores run in parallel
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
  // What is known of a conversation, and whether the unfinished --force run stored it.
  struct Stored {
    JournalEntry entry;
    bool in_forced_run = false;
  };
  std::map<std::string, Stored, std::less<>> entries_;
  struct Replaced {
    bool removed = false;
    std::string by;  // the conversation whose new memory replaced it
  };
  std::map<std::string, Replaced, std::less<>> replaced_;  // by id
  struct Intent {
    std::string hash, idempotency_key;
  };
  std::map<std::string, Intent, std::less<>> intents_;  // unanswered, by conversation key
  std::string forced_run_;                              // begun and not done
  // What that run stored of conversations stored again outside it since, by key. (What it
  // stored of the others is marked in entries_, so a --force run costs no second copy.)
  std::map<std::string, JournalEntry, std::less<>> forced_superseded_;
  int64_t lines_ = 0;                // complete lines in the file
  int64_t unreadable_ = 0;           // lines read that held no record
  std::vector<std::string> unread_;  // objects with nothing read from them, as they stand
};

// The hash recorded for a prepared content: SHA-256 in lower-case hex.
std::string ContentHash(std::string_view content);

// The journal key of a conversation: its uuid, or for one without a uuid "content:" and the
// hash of its content.
std::string JournalKey(std::string_view conversation_id, std::string_view hash);

// The Idempotency-Key of the store of conversation `key` with content `hash`, replacing the
// memory `replaces` (may be empty) in the --force run `run` (empty: none): the same for the
// same store in every run, different for every other.
std::string IdempotencyKey(std::string_view key, std::string_view hash, std::string_view replaces,
                           std::string_view run);

}  // namespace ovl::import
