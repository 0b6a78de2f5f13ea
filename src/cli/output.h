#pragma once

#include <functional>
#include <ostream>

#include "base/error.h"
#include "base/json_writer.h"

namespace ovl::cli {

using ValueWriter = std::function<void(json::Writer&)>;

// Writes one value as indented JSON and a line feed to `out`; fails with the write's error.
Status OutputJSON(std::ostream& out, const ValueWriter& value);
// The success envelope: {"data": <value>, "success": true}.
Status OutputEnvelope(std::ostream& out, const ValueWriter& data);
// The error object {"error": {"message": ...}, "success": false}; a failed write is ignored.
void OutputError(std::ostream& out, const Error& error);

}  // namespace ovl::cli
