/*
 * Gives tests throwaway directories, scoped environment variables, a free loopback port and checks
 * on file contents and permissions. Get, Set, Unset and the TempDir constructor exist once for
 * Windows and once for POSIX; ScopedEnv is written on top of the first three and is the same for
 * both. ScopedEnv changes the environment of the whole process, so scopes for the same variable
 * must end in the reverse of the order they began.
 */
#include "support/temp_env.h"

#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h.
#include <aclapi.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace ovl::testing {

#ifdef _WIN32
namespace {

// Converts in two passes: the first call, with no buffer, returns the number of UTF-16 units, the
// second fills them in. Empty text returns early because MultiByteToWideChar treats a length of 0
// as an error.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::optional<std::string> Get(const char* name) {
  const wchar_t* value = _wgetenv(Wide(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value).string();
}

void Set(const std::string& name, const std::string& value) {
  _wputenv_s(Wide(name).c_str(), Wide(value).c_str());
}

// On Windows, giving a variable an empty value removes it.
void Unset(const std::string& name) { _wputenv_s(Wide(name).c_str(), L""); }

}  // namespace

TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ovr-test-" + std::to_string(random()));
    std::error_code ec;
    // create_directory returns false when the name already exists, so a name in use leads to
    // another random one.
    if (std::filesystem::create_directory(dir, ec)) {
      path_ = dir;
      return;
    }
  }
  throw std::runtime_error("creating a temporary directory failed");
}
#else
namespace {

// The value is copied at once, because a later setenv may invalidate the pointer getenv returned.
std::optional<std::string> Get(const char* name) {
  if (const char* old = std::getenv(name)) return old;
  return std::nullopt;
}

void Set(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void Unset(const std::string& name) { unsetenv(name.c_str()); }

}  // namespace

TempDir::TempDir() {
  // mkdtemp overwrites the six X in place, so it needs a writable string, and creates the
  // directory for its owner alone.
  std::string pattern = (std::filesystem::temp_directory_path() / "ovr-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken permissions away from the directory; without them remove_all could not
  // empty it. Errors go to ec, since a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name), old_(Get(name)) {
  Set(name_, value);
}

ScopedEnv::~ScopedEnv() {
  // A variable that did not exist before is removed again, not left behind empty.
  if (old_) {
    Set(name_, *old_);
  } else {
    Unset(name_);
  }
}

int FreeLoopbackPort() {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return -1;
  const SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
  int len = sizeof(sockaddr_in);
#else
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  socklen_t len = sizeof(sockaddr_in);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = -1;
  // The port in addr is 0, so bind lets the system choose one and getsockname reads it back.
  // Closing the socket then releases the port for the caller; nothing reserves it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
#ifdef _WIN32
  closesocket(fd);
#else
  close(fd);
#endif
  return port;
}

bool OnlyOwnerMayAccess(const std::filesystem::path& path) {
#ifdef _WIN32
  // acl points into the memory of descriptor, so only descriptor is freed, and only after the
  // loop.
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &acl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  std::vector<unsigned char> user(256);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size);
  CloseHandle(token);
  PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  // A null list grants access to everyone, an unprotected one takes entries from the parent
  // directory, and an empty one shuts out even the owner; none of them passes.
  bool only = acl != nullptr && (control & SE_DACL_PROTECTED) != 0 && acl->AceCount > 0;
  for (DWORD i = 0; only && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    GetAce(acl, i, &ace);
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    only = EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, me) != 0;
  }
  LocalFree(descriptor);
  return only;
#else
  return ModeOf(path) == 0600;
#endif
}

bool AccessListsKept() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports wine_get_version, which the one in Windows does not have.
  return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
#else
  return true;
#endif
}

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned ModeOf(const std::filesystem::path& path) {
#ifdef _WIN32
  struct _stat64 st {};
  // A path that cannot be examined gives 0, which no comparison with 0600 accepts.
  if (_wstat64(path.c_str(), &st) != 0) return 0;
#else
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
#endif
  return st.st_mode & 07777;
}

}  // namespace ovl::testing
