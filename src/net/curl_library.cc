// libcurl loaded when the first HTTP request is made, not at start-up.
//
// Linked the usual way, libcurl brings some thirty shared libraries (TLS, Kerberos, LDAP,
// IDN, ...) that the dynamic loader maps and relocates at every start, which makes up most
// of the start-up time of commands that never send a request (version, status, help).
// These definitions of the libcurl functions the program calls forward to the library,
// opened on first use; the program links no libcurl of its own.
#include <curl/curl.h>

#include <cstdarg>
#include <string>
#include <type_traits>

#include "platform/dynamic_library.h"

namespace {

// The functions looked up, in the order of Curl's members.
constexpr const char* kSymbols[] = {
    "curl_global_init",  "curl_easy_init",     "curl_easy_cleanup",   "curl_easy_reset",
    "curl_easy_setopt",  "curl_easy_getinfo",  "curl_easy_perform",   "curl_easy_strerror",
    "curl_easy_header",  "curl_slist_append",  "curl_slist_free_all", "curl_url",
    "curl_url_cleanup",  "curl_url_dup",       "curl_url_get",        "curl_url_set",
    "curl_url_strerror", "curl_free",          "curl_version",        "curl_share_init",
    "curl_share_setopt", "curl_share_cleanup",
};

struct Curl {
  std::string failure;  // why the library cannot be used, as the user is told; empty: loaded
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_easy_header) easy_header = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_dup) url_dup = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_strerror) url_strerror = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_version) version = nullptr;
  decltype(&curl_share_init) share_init = nullptr;
  decltype(&curl_share_setopt) share_setopt = nullptr;
  decltype(&curl_share_cleanup) share_cleanup = nullptr;
};

// The library and its functions. When it cannot be used, `failure` says why and the
// callers see curl_easy_init fail; the requests check OpenCurl first.
const Curl& Loaded() {
  static const Curl curl = [] {
    Curl c;
    auto found = ovl::libraries::Open(ovl::libraries::Library::kCurl, kSymbols);
    if (!found) {
      c.failure = found.error().message();
      return c;
    }
    size_t i = 0;
    auto take = [&](auto& function) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>((*found)[i++]);
    };
    take(c.global_init);
    take(c.easy_init);
    take(c.easy_cleanup);
    take(c.easy_reset);
    take(c.easy_setopt);
    take(c.easy_getinfo);
    take(c.easy_perform);
    take(c.easy_strerror);
    take(c.easy_header);
    take(c.slist_append);
    take(c.slist_free_all);
    take(c.url);
    take(c.url_cleanup);
    take(c.url_dup);
    take(c.url_get);
    take(c.url_set);
    take(c.url_strerror);
    take(c.free);
    take(c.version);
    take(c.share_init);
    take(c.share_setopt);
    take(c.share_cleanup);
    return c;
  }();
  return curl;
}

}  // namespace

namespace ovl::libraries {

Status OpenCurl() {
  const Curl& c = Loaded();
  if (!c.failure.empty()) return Fail(c.failure);
  return {};
}

}  // namespace ovl::libraries

extern "C" {

CURLcode curl_global_init(long flags) {
  const Curl& c = Loaded();
  return c.global_init != nullptr ? c.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const Curl& c = Loaded();
  return c.easy_init != nullptr ? c.easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  if (curl != nullptr) Loaded().easy_cleanup(curl);
}

void curl_easy_reset(CURL* curl) { Loaded().easy_reset(curl); }

// The option's type, given by its number range, says how its one argument was passed.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode result;
  const auto setopt = Loaded().easy_setopt;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = setopt(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Object and function pointers, which this platform passes alike.
    result = setopt(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = setopt(curl, option, va_arg(args, curl_off_t));
  } else {
    result = setopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every piece of information is written through the one pointer argument.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return Loaded().easy_getinfo(curl, info, out);
}

CURLcode curl_easy_perform(CURL* curl) { return Loaded().easy_perform(curl); }

const char* curl_easy_strerror(CURLcode code) {
  const Curl& c = Loaded();
  return c.easy_strerror != nullptr ? c.easy_strerror(code) : "libcurl could not be loaded";
}

CURLHcode curl_easy_header(CURL* easy, const char* name, size_t index, unsigned int origin,
                           int request, struct curl_header** hout) {
  return Loaded().easy_header(easy, name, index, origin, request, hout);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  const Curl& c = Loaded();
  return c.slist_append != nullptr ? c.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (list != nullptr) Loaded().slist_free_all(list);
}

CURLU* curl_url(void) {
  const Curl& c = Loaded();
  return c.url != nullptr ? c.url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (handle != nullptr) Loaded().url_cleanup(handle);
}

CURLU* curl_url_dup(CURLU* in) { return Loaded().url_dup(in); }

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return Loaded().url_get(handle, what, part, flags);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return Loaded().url_set(handle, what, part, flags);
}

const char* curl_url_strerror(CURLUcode code) {
  const Curl& c = Loaded();
  return c.url_strerror != nullptr ? c.url_strerror(code) : "libcurl could not be loaded";
}

void curl_free(void* p) {
  if (p != nullptr) Loaded().free(p);
}

char* curl_version(void) {
  const Curl& c = Loaded();
  return c.version != nullptr ? c.version() : nullptr;
}

CURLSH* curl_share_init(void) {
  const Curl& c = Loaded();
  return c.share_init != nullptr ? c.share_init() : nullptr;
}

// What is shared (or no longer) is passed as an int, the lock functions and the user data
// as pointers.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLSHcode result;
  const auto setopt = Loaded().share_setopt;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      result = setopt(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
      result = setopt(share, option, va_arg(args, curl_lock_function));
      break;
    case CURLSHOPT_UNLOCKFUNC:
      result = setopt(share, option, va_arg(args, curl_unlock_function));
      break;
    default:
      result = setopt(share, option, va_arg(args, void*));
      break;
  }
  va_end(args);
  return result;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  return share != nullptr ? Loaded().share_cleanup(share) : CURLSHE_OK;
}

}  // extern "C"
