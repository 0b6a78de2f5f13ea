#pragma once

#include <string_view>

#include "import/format.h"

// The export formats the program imports, each behind the import engine's reader.
namespace ovl::cli {

// What the import commands need of a format beyond its reader.
struct ImportFormat {
  const import::ExportReader& reader;
  std::string_view base_path;   // the base path when --path is not given
  std::string_view provenance;  // the provenance sent when --provenance is not given
};

// Claude's chat export: conversations.json (or its .zip, folder, split archives).
const ImportFormat& ClaudeFormat();
// ChatGPT's data export: conversations.json or conversations-NNN.json shards (or the .zip
// or folder holding them).
const ImportFormat& ChatGPTFormat();

}  // namespace ovl::cli
