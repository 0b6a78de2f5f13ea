// On Windows libcurl, libzip and the system's SHA-256 are linked into the program: nothing is
// opened on first use. Open and OpenModule load a DLL by name or path all the same.
#include "platform/dynamic_library.h"
#include "platform/dynamic_library_native.h"
#include "platform/win32.h"

namespace ovl::libraries {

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

Status OpenCurl() { return {}; }

namespace native {

// Functions are always bound when called on Windows: `lazy` changes nothing.
void* Load(const std::filesystem::path& file, bool /*lazy*/, std::string& reason) {
  HMODULE module = LoadLibraryW(file.c_str());
  if (module == nullptr) {
    const std::string why = win32::ErrorText(GetLastError());
    reason = why.empty() ? std::string() : file.string() + ": " + why;
  }
  return reinterpret_cast<void*>(module);
}

void* Function(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace native

}  // namespace ovl::libraries
