#pragma once

#include <filesystem>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "devserver/auth.h"

// The file that keeps the stand-in server's registered clients and memories across
// restarts: one JSON object {"clients": [{"client_id", "redirect_uris"}], "memories": [...]}.
// Tokens are not kept: after a restart every client signs in again.
namespace ovl::devserver {

struct Data {
  std::vector<RegisteredClient> clients;
  std::vector<api::Memory> memories;
};

// Reads the file; a file that does not exist gives empty data. Fails with
// "reading <path>: ..." or "parsing <path>: ...".
Result<Data> LoadData(const std::filesystem::path& path);

// Replaces the file atomically (mode 0600). Fails with "writing <path>: ...".
Status SaveData(const std::filesystem::path& path, const std::vector<RegisteredClient>& clients,
                const std::vector<api::Memory>& memories);

}  // namespace ovl::devserver
