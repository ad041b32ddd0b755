// The system's libcurl, loaded at run time: TLS fixes and the CA store come with the
// distribution, and the program still starts (and says what is missing) where it is absent.
// Its headers give the types only; every call goes through the table below.
#pragma once

// CURLOPT_PROTOCOLS is the only way libcurl before 7.85 has; newer headers mark it old.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include <memory>
#include <string>

namespace zb {

// Options and flags newer than the oldest libcurl a target runs (7.68). Their numbers are
// part of libcurl's stable interface; they are written here so that the program also builds
// against headers older than them, and are used only where CurlLibrary says they are known.
inline constexpr CURLoption kCurlOptCaInfoBlob = static_cast<CURLoption>(40000 + 309);      // 7.77
inline constexpr CURLoption kCurlOptPrereqFunction = static_cast<CURLoption>(20000 + 312);  // 7.80
inline constexpr CURLoption kCurlOptPrereqData = static_cast<CURLoption>(10000 + 313);      // 7.80
inline constexpr CURLoption kCurlOptProtocolsStr = static_cast<CURLoption>(10000 + 318);    // 7.85
inline constexpr unsigned kCurlUrlAllowSpace = 1u << 11;                                    // 7.78
inline constexpr int kCurlPrereqOk = 0;

// For a proxy: its CA bundle from memory (7.77), and how a SOCKS proxy failed (7.73):
// CURLE_PROXY, with CURLINFO_PROXY_ERROR saying why; of its codes, those of a proxy that
// refused the user name and password (or wants one).
inline constexpr CURLoption kCurlOptProxyCaInfoBlob = static_cast<CURLoption>(40000 + 310);
inline constexpr CURLcode kCurlErrorProxy = static_cast<CURLcode>(97);
inline constexpr CURLINFO kCurlInfoProxyError = static_cast<CURLINFO>(CURLINFO_LONG + 59);
inline constexpr long kCurlProxyNoAuth = 12;
inline constexpr long kCurlProxyUserRejected = 33;

// The loaded library and the functions the program calls, each named as in libcurl without
// its "curl_" prefix.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_free) free;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_getdate) getdate;

  std::string version;  // "7.74.0"
  // What the loaded library knows beyond 7.68, from curl_version_info.
  bool has_protocols_str = false;  // CURLOPT_PROTOCOLS_STR
  bool has_ca_info_blob = false;   // CURLOPT_CAINFO_BLOB (refused by some TLS back ends)
  bool has_prereq = false;         // CURLOPT_PREREQFUNCTION
  bool has_allow_space = false;    // CURLU_ALLOW_SPACE
  bool has_http2 = false;          // built with HTTP/2 (not every build is)
  // The library's own CA bundle (reported from 7.70 on), or empty.
  std::string default_ca_file;
};

// libcurl.so.4, else libcurl-gnutls.so.4, loaded and initialized on the first call and kept
// for the whole process; nullptr when neither can be used.
const CurlLibrary* Curl();

// Starts loading the library on a thread of its own, so that the process does other work
// meanwhile (building a window, reading the settings); Curl() then waits for that load.
void StartLoadingCurl();

// What to tell the user when Curl() is nullptr: what is missing and which package brings it.
std::string CurlMissingMessage();

// Owners of libcurl's handles, freed through the loaded library: made only once Curl() gave it.
struct CurlDeleter {
  void operator()(CURL* curl) const { Curl()->easy_cleanup(curl); }
  void operator()(CURLU* url) const { Curl()->url_cleanup(url); }
  void operator()(curl_slist* list) const { Curl()->slist_free_all(list); }
  void operator()(char* text) const { Curl()->free(text); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// CURLM may be the same type as CURL (both void), so its owner is a type of its own.
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { Curl()->multi_cleanup(multi); }
};
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;

}  // namespace zb
