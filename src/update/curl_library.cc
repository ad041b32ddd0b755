// libcurl, loaded when the first transfer needs it instead of when the program starts: it and
// the TLS and other libraries it brings cost start-up time, which an interactive start would
// pay before its first window. The program is built against libcurl's headers but not linked
// with the library; the functions it calls are defined here, each forwarding to the loaded
// library. They throw Error when it cannot be loaded.
#include <curl/curl.h>

#include <cstdarg>
#include <string>

#include "platform/errors.h"
#include "platform/shared_library.h"

namespace zb {
namespace {

// The library of the interface the program was built against.
constexpr char kLibraryName[] = "libcurl.so.4";

// The loaded library and the functions the program uses from it.
struct CurlLibrary {
  CurlLibrary() {
    Resolve(global_init, "curl_global_init");
    Resolve(version_info, "curl_version_info");
    Resolve(easy_init, "curl_easy_init");
    Resolve(easy_setopt, "curl_easy_setopt");
    Resolve(easy_perform, "curl_easy_perform");
    Resolve(easy_getinfo, "curl_easy_getinfo");
    Resolve(easy_cleanup, "curl_easy_cleanup");
    Resolve(url, "curl_url");
    Resolve(url_set, "curl_url_set");
    Resolve(url_get, "curl_url_get");
    Resolve(url_cleanup, "curl_url_cleanup");
    Resolve(slist_append, "curl_slist_append");
    Resolve(slist_free_all, "curl_slist_free_all");
    Resolve(free, "curl_free");
  }

  template <class F>
  void Resolve(F& function, const char* name) {
    if (!library.Loaded())
      throw Error("Cannot load the HTTP library " + std::string(kLibraryName) + ": " +
                  library.Problem());
    function = library.Function<F>(name);
    if (!function) throw Error(std::string("The HTTP library has no function ") + name + ".");
  }

  SharedLibrary library{kLibraryName};
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// Loaded on first use, once for the process (also when threads ask at the same time); a
// failed load is tried again by the next call.
const CurlLibrary& Curl() {
  static const CurlLibrary library;
  return library;
}

}  // namespace
}  // namespace zb

using zb::Curl;

extern "C" {

CURLcode curl_global_init(long flags) { return Curl().global_init(flags); }

curl_version_info_data* curl_version_info(CURLversion version) {
  return Curl().version_info(version);
}

CURL* curl_easy_init() { return Curl().easy_init(); }

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  // The option's number tells the type of its one value.
  va_list arguments;
  va_start(arguments, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = Curl().easy_setopt(curl, option, va_arg(arguments, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = Curl().easy_setopt(curl, option, va_arg(arguments, curl_off_t));
  } else {
    result = Curl().easy_setopt(curl, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return result;
}

CURLcode curl_easy_perform(CURL* curl) { return Curl().easy_perform(curl); }

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  // Every kind of information is asked for with a pointer to where it goes.
  va_list arguments;
  va_start(arguments, info);
  CURLcode result = Curl().easy_getinfo(curl, info, va_arg(arguments, void*));
  va_end(arguments);
  return result;
}

void curl_easy_cleanup(CURL* curl) { Curl().easy_cleanup(curl); }

CURLU* curl_url() { return Curl().url(); }

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  return Curl().url_set(url, part, content, flags);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  return Curl().url_get(url, part, content, flags);
}

void curl_url_cleanup(CURLU* url) { Curl().url_cleanup(url); }

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return Curl().slist_append(list, text);
}

void curl_slist_free_all(curl_slist* list) { Curl().slist_free_all(list); }

void curl_free(void* pointer) { Curl().free(pointer); }

}  // extern "C"
