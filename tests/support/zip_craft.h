#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovl::testing {

// One entry of a crafted archive.
struct CraftedEntry {
  std::string name;
  std::string data;     // the bytes the entry inflates to
  bool deflate = true;  // else stored
  // The uncompressed size written in the headers; the true size when unset. From 4 GiB on
  // the sizes go in a zip64 extra field.
  std::optional<uint64_t> claimed_size;
};

// The bytes of a zip archive holding `entries`, written by hand so that its headers can
// say what the data does not.
std::string CraftZip(const std::vector<CraftedEntry>& entries);

}  // namespace ovl::testing
