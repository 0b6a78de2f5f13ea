#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

// Small texts the import tests build and count.
namespace ovl::testing {

// A ChatGPT export of conversations g1..gN, each one user message "Hello from gI" (with
// `changed` appended for conversation g2), written as `file`.
inline void WriteChatGPTExport(const std::filesystem::path& file, int count,
                               std::string_view changed = {}) {
  std::string json = "[";
  for (int i = 1; i <= count; ++i) {
    const std::string id = "g" + std::to_string(i);
    if (i > 1) json += ",";
    json += R"({"conversation_id":")" + id + R"(","title":"Chat )" + id +
            R"(","create_time":1718000000.5,"mapping":{"r":{"message":null,"parent":null},)"
            R"("m":{"parent":"r","message":{"author":{"role":"user"},"create_time":1718000001,)"
            R"("content":{"content_type":"text","parts":["Hello from )" +
            id + std::string(i == 2 ? changed : std::string_view()) + R"("]}}}}})";
  }
  std::ofstream(file, std::ios::binary) << json + "]";
}

// How many times `needle` occurs in `haystack`, overlapping ones included.
inline size_t CountOf(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

}  // namespace ovl::testing
