// libzip loaded when the first archive is opened, not at start-up.
//
// Only imports of a .zip export read archives; linked the usual way, libzip (and the
// compression libraries it brings) would be mapped and relocated at every start. These
// definitions of the libzip functions the program calls forward to the library, opened
// on first use; the program links no libzip of its own. When the library cannot be
// opened, zip_fdopen fails, and the error text of that failure names the library, the
// loader's reason and the package that brings it.
#include <zip.h>

#include <string>
#include <type_traits>

#include "platform/dynamic_library.h"

namespace {

// The functions looked up, in the order of Zip's members.
constexpr const char* kSymbols[] = {
    "zip_discard",         "zip_error_code_zip", "zip_error_fini", "zip_error_init_with_code",
    "zip_error_strerror",  "zip_fclose",         "zip_fdopen",     "zip_file_get_error",
    "zip_file_strerror",   "zip_fopen_index",    "zip_fread",      "zip_get_name",
    "zip_get_num_entries", "zip_stat_index",     "zip_stat_init",  "zip_strerror",
};

struct Zip {
  bool loaded = false;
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

  bool Loaded() const { return loaded; }
};

// The library and its functions; Loaded() is false when it could not be opened.
const Zip& Library() {
  static const Zip zip = [] {
    Zip z;
    auto found = ovl::libraries::Open(ovl::libraries::Library::kZip, kSymbols);
    if (!found) {
      z.failure = found.error().message();
      return z;
    }
    size_t i = 0;
    auto take = [&](auto& function) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>((*found)[i++]);
    };
    take(z.discard);
    take(z.error_code_zip);
    take(z.error_fini);
    take(z.error_init_with_code);
    take(z.error_strerror);
    take(z.fclose);
    take(z.fdopen);
    take(z.file_get_error);
    take(z.file_strerror);
    take(z.fopen_index);
    take(z.fread);
    take(z.get_name);
    take(z.get_num_entries);
    take(z.stat_index);
    take(z.stat_init);
    take(z.strerror);
    z.loaded = true;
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
