// Preparing a memory from one conversation, on conversations filled from the input: every
// text the memory carries is valid UTF-8 when its sources are, cuts never split a
// character, paths and tags follow their rules, and the year path agrees with a date
// computation done independently here (the C library's timegm and gmtime_r).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "claude/claude.h"
#include "fuzz_support.h"

namespace {

using ovl::fuzz::IsValidUtf8;
using ovl::fuzz::Show;
namespace claude = ovl::claude;

// A timestamp: usually one built from fields near and across the valid ranges, so the
// date rules are reached; otherwise any text.
std::string Timestamp(FuzzedDataProvider& input) {
  // One draw in four gives arbitrary text. Once the input has run out, draws return the lower
  // bound, so this branch is taken and the result is empty.
  if (input.ConsumeIntegralInRange(0, 3) == 0) return input.ConsumeRandomLengthString(40);
  const int year = input.ConsumeIntegralInRange(0, 9999);
  // Each range runs past the calendar on purpose: months 0 and 13, days 0 and 32, hours 24 and 25,
  // and minute 60 all occur, so rejection is exercised as well as acceptance.
  const int month = input.ConsumeIntegralInRange(0, 13);
  const int day = input.ConsumeIntegralInRange(0, 32);
  const int hour = input.ConsumeIntegralInRange(0, 25);
  const int minute = input.ConsumeIntegralInRange(0, 60);
  const int second = input.ConsumeIntegralInRange(0, 60);
  char buf[80];
  std::snprintf(
      buf, sizeof buf,
      input.ConsumeBool() ? "%04d-%02d-%02dT%02d:%02d:%02d" : "%04d-%02d-%02dT%d:%02d:%02d", year,
      month, day, hour, minute, second);
  std::string out = buf;
  if (input.ConsumeBool()) out += input.ConsumeBool() ? ".123" : ",5";
  // Values 2 and 3 both fall to the default, so half of the built timestamps carry a numeric
  // offset. Its ranges also pass the usual limits, up to 25 hours and 61 minutes.
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      out += "Z";
      break;
    case 1:
      out += "z";
      break;
    default: {
      std::snprintf(buf, sizeof buf, "%c%02d:%02d", input.ConsumeBool() ? '+' : '-',
                    input.ConsumeIntegralInRange(0, 25), input.ConsumeIntegralInRange(0, 61));
      out += buf;
    }
  }
  return out;
}

// True for an empty list. It serves both the input texts and the resulting paths and tags, so one
// rule decides the precondition and the outcome.
bool AllValid(const std::vector<std::string>& items) {
  for (const std::string& s : items) {
    if (!IsValidUtf8(s)) return false;
  }
  return true;
}

// The result may be empty, shorter than max, or hold bytes that are not UTF-8; checks that need
// valid text must test for it first.
std::string Text(FuzzedDataProvider& input, size_t max) {
  return input.ConsumeRandomLengthString(max);
}

// Checks the rules on the normalized path alone, without rebuilding it from raw. An empty result
// passes them all.
void CheckNormalizedPath(std::string_view raw) {
  const std::string path = claude::NormalizeClaudePath(raw);
  FUZZ_CHECK(path.find('\\') == std::string::npos, Show(raw));
  FUZZ_CHECK(!path.starts_with('/') && !path.ends_with('/'), Show(raw));
  FUZZ_CHECK(path.find("//") == std::string::npos, Show(raw));
  size_t start = 0;
  // Walks the pieces between slashes. For "a/bc" the pieces are [0,1) and [2,4); the last one sets
  // start to 5, past the size, which ends the loop.
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view piece = std::string_view(path).substr(start, end - start);
    FUZZ_CHECK(ovl::text::Trim(piece) == piece, Show(raw));
    start = end + 1;
  }
  // Normalizing must be idempotent: a path that is already normalized comes back unchanged.
  FUZZ_CHECK(claude::NormalizeClaudePath(path) == path, Show(raw));
  if (IsValidUtf8(raw)) FUZZ_CHECK(IsValidUtf8(path), Show(raw));
}

// The limit of 60 is in bytes, which equals characters here because the loop admits only ASCII
// letters, digits and hyphens. An empty slug is accepted.
void CheckSlug(std::string_view title) {
  const std::string slug = claude::SlugifyClaudeTitle(title);
  FUZZ_CHECK(slug.size() <= 60, Show(title));
  FUZZ_CHECK(!slug.starts_with('-') && !slug.ends_with('-'), Show(title));
  FUZZ_CHECK(slug.find("--") == std::string::npos, Show(title));
  for (const char c : slug) {
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-', Show(title));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string base = Text(input, 40);
  std::vector<std::string> extra_tags(input.ConsumeIntegralInRange(0, 3));
  for (std::string& tag : extra_tags) tag = Text(input, 16);
  const bool include_empty = input.ConsumeBool();

  claude::ClaudeConversation c;
  c.uuid = Text(input, 40);
  c.name = Text(input, 120);
  c.summary = Text(input, 60);
  c.created_at = Timestamp(input);
  c.updated_at = Text(input, 30);
  c.chat_messages.resize(input.ConsumeIntegralInRange(0, 4));
  // The order of these draws decides which input bytes land in which field, so reordering them
  // changes what a saved input means.
  for (claude::ClaudeMessage& m : c.chat_messages) {
    m.text = Text(input, 200);
    m.sender = Text(input, 16);
    m.created_at = Text(input, 30);
    m.content.resize(input.ConsumeIntegralInRange(0, 3));
    for (claude::ClaudeContentBlock& block : m.content) {
      block.type = input.ConsumeBool() ? "text" : Text(input, 8);
      block.text = Text(input, 120);
    }
  }

  // Gathers every text the memory could draw on. The UTF-8 checks further down apply only when all
  // of these are valid, so a new text field filled above must be added here too.
  std::vector<std::string> sources = {base, c.uuid, c.name, c.summary, c.created_at, c.updated_at};
  sources.insert(sources.end(), extra_tags.begin(), extra_tags.end());
  // Counts messages whose extracted text is not empty; this is the message count the prepared
  // memory must report, and it also decides whether the conversation may be skipped.
  int64_t with_text = 0;
  for (const claude::ClaudeMessage& m : c.chat_messages) {
    sources.insert(sources.end(), {m.text, m.sender, m.created_at});
    for (const auto& block : m.content) sources.insert(sources.end(), {block.type, block.text});
    if (!claude::ExtractClaudeMessageText(m).empty()) ++with_text;
  }
  const bool valid = AllValid(sources);

  // The year path against the independent computation.
  const std::string year = claude::ClaudeConversationYear(c.created_at);
  FUZZ_CHECK(year == ovl::fuzz::ExpectedYear(c.created_at),
             Show(c.created_at) + " gave " + Show(year) + ", want " +
                 ovl::fuzz::ExpectedYear(c.created_at));

  CheckNormalizedPath(base);
  CheckSlug(c.name);

  const std::string title = claude::DeriveClaudeTitle(c);
  const std::string_view trimmed_name = ovl::text::Trim(c.name);
  // A name that is not blank must become the title trimmed but uncut, even when it is longer than
  // 80 bytes.
  if (!trimmed_name.empty()) {
    FUZZ_CHECK(title == trimmed_name, Show(title));
  } else if (title.ends_with("...") && with_text > 0) {
    // Cut to 80 bytes on a character boundary of the first message text.
    FUZZ_CHECK(title.size() <= 80, Show(title));
    if (valid) FUZZ_CHECK(IsValidUtf8(title), Show(title));
  }

  const auto prepared = claude::PrepareClaudeMemory(base, extra_tags, include_empty, c);
  // All three conditions are needed to skip: with no message text and include_empty false, a
  // summary of "x" still has to yield a memory.
  const bool skipped = with_text == 0 && !include_empty && ovl::text::IsBlank(c.summary);
  FUZZ_CHECK(prepared.has_value() == !skipped, Show(c.name));
  if (!prepared) return 0;
  FUZZ_CHECK(prepared->message_count == with_text, Show(c.name));
  FUZZ_CHECK(prepared->title == title, Show(title));
  FUZZ_CHECK(prepared->conversation_id == c.uuid, Show(c.uuid));

  // Paths: base, base/conversations, base/year/<year>, base/title/<slug>, kept when not
  // blank and not already there.
  const std::string normalized = claude::NormalizeClaudePath(base);
  std::vector<std::string> want = {normalized, normalized + "/conversations"};
  if (!year.empty()) want.push_back(normalized + "/year/" + year);
  // The slug comes from the derived title, not from the name, so a nameless conversation can still
  // have a title path. Base "a", year "2024" and slug "hi" give a, a/conversations, a/year/2024
  // and a/title/hi, compared in that order.
  const std::string slug = claude::SlugifyClaudeTitle(title);
  if (!slug.empty()) want.push_back(normalized + "/title/" + slug);
  want = claude::UniqueNonEmptyStrings(want);
  FUZZ_CHECK(prepared->paths == want, Show(base));
  // Even an empty base leaves "/conversations", so the list cannot be empty, and at most four
  // candidates are ever built.
  FUZZ_CHECK(!prepared->paths.empty() && prepared->paths.size() <= 4, Show(base));

  FUZZ_CHECK(prepared->tags.size() >= 2 && prepared->tags[0] == "import" &&
                 prepared->tags[1] == "claude-export",
             Show(base));
  for (size_t i = 0; i < prepared->tags.size(); ++i) {
    FUZZ_CHECK(!prepared->tags[i].empty(), Show(base));
    FUZZ_CHECK(ovl::text::Trim(prepared->tags[i]) == prepared->tags[i], Show(prepared->tags[i]));
    // Comparing each tag with the earlier ones covers every pair once. The extra tags are
    // arbitrary, so blanks, padding and repeats of the two fixed tags can all come in.
    for (size_t j = 0; j < i; ++j) FUZZ_CHECK(prepared->tags[i] != prepared->tags[j], Show(base));
  }

  if (valid) {
    FUZZ_CHECK(IsValidUtf8(prepared->title), Show(prepared->title));
    FUZZ_CHECK(IsValidUtf8(prepared->content), Show(prepared->content));
    FUZZ_CHECK(AllValid(prepared->paths), Show(base));
    FUZZ_CHECK(AllValid(prepared->tags), Show(base));
  }
  return 0;
}
