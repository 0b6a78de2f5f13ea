#include "import/journal.h"

#include <algorithm>
#include <chrono>

#include "json/pull.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/files.h"
#include "platform/sha256.h"

namespace ovl::import {

namespace {

// The import opens libcrypto before it hashes anything (import/run.cc), and fails there when
// it cannot; after that a digest cannot fail.
std::string Sha256Hex(std::string_view bytes) {
  auto hex = crypto::Sha256Hex(bytes);
  return hex ? *std::move(hex) : std::string();
}

std::string StringMember(const json::Value& object, std::string_view name) {
  auto member = object.Find(name);
  if (!member) return {};
  auto text = member->AsString();
  return text ? std::string(*text) : std::string();
}

}  // namespace

std::string ContentHash(std::string_view content) { return Sha256Hex(content); }

std::string JournalKey(std::string_view conversation_id, std::string_view hash) {
  if (!conversation_id.empty()) return std::string(conversation_id);
  return "content:" + std::string(hash);
}

std::string IdempotencyKey(std::string_view key, std::string_view hash, std::string_view replaces,
                           std::string_view run) {
  // Each part preceded by its length: no two different stores give the same text.
  std::string text = "ovr-import";
  for (std::string_view part : {key, hash, replaces, run})
    text.append("\n").append(std::to_string(part.size())).append(":").append(part);
  return "ovr-" + Sha256Hex(text).substr(0, 32);
}

std::filesystem::path ImportJournal::PathFor(const std::filesystem::path& dir,
                                             std::string_view resource_url) {
  while (!resource_url.empty() && resource_url.back() == '/') resource_url.remove_suffix(1);
  return dir / ("import-" + Sha256Hex(resource_url).substr(0, 16) + ".jsonl");
}

ImportJournal::ImportJournal(std::filesystem::path path, std::optional<files::FileLock> lock,
                             std::optional<files::AppendFile> file)
    : path_(std::move(path)), lock_(std::move(lock)), file_(std::move(file)) {}

// Moved only while no line has been recorded: the sync thread starts with the first record.
ImportJournal::ImportJournal(ImportJournal&& other) noexcept
    : path_(std::move(other.path_)),
      lock_(std::move(other.lock_)),
      file_(std::move(other.file_)),
      entries_(std::move(other.entries_)),
      replaced_(std::move(other.replaced_)),
      intents_(std::move(other.intents_)),
      forced_run_(std::move(other.forced_run_)),
      forced_superseded_(std::move(other.forced_superseded_)),
      lines_(other.lines_),
      unreadable_(other.unreadable_),
      unread_(std::move(other.unread_)) {}

ImportJournal::~ImportJournal() { StopSyncing(); }

void ImportJournal::StopSyncing() {
  if (!syncer_.joinable()) return;
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  sync_wanted_.notify_all();
  sync_done_.notify_all();
  syncer_.join();
}

// Syncs whatever was written since the last sync, until asked to stop with nothing left.
void ImportJournal::SyncLoop() {
  std::unique_lock guard(mutex_);
  for (;;) {
    sync_wanted_.wait(guard, [&] { return stopping_ || synced_ < written_; });
    if (synced_ >= written_) return;  // stopping, everything synced
    // Lines written in the next moments share this sync, unless someone waits for it.
    sync_done_.wait_for(guard, kSyncSpacing, [&] { return stopping_ || waiting_; });
    const int64_t target = written_;
    guard.unlock();
    auto synced = file_->SyncData();
    guard.lock();
    if (!synced && !sync_error_) sync_error_ = synced.error().message();
    synced_ = target;
    sync_done_.notify_all();
  }
}

Status ImportJournal::WaitForSync(std::unique_lock<std::mutex>& guard, int64_t unsynced) {
  if (written_ - synced_ > unsynced) {
    waiting_ = true;
    sync_done_.notify_all();
    sync_done_.wait(guard, [&] { return sync_error_ || written_ - synced_ <= unsynced; });
    waiting_ = false;
  }
  if (sync_error_) return Fail(*sync_error_);
  return {};
}

Status ImportJournal::Finish() {
  std::unique_lock guard(mutex_);
  return WaitForSync(guard, 0);
}

namespace {

// The members of one journal line that are read: each the text of its last occurrence, or
// empty when that is not a string.
struct JournalLine {
  std::string conversation, hash, id, replaces, removed, intent, run, forced, forced_done;
};

// Reads `line` in place; false when the pull reader does not take it as it stands (the
// document parser then decides), or when it is not one object.
bool PullLine(std::string_view line, JournalLine& out) {
  static constexpr std::string_view kNames[] = {"conversation", "hash",    "id",
                                                "replaces",     "removed", "intent",
                                                "run",          "forced",  "forced_done"};
  std::string* const targets[] = {&out.conversation, &out.hash,    &out.id,
                                  &out.replaces,     &out.removed, &out.intent,
                                  &out.run,          &out.forced,  &out.forced_done};
  json::PullReader r(line);
  if (r.Peek() != json::PullReader::Kind::kObject || !r.BeginObject()) return false;
  std::string_view key;
  while (r.NextMember(key)) {
    std::string* target = nullptr;
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (key == kNames[i]) target = targets[i];
    }
    std::string_view text;
    if (target != nullptr && r.Peek() == json::PullReader::Kind::kString) {
      if (!r.String(text)) return false;
      target->assign(text);
    } else {
      if (!r.Skip()) return false;
      if (target != nullptr) target->clear();
    }
  }
  return r.AtEnd();
}

bool ParseLine(std::string_view line, JournalLine& out) {
  auto doc = json::ParseWhole(line);
  if (!doc || !doc->root().IsObject()) return false;
  const json::Value root = doc->root();
  out = {StringMember(root, "conversation"), StringMember(root, "hash"),
         StringMember(root, "id"),           StringMember(root, "replaces"),
         StringMember(root, "removed"),      StringMember(root, "intent"),
         StringMember(root, "run"),          StringMember(root, "forced"),
         StringMember(root, "forced_done")};
  return true;
}

}  // namespace

Status ImportJournal::Load(std::string_view bytes) {
  // Lines are read in place when the file is valid UTF-8, the usual case.
  const bool valid_utf8 = json::IsValidUTF8(bytes);
  JournalLine record;
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    // A last line without its line feed was cut short (a crash while appending, or a file
    // cut): not a record.
    if (end == std::string_view::npos) {
      ++unreadable_;
      break;
    }
    const std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    ++lines_;
    record = {};
    // Every line this program writes is valid UTF-8: one that is not was damaged, and what
    // it seems to say (a conversation, a hash, an id) cannot be trusted.
    if (!valid_utf8 && !json::IsValidUTF8(line)) {
      ++unreadable_;
      continue;
    }
    if (!(valid_utf8 && PullLine(line, record)) && !ParseLine(line, record)) {
      ++unreadable_;
      continue;
    }
    if (!record.removed.empty()) {
      replaced_[record.removed].removed = true;
      continue;
    }
    if (!record.forced.empty()) {
      forced_run_ = record.forced;
      ForgetForcedRun();
      continue;
    }
    if (!record.forced_done.empty()) {
      if (record.forced_done == forced_run_) {
        forced_run_.clear();
        ForgetForcedRun();
      }
      continue;
    }
    // An object that says nothing this program reads (a later version's record, perhaps)
    // is kept as it is when the journal is rewritten.
    if (record.conversation.empty() || (record.intent.empty() && record.id.empty())) {
      unread_.emplace_back(line);
      continue;
    }
    if (!record.intent.empty()) {
      intents_[record.conversation] = Intent{record.hash, record.intent};
      continue;
    }
    NoteStored(record.conversation, record.hash, record.id, record.replaces, record.run);
  }
  return {};
}

void ImportJournal::NoteStored(const std::string& key, const std::string& hash,
                               const std::string& id, const std::string& replaces,
                               const std::string& run) {
  if (!replaces.empty()) replaced_.try_emplace(replaces, Replaced{false, key});
  Stored& stored = entries_[key];
  const bool forced = !run.empty() && run == forced_run_;
  if (forced) {
    forced_superseded_.erase(key);
  } else if (stored.in_forced_run) {
    forced_superseded_[key] = stored.entry;
  }
  stored = Stored{JournalEntry{hash, id}, forced};
  intents_.erase(key);
}

void ImportJournal::ForgetForcedRun() {
  for (auto& [key, stored] : entries_) stored.in_forced_run = false;
  forced_superseded_.clear();
}

Result<ImportJournal> ImportJournal::Read(const std::filesystem::path& path) {
  ImportJournal journal(path, std::nullopt, std::nullopt);
  // Never through a symbolic link, never waiting on a FIFO: only a regular file is read.
  auto bytes = files::ReadOwnFile(path);
  if (!bytes) {
    if (files::IsNotFound(bytes.error())) return journal;
    return Wrap("reading import journal", std::move(bytes).error());
  }
  OVL_TRY(journal.Load(*bytes));
  return journal;
}

Result<ImportJournal> ImportJournal::Open(const std::filesystem::path& path) {
  OVL_TRY(files::MakeDirs(path.parent_path(), files::Permissions::kOwnerOnly));
  auto lock = files::FileLock::Acquire(path, std::chrono::milliseconds(0));
  if (!lock) {
    if (lock.error().Find<files::LockTimedOut>() != nullptr) {
      return Fail("another import into this memory service is running (lock " +
                  files::LockPathFor(path).string() + ")");
    }
    return Fail(std::move(lock).error());
  }
  auto file = files::AppendFile::Open(path, files::Permissions::kOwnerOnly);
  if (!file) return Wrap("opening import journal", std::move(file).error());
  ImportJournal journal(path, std::move(*lock), std::move(*file));
  auto bytes = journal.file_->ReadAll();
  if (!bytes) return Wrap("reading import journal", std::move(bytes).error());
  OVL_TRY(journal.Load(*bytes));
  // Records start on a line of their own even after a torn one.
  if (!bytes->empty() && bytes->back() != '\n') {
    OVL_TRY(journal.Append(""));
    OVL_TRY(journal.file_->SyncData());
  }
  // A rewrite that a killed run left unfinished is of no use: the journal is whole.
  files::RemoveLeftoverTemporaries(path);
  OVL_TRY(journal.CompactIfMostlySuperseded());
  return journal;
}

const JournalEntry* ImportJournal::Find(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second.entry;
}

std::string ImportJournal::UnansweredIntent(std::string_view key, std::string_view hash) const {
  std::lock_guard guard(mutex_);
  auto it = intents_.find(key);
  if (it == intents_.end() || it->second.hash != hash) return {};
  return it->second.idempotency_key;
}

bool ImportJournal::StoredInForcedRun(std::string_view key, std::string_view hash) const {
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.in_forced_run) return it->second.entry.hash == hash;
  auto superseded = forced_superseded_.find(key);
  return superseded != forced_superseded_.end() && superseded->second.hash == hash;
}

std::vector<std::string> ImportJournal::PendingRemovals() const {
  std::vector<std::string> ids;
  for (const auto& [id, replaced] : replaced_)
    if (!replaced.removed) ids.push_back(id);
  return ids;
}

Status ImportJournal::Append(std::string line) {
  line.push_back('\n');
  OVL_TRY(file_->Append(line));
  ++lines_;
  return {};
}

void ImportJournal::Written() {
  ++written_;
  if (!syncer_.joinable()) syncer_ = std::thread([this] { SyncLoop(); });
  sync_wanted_.notify_one();
}

Status ImportJournal::AppendRecord(std::string line) {
  std::unique_lock guard(mutex_);
  OVL_TRY(WaitForSync(guard, kMostUnsynced - 1));
  OVL_TRY(Append(std::move(line)));
  Written();
  return {};
}

namespace {

// One journal line: the members given, in order, those with an empty value left out.
std::string Line(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string line;
  json::Writer w(line, json::Layout::kCompact);
  w.BeginObject();
  for (const auto& [name, value] : members)
    if (!value.empty()) w.Member(name, value);
  w.EndObject();
  return line;
}

}  // namespace

Status ImportJournal::RecordIntent(std::string_view idempotency_key, std::string_view key,
                                   std::string_view hash) {
  // Not kept in memory: this run sends the store now and records its result.
  return AppendRecord(Line({{"intent", idempotency_key}, {"conversation", key}, {"hash", hash}}));
}

Status ImportJournal::RecordStored(std::string_view key, std::string_view hash, std::string_view id,
                                   std::string_view replaces, std::string_view run) {
  OVL_TRY(AppendRecord(Line(
      {{"conversation", key}, {"hash", hash}, {"id", id}, {"replaces", replaces}, {"run", run}})));
  std::lock_guard guard(mutex_);
  NoteStored(std::string(key), std::string(hash), std::string(id), std::string(replaces),
             std::string(run));
  return {};
}

Status ImportJournal::RecordRemoved(std::string_view id) {
  OVL_TRY(AppendRecord(Line({{"removed", id}})));
  std::lock_guard guard(mutex_);
  replaced_[std::string(id)].removed = true;
  return {};
}

Status ImportJournal::RecordForcedRun(std::string_view run) {
  OVL_TRY(AppendRecord(Line({{"forced", run}})));
  std::lock_guard guard(mutex_);
  forced_run_ = std::string(run);
  ForgetForcedRun();
  return {};
}

Status ImportJournal::RecordForcedRunDone(std::string_view run) {
  OVL_TRY(AppendRecord(Line({{"forced_done", run}})));
  std::lock_guard guard(mutex_);
  if (forced_run_ == run) {
    forced_run_.clear();
    ForgetForcedRun();
  }
  return {};
}

std::string ImportJournal::LiveLines() const {
  std::string text;
  auto add = [&text](std::string line) {
    text.append(line);
    text.push_back('\n');
  };
  // Read in this order, these lines give back the same state: the unfinished --force run
  // first (it forgets what was stored in it before), then what that run stored where a
  // later store superseded it, the replaced memories still to be removed (each on a line of
  // the conversation that replaced it), the conversations, and the unanswered intents
  // (a stored line would drop them).
  if (!forced_run_.empty()) add(Line({{"forced", forced_run_}}));
  for (const auto& [key, entry] : forced_superseded_)
    add(Line(
        {{"conversation", key}, {"hash", entry.hash}, {"id", entry.id}, {"run", forced_run_}}));
  for (const auto& [id, replaced] : replaced_) {
    if (replaced.removed) continue;
    auto by = entries_.find(replaced.by);
    if (by == entries_.end()) continue;  // cannot be: a replacing store is an entry
    add(Line({{"conversation", replaced.by},
              {"hash", by->second.entry.hash},
              {"id", by->second.entry.id},
              {"replaces", id}}));
  }
  for (const auto& [key, stored] : entries_) {
    add(Line({{"conversation", key},
              {"hash", stored.entry.hash},
              {"id", stored.entry.id},
              {"run", stored.in_forced_run ? std::string_view(forced_run_) : std::string_view()}}));
  }
  for (const auto& [key, intent] : intents_) {
    add(Line({{"intent", intent.idempotency_key}, {"conversation", key}, {"hash", intent.hash}}));
  }
  for (const std::string& line : unread_) add(line);
  return text;
}

int64_t ImportJournal::LineCount() const {
  std::lock_guard guard(mutex_);
  return lines_;
}

int64_t ImportJournal::LiveLineCount() const {
  std::lock_guard guard(mutex_);
  const std::string text = LiveLines();
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
}

Status ImportJournal::CompactIfMostlySuperseded() {
  std::unique_lock guard(mutex_);
  if (!file_) return {};
  // Cheap first: each conversation keeps at least one line.
  if (lines_ <= 2 * static_cast<int64_t>(entries_.size())) return {};
  std::string text = LiveLines();
  const auto live = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
  if (lines_ <= 2 * live) return {};
  // Everything appended is on the disk before the file is replaced.
  OVL_TRY(WaitForSync(guard, 0));
  // The file is closed while it is replaced (Windows replaces no open file), then opened
  // again: the new one when the rewrite succeeded, else the old one, unchanged.
  file_.reset();
  auto rewritten = files::WriteFileAtomic(path_, text, files::Permissions::kOwnerOnly);
  auto reopened = files::AppendFile::Open(path_, files::Permissions::kOwnerOnly);
  if (!reopened) return Wrap("opening import journal", std::move(reopened).error());
  file_.emplace(std::move(*reopened));
  if (rewritten) lines_ = live;
  return {};
}

}  // namespace ovl::import
