#include "update/transport/curl_library.h"

#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>

#include "platform/shared_library.h"

namespace zb {
namespace {

// The OpenSSL build first (its CA handling takes a CA bundle from memory), then the GnuTLS
// one, which some minimal systems have alone.
constexpr const char* kLibraryNames[] = {"libcurl.so.4", "libcurl-gnutls.so.4"};

struct LoadedCurl {
  explicit LoadedCurl(const char* name) : library(name) {}
  SharedLibrary library;
  CurlLibrary functions{};
};

// True when every function was found.
bool FindFunctions(const SharedLibrary& library, CurlLibrary& f) {
  bool all = true;
  auto find = [&](auto& function, const char* name) {
    function = library.Function<std::remove_reference_t<decltype(function)>>(name);
    all = all && function;
  };
  find(f.global_init, "curl_global_init");
  find(f.version_info, "curl_version_info");
  find(f.free, "curl_free");
  find(f.slist_append, "curl_slist_append");
  find(f.slist_free_all, "curl_slist_free_all");
  find(f.url, "curl_url");
  find(f.url_set, "curl_url_set");
  find(f.url_get, "curl_url_get");
  find(f.url_cleanup, "curl_url_cleanup");
  find(f.easy_init, "curl_easy_init");
  find(f.easy_setopt, "curl_easy_setopt");
  find(f.easy_getinfo, "curl_easy_getinfo");
  find(f.easy_perform, "curl_easy_perform");
  find(f.easy_strerror, "curl_easy_strerror");
  find(f.easy_cleanup, "curl_easy_cleanup");
  find(f.easy_pause, "curl_easy_pause");
  find(f.multi_init, "curl_multi_init");
  find(f.multi_add_handle, "curl_multi_add_handle");
  find(f.multi_perform, "curl_multi_perform");
  find(f.multi_poll, "curl_multi_poll");
  find(f.multi_info_read, "curl_multi_info_read");
  find(f.multi_remove_handle, "curl_multi_remove_handle");
  find(f.multi_cleanup, "curl_multi_cleanup");
  find(f.multi_setopt, "curl_multi_setopt");
  find(f.getdate, "curl_getdate");
  return all;
}

// Fills in what the library reports about itself; false when it cannot be initialized.
bool Describe(CurlLibrary& f) {
  if (f.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
  const curl_version_info_data* info = f.version_info(CURLVERSION_NOW);
  if (!info) return false;
  const unsigned number = info->version_num;
  f.version = info->version ? info->version : "";
  f.has_ca_info_blob = number >= 0x074d00;
  f.has_allow_space = number >= 0x074e00;
  f.has_prereq = number >= 0x075000;
  f.has_protocols_str = number >= 0x075500;
  f.has_http2 = (info->features & CURL_VERSION_HTTP2) != 0;
  // The fields from cainfo on exist only where the library says its data is that new.
  if (info->age >= CURLVERSION_SEVENTH && info->cainfo) f.default_ca_file = info->cainfo;
  return true;
}

const LoadedCurl* Load() {
  for (const char* name : kLibraryNames) {
    auto loaded = std::make_unique<LoadedCurl>(name);
    if (loaded->library.Loaded() && FindFunctions(loaded->library, loaded->functions) &&
        Describe(loaded->functions)) {
      return loaded.release();
    }
  }
  return nullptr;
}

const LoadedCurl* TheLoadedCurl() {
  // Never unloaded: transfers of other threads may still run while the process ends. A call
  // while another thread loads it waits for that load.
  static const LoadedCurl* const loaded = Load();
  return loaded;
}

// The load started ahead of the first use. The process does not end while it runs: the
// libraries' own clean-up at the end would meet a library half loaded.
class LoadAhead {
 public:
  void Start() {
    if (thread_.joinable()) return;
    try {
      thread_ = std::thread([] { TheLoadedCurl(); });
    } catch (const std::system_error&) {
      // No thread to spare: the library is loaded when it is first needed.
    }
  }
  ~LoadAhead() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace

void StartLoadingCurl() {
  static LoadAhead ahead;
  ahead.Start();
}

const CurlLibrary* Curl() {
  const LoadedCurl* loaded = TheLoadedCurl();
  return loaded ? &loaded->functions : nullptr;
}

std::string CurlMissingMessage() {
  return "The installer needs libcurl 4 for its downloads, and this system has none (neither "
         "libcurl.so.4 nor libcurl-gnutls.so.4 could be loaded). Install it with the system's "
         "package manager: on Debian and Ubuntu the package libcurl4 (named libcurl4t64 on "
         "Debian 13, Ubuntu 24.04 and later) or libcurl3-gnutls; on Fedora the package libcurl.";
}

}  // namespace zb
