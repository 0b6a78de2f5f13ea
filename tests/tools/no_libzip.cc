// Preloaded into the program by tests to play a machine without libzip: dlopen of
// "libzip.so.4" fails as the loader fails for a missing library; everything else is
// opened as usual.
#include <dlfcn.h>

#include <cstring>

namespace {
thread_local bool refused = false;
}  // namespace

extern "C" {

void* dlopen(const char* file, int mode) {
  using Open = void* (*)(const char*, int);
  static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
  if (file != nullptr && std::strcmp(file, "libzip.so.4") == 0) {
    refused = true;
    return nullptr;
  }
  return real(file, mode);
}

char* dlerror() {
  using Error = char* (*)();
  static const auto real = reinterpret_cast<Error>(dlsym(RTLD_NEXT, "dlerror"));
  if (refused) {
    refused = false;
    static char message[] =
        "libzip.so.4: cannot open shared object file: No such file or directory";
    return message;
  }
  return real();
}

}  // extern "C"
