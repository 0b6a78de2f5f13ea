#include "import/prepared_list.h"

#include <algorithm>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/input_file.h"
#include "platform/memory.h"

namespace ovl::import {

namespace {

// Writes to the file go out in pieces of about this size, and it is read back likewise.
constexpr size_t kChunk = size_t{1} << 20;
// What one memory costs beside its texts (record, strings, vectors).
constexpr size_t kOverhead = 256;
// The largest block taken at once for the contents held in memory.
constexpr size_t kMostBlock = size_t{64} << 20;

void AppendNumber(std::string& out, uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  out.append(bytes, 8);
}

void AppendText(std::string& out, std::string_view text) {
  AppendNumber(out, text.size());
  out.append(text);
}

size_t Cost(const PreparedMemory& memory) {
  size_t cost =
      kOverhead + memory.conversation_id.size() + memory.title.size() + memory.content.size();
  for (const std::string& path : memory.paths) cost += 32 + path.size();
  for (const std::string& tag : memory.tags) cost += 32 + tag.size();
  return cost;
}

// Reads the records of the file back from its start, a chunk at a time.
class RecordReader {
 public:
  explicit RecordReader(files::InputFile& file) : file_(file) {}

  // The next `size` bytes into `out`; false at the end of the file.
  Result<bool> Take(size_t size, std::string& out) {
    out.clear();
    while (out.size() < size) {
      if (at_ == buffer_.size()) {
        buffer_.resize(kChunk);
        auto got = file_.Read(buffer_.data(), buffer_.size());
        if (!got) return Fail(std::move(got).error());
        buffer_.resize(*got);
        at_ = 0;
        if (*got == 0) {
          if (out.empty()) return false;
          return Fail("the file of prepared memories ends inside a record");
        }
      }
      const size_t n = std::min(size - out.size(), buffer_.size() - at_);
      out.append(buffer_, at_, n);
      at_ += n;
    }
    return true;
  }

  Result<bool> Number(uint64_t& value) {
    auto got = Take(8, scratch_);
    if (!got || !*got) return got;
    value = 0;
    for (int i = 0; i < 8; ++i)
      value |= static_cast<uint64_t>(static_cast<unsigned char>(scratch_[i])) << (8 * i);
    return true;
  }

  template <class String>
  Status Text(String& out) {
    uint64_t size = 0;
    OVL_TRY(Expect(Number(size)));
    std::string bytes;
    OVL_TRY(Expect(Take(static_cast<size_t>(size), bytes)));
    out.assign(bytes);
    return {};
  }

  Status List(std::vector<std::string>& out) {
    uint64_t count = 0;
    OVL_TRY(Expect(Number(count)));
    out.resize(static_cast<size_t>(count));
    for (std::string& item : out) OVL_TRY(Text(item));
    return {};
  }

  // A record is read whole or not at all.
  static Status Expect(Result<bool> got) {
    if (!got) return Fail(std::move(got).error());
    if (!*got) return Fail("the file of prepared memories ends inside a record");
    return {};
  }

 private:
  files::InputFile& file_;
  std::string buffer_;
  size_t at_ = 0;
  std::string scratch_;
};

}  // namespace

struct PreparedList::State {
  size_t budget = 0;
  size_t used = 0;  // bytes held in memory
  // The contents of the memories held, in one block taken when the first is held: the
  // kernel backs it with a few huge pages where it can, instead of thousands of page
  // faults. Declared before `held`, whose strings give their bytes back to it.
  std::unique_ptr<char[]> block;
  std::optional<std::pmr::monotonic_buffer_resource> contents;
  std::vector<PreparedMemory> held;
  std::optional<files::InputFile> spill;  // the memories past the budget
  std::string pending;                    // written to `spill` once a chunk is full
  int64_t count = 0;

  Status Flush() {
    if (pending.empty()) return {};
    OVL_TRY(spill->Write(pending));
    pending.clear();
    return {};
  }
};

PreparedList::PreparedList(size_t memory_budget) : state_(std::make_unique<State>()) {
  state_->budget = memory_budget;
}
PreparedList::PreparedList(PreparedList&&) noexcept = default;
PreparedList& PreparedList::operator=(PreparedList&&) noexcept = default;
PreparedList::~PreparedList() = default;

int64_t PreparedList::size() const { return state_->count; }

Status PreparedList::Add(const PreparedMemory& memory) {
  State& s = *state_;
  const size_t cost = Cost(memory);
  // Once one memory went to the file, every later one does, so the order stays.
  if (!s.spill && s.used + cost <= s.budget) {
    if (!s.contents) {
      // Every content held fits: each costs more than its bytes. Past the block (a budget
      // larger than kMostBlock) they come from the heap.
      const size_t size = std::min(s.budget, kMostBlock);
      s.block.reset(new char[size]);
      if (size >= memory::kHugePagesFrom) memory::AdviseHugePages(s.block.get(), size);
      s.contents.emplace(s.block.get(), size, std::pmr::get_default_resource());
    }
    s.held.push_back(PreparedMemory{memory.conversation_id, memory.title,
                                    std::pmr::string(memory.content, &*s.contents), memory.paths,
                                    memory.tags, memory.message_count});
    s.used += cost;
    ++s.count;
    return {};
  }
  if (!s.spill) {
    auto file = files::InputFile::CreateTemporary();
    if (!file) return Fail(std::move(file).error());
    s.spill.emplace(std::move(*file));
  }
  AppendText(s.pending, memory.conversation_id);
  AppendText(s.pending, memory.title);
  AppendText(s.pending, memory.content);
  AppendNumber(s.pending, memory.paths.size());
  for (const std::string& path : memory.paths) AppendText(s.pending, path);
  AppendNumber(s.pending, memory.tags.size());
  for (const std::string& tag : memory.tags) AppendText(s.pending, tag);
  AppendNumber(s.pending, static_cast<uint64_t>(memory.message_count));
  ++s.count;
  if (s.pending.size() >= kChunk) return s.Flush();
  return {};
}

Status PreparedList::ForEach(const std::function<void(const PreparedMemory&)>& visit) const {
  return Visit([&](const PreparedMemory& memory) -> Status {
    visit(memory);
    return {};
  });
}

Status PreparedList::Visit(const std::function<Status(const PreparedMemory&)>& visit) const {
  State& s = *state_;
  for (const PreparedMemory& memory : s.held) OVL_TRY(visit(memory));
  if (!s.spill) return {};
  OVL_TRY(s.Flush());
  OVL_TRY(s.spill->Rewind());
  RecordReader reader(*s.spill);
  PreparedMemory memory;
  for (;;) {
    uint64_t size = 0;
    auto more = reader.Number(size);
    if (!more) return Fail(std::move(more).error());
    if (!*more) break;
    std::string bytes;
    OVL_TRY(RecordReader::Expect(reader.Take(static_cast<size_t>(size), bytes)));
    memory.conversation_id = std::move(bytes);
    OVL_TRY(reader.Text(memory.title));
    OVL_TRY(reader.Text(memory.content));
    OVL_TRY(reader.List(memory.paths));
    OVL_TRY(reader.List(memory.tags));
    uint64_t count = 0;
    OVL_TRY(RecordReader::Expect(reader.Number(count)));
    memory.message_count = static_cast<int64_t>(count);
    OVL_TRY(visit(memory));
  }
  return {};
}

}  // namespace ovl::import
