/*
 * Builds the paths, tags and labels of a memory, and reads a header value back out of finished
 * content. BuildPaths and BuildTags pass every candidate through AppendUnique, so the order of
 * their calls is the order of the result and the first of two equal items wins. The functions
 * share no state.
 */
#include "exports/prepare.h"

#include "base/text.h"

namespace ovl::exports {

namespace {

constexpr std::string_view kTagImport = "import";
constexpr std::string_view kTagEmpty = "empty-conversation";
constexpr size_t kSlugLimit = 60;

// Text that is empty or all hyphens ends up empty; the early return also keeps npos from reaching
// substr, which would throw.
void TrimHyphens(std::string& s) {
  const size_t begin = s.find_first_not_of('-');
  if (begin == std::string::npos) {
    s.clear();
    return;
  }
  const size_t end = s.find_last_not_of('-');
  s = s.substr(begin, end - begin + 1);
}

}  // namespace

std::string NormalizePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  // The bound is inclusive because start may equal the size after a trailing separator; that last
  // piece is empty and dropped. After a final piece, end is the size, so start passes it and the
  // loop ends. " a \b//c" gives "a/b/c".
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = text::Trim(path.substr(start, end - start));
    if (!piece.empty()) {
      if (!out.empty()) out.push_back('/');
      out.append(piece);
    }
    start = end + 1;
  }
  return out;
}

std::string ConversationsPath(std::string_view base) {
  return std::string(base) + "/conversations";
}

// The result is a view into `content` and must not outlive that text.
std::optional<std::string_view> HeaderValue(std::string_view content, std::string_view first_line,
                                            std::string_view name) {
  // The strict size test makes the index below valid. Content that is only the first line, with no
  // line feed after it, gives nullopt.
  if (content.size() <= first_line.size() || !content.starts_with(first_line) ||
      content[first_line.size()] != '\n')
    return std::nullopt;
  // The header: from the first line's end (its line feed kept, so that every line of it
  // begins after one) up to the transcript, whose text is not looked at.
  std::string_view header = content.substr(first_line.size());
  header = header.substr(0, header.find("\n\nTranscript:\n"));
  // The leading line feed ties the match to the start of a line, so the name inside another line's
  // text does not count.
  std::string line_start = "\n";
  line_start.append(name);
  const size_t at = header.find(line_start);
  if (at == std::string_view::npos) return std::nullopt;
  // A second such line (a title or summary of several lines may hold one) leaves no telling
  // which is the header's own: none is taken.
  if (header.find(line_start, at + 1) != std::string_view::npos) return std::nullopt;
  std::string_view value = header.substr(at + line_start.size());
  return value.substr(0, value.find('\n'));
}

std::string Slugify(std::string_view title) {
  const std::string lower = text::ToLower(text::Trim(title));
  std::string slug;
  slug.reserve(lower.size());
  bool in_run = false;
  // Bytes outside ASCII count as separators, so a multi-byte letter adds to the current run.
  // "Hello,  World!" becomes "hello-world-", and trimming then leaves "hello-world".
  for (const char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(c);
      in_run = false;
    } else if (!in_run) {
      slug.push_back('-');
      in_run = true;
    }
  }
  TrimHyphens(slug);
  // The slug is pure ASCII here, so a cut at any byte is clean. It may fall just after a hyphen,
  // hence the second trim: 59 letters, a hyphen and more text end as 59 bytes.
  if (slug.size() > kSlugLimit) {
    slug.resize(kSlugLimit);
    TrimHyphens(slug);
  }
  return slug;
}

std::vector<std::string> BuildPaths(std::string_view base, std::string_view year,
                                    std::string_view title) {
  std::vector<std::string> paths;
  paths.reserve(4);
  const std::string slug = Slugify(title);
  AppendUnique(paths, base);
  AppendUnique(paths, ConversationsPath(base));
  // Emptiness is tested before joining, since AppendUnique would see "base/year/" and keep it.
  if (!year.empty()) AppendUnique(paths, std::string(base) + "/year/" + std::string(year));
  if (!slug.empty()) AppendUnique(paths, std::string(base) + "/title/" + slug);
  return paths;
}

std::vector<std::string> BuildTags(std::string_view format_tag,
                                   const std::vector<std::string>& extra_tags, bool empty) {
  std::vector<std::string> tags;
  tags.reserve(3 + extra_tags.size());
  AppendUnique(tags, kTagImport);
  AppendUnique(tags, format_tag);
  for (const std::string& tag : extra_tags) AppendUnique(tags, tag);
  if (empty) AppendUnique(tags, kTagEmpty);
  return tags;
}

void AppendUnique(std::vector<std::string>& out, std::string_view item) {
  const std::string_view trimmed = text::Trim(item);
  if (trimmed.empty()) return;
  // A linear scan that keeps the first order; the cost grows with the square of the list's length.
  for (const std::string& kept : out) {
    if (kept == trimmed) return;
  }
  out.emplace_back(trimmed);
}

std::vector<std::string> UniqueNonEmptyStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const std::string& item : items) AppendUnique(out, item);
  return out;
}

std::string FormatSender(std::string_view sender) {
  const std::string lower = text::ToLower(sender);
  // `trimmed` views `lower`, so the lower-cased copy needs a name that lives to the end of the
  // function.
  const std::string_view trimmed = text::Trim(lower);
  if (trimmed.empty()) return "Unknown";
  if (trimmed == "human") return "Human";
  if (trimmed == "assistant") return "Assistant";
  size_t first = 0;
  // `first` receives the byte length of the first character, so one of several bytes is
  // upper-cased as a whole. For "user" it is 1, giving "U" and then "ser".
  text::DecodeRune(trimmed, 0, first);
  std::string label = text::ToUpper(trimmed.substr(0, first));
  label.append(trimmed.substr(first));
  return label;
}

}  // namespace ovl::exports
