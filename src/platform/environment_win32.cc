#include "platform/win32.h"
// After windows.h.
#include <objbase.h>
#include <shlobj.h>

#include "platform/environment.h"
#include "platform/files.h"

namespace ovl::env {

namespace {

// FOLDERID_RoamingAppData, {3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}: given here so that no
// import library of GUIDs is needed.
constexpr GUID kRoamingAppData = {
    0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};

}  // namespace

std::string Variable(const char* name) {
  const std::wstring wide_name = win32::Widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return win32::Narrow(value);
    }
    value.resize(n);  // n: the size needed, with the terminating zero
  }
}

std::filesystem::path UserAppDataDir() {
  if (const std::string appdata = Variable("APPDATA"); !appdata.empty()) {
    return files::PathFromUTF8(appdata);
  }
  // Where the system keeps it when the environment does not say.
  wchar_t* found = nullptr;
  std::filesystem::path dir;
  if (SUCCEEDED(SHGetKnownFolderPath(kRoamingAppData, 0, nullptr, &found)) && found != nullptr) {
    dir = std::filesystem::path(found);
  }
  CoTaskMemFree(found);
  return dir;
}

}  // namespace ovl::env
