#pragma once

// Visitors that write down every visit as a line of text, so that two ways of reading the
// same answer can be compared visit for visit.
#include <string>
#include <string_view>

#include "api/records.h"
#include "json/writer.h"

namespace ovl::testing {

class MemoryVisitLog final : public api::MemoryVisitor {
 public:
  void Begin(bool present) override { log += present ? "begin\n" : "begin null\n"; }
  void Visit(const api::Memory& memory) override {
    std::string line;
    json::Writer w(line, json::Layout::kCompact);
    api::Write(w, memory);
    w.Flush();
    log += line + "\n";
  }
  void End(bool present) override { log += present ? "end\n" : "end null\n"; }

  std::string log;
};

class TreeVisitLog final : public api::TreeVisitor {
 public:
  void Begin(bool present) override { log += present ? "begin\n" : "begin null\n"; }
  void OpenNode(std::string_view path, int64_t count, size_t depth) override {
    std::string quoted;
    json::AppendQuoted(quoted, path);
    log += "node " + quoted + " " + std::to_string(count) + " at " + std::to_string(depth) + "\n";
  }
  void OpenChildren() override { log += "[\n"; }
  void CloseChildren() override { log += "]\n"; }
  void CloseNode(bool had_children) override { log += had_children ? "close\n" : "close leaf\n"; }
  void End(bool present) override { log += present ? "end\n" : "end null\n"; }

  std::string log;
};

}  // namespace ovl::testing
