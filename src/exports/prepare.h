#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The parts of a prepared memory that every export format makes the same way: the base
// path, the slug of a title, the paths and the tags, the label of a message's author.
// Lengths count bytes; trimming and case mapping are those of base/text.h.
namespace ovl::exports {

// Backslashes become "/", pieces are trimmed and empty ones dropped: "imports/claude".
std::string NormalizePath(std::string_view path);

// ASCII letters and digits of the trimmed, lower-cased title, every other run as one "-",
// no "-" at either end, at most 60 bytes. Possibly empty.
std::string Slugify(std::string_view title);

// base/conversations: the one path every memory made under `base` is filed under.
std::string ConversationsPath(std::string_view base);

// The value of the header line that begins with `name` (such as "Conversation UUID: ") in a
// memory content that begins with the line `first_line`, as the formats write their headers:
// the rest of that line, up to its line feed. Only the header is looked at (up to the first
// "\n\nTranscript:\n"), and it must hold exactly one such line after the first line. nullopt
// when the content does not begin with `first_line` or holds no such line or more than one.
std::optional<std::string_view> HeaderValue(std::string_view content, std::string_view first_line,
                                            std::string_view name);

// base, base/conversations, base/year/<year>, base/title/<slug of title> (the last two when
// not empty), trimmed and de-duplicated.
std::vector<std::string> BuildPaths(std::string_view base, std::string_view year,
                                    std::string_view title);

// "import", `format_tag`, the extra tags, and "empty-conversation" when `empty`; trimmed,
// without empty ones or repeats.
std::vector<std::string> BuildTags(std::string_view format_tag,
                                   const std::vector<std::string>& extra_tags, bool empty);

// Appends `item` trimmed, unless it is then empty or already in `out` (exact comparison).
void AppendUnique(std::vector<std::string>& out, std::string_view item);

// Each text trimmed; empty ones and repeats (exact comparison) dropped; first order kept.
std::vector<std::string> UniqueNonEmptyStrings(const std::vector<std::string>& items);

// "Human", "Assistant", "Unknown" for a blank sender, else the lower-cased trimmed sender
// with its first character upper-cased ("user" gives "User").
std::string FormatSender(std::string_view sender);

}  // namespace ovl::exports
