/*
 * Answers lookups on the flag tables: a flag's long name is cut from its names, FindFlag matches
 * it, and Invocation::Flag turns the match into a position in the values.
 */
#include "cli/command_entry.h"

#include <cassert>

namespace ovl::cli {

std::string_view ValueName(FlagKind kind) {
  switch (kind) {
    case FlagKind::kSwitch:
      return {};
    case FlagKind::kText:
    case FlagKind::kPath:
      return "TEXT";
    case FlagKind::kFileContent:
      return "FILE";
    case FlagKind::kList:
      return "STRINGS";
    case FlagKind::kInt:
      return "INT";
    case FlagKind::kFloat:
      return "FLOAT";
  }
  return {};
}

std::string_view LongName(const FlagEntry& flag) {
  const size_t comma = flag.names.rfind(',');
  return comma == std::string_view::npos ? flag.names : flag.names.substr(comma + 1);
}

const FlagEntry* FindFlag(std::span<const FlagEntry> flags, std::string_view name) {
  for (const FlagEntry& flag : flags) {
    if (LongName(flag) == name) return &flag;
  }
  return nullptr;
}

const FlagValue& Invocation::Flag(std::string_view name) const {
  const FlagEntry* flag = FindFlag(entry_.flags, name);
  assert(flag != nullptr && "a handler names a flag its command does not have");
  // With NDEBUG the assert is gone, and an unknown name reads as a flag not given.
  if (flag == nullptr) {
    static const FlagValue kNotGiven;
    return kNotGiven;
  }
  // values_ must hold one value per flag, in the entry's order.
  return values_[static_cast<size_t>(flag - entry_.flags.data())];
}

}  // namespace ovl::cli
