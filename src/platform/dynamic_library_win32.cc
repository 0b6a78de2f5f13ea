// On Windows libcurl, libzip and the system's SHA-256 are linked into the program: nothing is
// opened on first use. Open and OpenModule load a DLL by name or path all the same.
#include "platform/dynamic_library.h"
#include "platform/win32.h"

namespace ovl::libraries {

namespace {

// The DLL `file` loaded and its `symbols`; on failure, the loader's reason (empty when it
// gives none) or "no function <name>" in `reason`.
Result<std::vector<void*>> Load(const std::wstring& file, std::span<const char* const> symbols,
                                std::string& reason) {
  HMODULE module = LoadLibraryW(file.c_str());
  if (module == nullptr) {
    reason = win32::ErrorText(GetLastError());
    return Fail(reason);
  }
  std::vector<void*> found;
  found.reserve(symbols.size());
  for (const char* name : symbols) {
    auto address = reinterpret_cast<void*>(GetProcAddress(module, name));
    if (address == nullptr) {
      reason = std::string("no function ") + name;
      return Fail(reason);
    }
    found.push_back(address);
  }
  return found;
}

}  // namespace

std::string_view LibraryFile(Library library) {
  switch (library) {
    case Library::kCurl:
      return "libcurl-4.dll";
    case Library::kZip:
      return "libzip.dll";
    case Library::kCrypto:
      return "bcrypt.dll";
  }
  return {};
}

// What brings them: the program itself (libcurl, libzip) and the system (BCrypt).
std::string_view LibraryPackage(Library library) {
  switch (library) {
    case Library::kCurl:
      return "ovr.exe (libcurl is linked in)";
    case Library::kZip:
      return "ovr.exe (libzip is linked in)";
    case Library::kCrypto:
      return "Windows (bcrypt.dll)";
  }
  return {};
}

std::string LoadFailure(std::string_view soname, std::string_view reason,
                        std::string_view package) {
  if (reason.starts_with(soname) && reason.substr(soname.size()).starts_with(": ")) {
    reason.remove_prefix(soname.size() + 2);
  }
  std::string message = "loading ";
  message.append(soname).append(": ");
  message.append(reason.empty() ? std::string_view("cannot be opened") : reason);
  message.append("; install ").append(package);
  return message;
}

Result<std::vector<void*>> Open(Library library, std::span<const char* const> symbols) {
  const std::string file(LibraryFile(library));
  std::string reason;
  auto found = Load(win32::Widen(file), symbols, reason);
  if (!found) return Fail(LoadFailure(file, reason, LibraryPackage(library)));
  return found;
}

Result<std::vector<void*>> OpenModule(const std::filesystem::path& path,
                                      std::span<const char* const> symbols) {
  std::string reason;
  auto found = Load(path.wstring(), symbols, reason);
  if (found) return found;
  if (reason.empty()) return Fail(path.string() + ": cannot be opened");
  return Fail(path.string() + ": " + reason);
}

Status OpenCurl() { return {}; }

}  // namespace ovl::libraries
