// libzip loaded when the first archive is opened, not at start-up.
//
// Only imports of a .zip export read archives; linked the usual way, libzip (and the
// compression libraries it brings) would be mapped and relocated at every start. These
// definitions of the libzip functions the program calls forward to the library, opened with
// dlopen on first use; the program links no libzip of its own. When the library cannot be
// opened, zip_fdopen fails, and the error text of that failure names the library, the
// loader's reason and the package that brings it.
#include <dlfcn.h>
#include <zip.h>

#include <string>
#include <string_view>

#include "platform/dynamic_library.h"

namespace {

constexpr std::string_view kLibrary = "libzip.so.4";
constexpr std::string_view kPackage = "libzip4";

struct Zip {
  void* handle = nullptr;
  std::string failure;  // "loading libzip.so.4: <reason>; install libzip4" when not opened
  decltype(&zip_discard) discard = nullptr;
  decltype(&zip_error_code_zip) error_code_zip = nullptr;
  decltype(&zip_error_fini) error_fini = nullptr;
  decltype(&zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&zip_error_strerror) error_strerror = nullptr;
  decltype(&zip_fclose) fclose = nullptr;
  decltype(&zip_fdopen) fdopen = nullptr;
  decltype(&zip_file_get_error) file_get_error = nullptr;
  decltype(&zip_file_strerror) file_strerror = nullptr;
  decltype(&zip_fopen_index) fopen_index = nullptr;
  decltype(&zip_fread) fread = nullptr;
  decltype(&zip_get_name) get_name = nullptr;
  decltype(&zip_get_num_entries) get_num_entries = nullptr;
  decltype(&zip_stat_index) stat_index = nullptr;
  decltype(&zip_stat_init) stat_init = nullptr;
  decltype(&zip_strerror) strerror = nullptr;

  bool Loaded() const { return handle != nullptr; }
};

std::string LoadFailure(std::string_view reason) {
  return ovl::libraries::LoadFailure(kLibrary, reason, kPackage);
}

template <class F>
void Resolve(Zip& z, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(z.handle, name));
  // A library without one of the functions counts as not opened.
  if (out == nullptr && z.failure.empty()) {
    z.failure = LoadFailure(std::string("no function ") + name);
  }
}

// The library and its functions; Loaded() is false when it could not be opened.
const Zip& Library() {
  static const Zip zip = [] {
    Zip z;
    z.handle = dlopen(std::string(kLibrary).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (z.handle == nullptr) {
      const char* why = dlerror();
      z.failure = LoadFailure(why != nullptr ? why : "cannot be opened");
      return z;
    }
    Resolve(z, "zip_discard", z.discard);
    Resolve(z, "zip_error_code_zip", z.error_code_zip);
    Resolve(z, "zip_error_fini", z.error_fini);
    Resolve(z, "zip_error_init_with_code", z.error_init_with_code);
    Resolve(z, "zip_error_strerror", z.error_strerror);
    Resolve(z, "zip_fclose", z.fclose);
    Resolve(z, "zip_fdopen", z.fdopen);
    Resolve(z, "zip_file_get_error", z.file_get_error);
    Resolve(z, "zip_file_strerror", z.file_strerror);
    Resolve(z, "zip_fopen_index", z.fopen_index);
    Resolve(z, "zip_fread", z.fread);
    Resolve(z, "zip_get_name", z.get_name);
    Resolve(z, "zip_get_num_entries", z.get_num_entries);
    Resolve(z, "zip_stat_index", z.stat_index);
    Resolve(z, "zip_stat_init", z.stat_init);
    Resolve(z, "zip_strerror", z.strerror);
    if (!z.failure.empty()) z.handle = nullptr;  // the library stays mapped, unused
    return z;
  }();
  return zip;
}

}  // namespace

extern "C" {

// The error functions work without the library too: a failed open must still be able to
// say why.
void zip_error_init_with_code(zip_error_t* error, int code) {
  const Zip& z = Library();
  if (z.Loaded()) return z.error_init_with_code(error, code);
  *error = zip_error_t{code, 0, nullptr};
}

void zip_error_fini(zip_error_t* error) {
  const Zip& z = Library();
  if (z.Loaded()) z.error_fini(error);
}

const char* zip_error_strerror(zip_error_t* error) {
  const Zip& z = Library();
  return z.Loaded() ? z.error_strerror(error) : z.failure.c_str();
}

zip_t* zip_fdopen(int fd, int flags, int* errorp) {
  const Zip& z = Library();
  if (z.Loaded()) return z.fdopen(fd, flags, errorp);
  if (errorp != nullptr) *errorp = ZIP_ER_INTERNAL;
  return nullptr;
}

// The rest are only reached with an archive that was opened, so the library is there.
void zip_discard(zip_t* archive) { Library().discard(archive); }

int zip_error_code_zip(const zip_error_t* error) { return Library().error_code_zip(error); }

int zip_fclose(zip_file_t* file) { return Library().fclose(file); }

zip_error_t* zip_file_get_error(zip_file_t* file) { return Library().file_get_error(file); }

const char* zip_file_strerror(zip_file_t* file) { return Library().file_strerror(file); }

zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  return Library().fopen_index(archive, index, flags);
}

zip_int64_t zip_fread(zip_file_t* file, void* buffer, zip_uint64_t size) {
  return Library().fread(file, buffer, size);
}

const char* zip_get_name(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  return Library().get_name(archive, index, flags);
}

zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) {
  return Library().get_num_entries(archive, flags);
}

int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* st) {
  return Library().stat_index(archive, index, flags, st);
}

void zip_stat_init(zip_stat_t* st) { Library().stat_init(st); }

const char* zip_strerror(zip_t* archive) { return Library().strerror(archive); }

}  // extern "C"
