#pragma once

#include <cstddef>

#include "base/error.h"

namespace ovl {

// Bytes read in order from somewhere: a file, an entry of an archive being inflated.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads the next bytes into `into`, at most `size` of them (`size` > 0). Returns how many
  // were read, 0 only at the end, or an error that ends the reading.
  virtual Result<size_t> Read(char* into, size_t size) = 0;
};

}  // namespace ovl
