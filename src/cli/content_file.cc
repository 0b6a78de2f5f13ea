/*
 * Reads the whole content to be stored, either from a file named in UTF-8 or from the stream
 * passed in, and puts the option's name before the cause of a failure.
 */
#include "cli/content_file.h"

#include <iterator>

#include "platform/files.h"

namespace ovl::cli {

Result<std::string> ReadContentFile(const std::string& name, std::istream& in) {
  if (name == "-") {
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return Fail("reading --content-file: read standard input: input error");
    return content;
  }
  auto content = files::ReadFile(files::PathFromUTF8(name));
  if (!content) return Wrap("reading --content-file", content.error());
  return std::move(*content);
}

}  // namespace ovl::cli
