#pragma once

// libcurl is loaded through the dynamic loader the first time a URL is
// fetched, not linked into the executable: it and the TLS, compression and
// authentication libraries it pulls in cost more start-up time than the rest
// of the program together, and most commands (`next`, `toggle`, `status`)
// never download anything. The headers still give the types and constants.

#include <curl/curl.h>

#include "util/error.hpp"
#include "util/shared_library.hpp"

namespace orvel::sources {

// The versioned name of the libcurl we are built against (Debian's libcurl4).
inline constexpr const char* kCurlSoname = "libcurl.so.4";

// Every libcurl function this program calls; nothing else is resolved.
struct CurlFunctions {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// One reference to a loaded libcurl and the functions resolved from it.
// Owns the loader's handle; the functions are valid while it lives.
class CurlLibrary {
public:
    // Loads `soname` and resolves every function of CurlFunctions. A library
    // that cannot be loaded, or lacks one of them, is
    // "Cannot load {soname}, needed to download URLs" over the loader's text.
    static Result<CurlLibrary> open(const char* soname);

    const CurlFunctions& functions() const { return functions_; }

private:
    CurlLibrary(util::SharedLibrary handle, const CurlFunctions& functions)
        : handle_(std::move(handle)), functions_(functions) {}

    util::SharedLibrary handle_;
    CurlFunctions functions_;
};

// The process's libcurl: the first call, on whichever thread, loads
// kCurlSoname and runs curl_global_init; later calls return the same
// functions, or the same error when loading failed. The table belongs to this
// module and lives until the program's statics are destroyed at exit.
Result<const CurlFunctions*> loaded_curl();

}  // namespace orvel::sources
