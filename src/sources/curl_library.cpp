#include "sources/curl_library.hpp"

#include "util/log.hpp"

namespace orvel::sources {
namespace {

constexpr log::Target kLog{"orvel::sources::curl_library"};

using util::loader_error;
using util::resolve;

bool resolve_all(void* handle, CurlFunctions& functions) {
    return resolve(handle, "curl_global_init", functions.global_init) &&
           resolve(handle, "curl_easy_init", functions.easy_init) &&
           resolve(handle, "curl_easy_cleanup", functions.easy_cleanup) &&
           resolve(handle, "curl_easy_setopt", functions.easy_setopt) &&
           resolve(handle, "curl_easy_perform", functions.easy_perform) &&
           resolve(handle, "curl_easy_getinfo", functions.easy_getinfo) &&
           resolve(handle, "curl_easy_strerror", functions.easy_strerror) &&
           resolve(handle, "curl_slist_append", functions.slist_append) &&
           resolve(handle, "curl_slist_free_all", functions.slist_free_all);
}

Result<CurlLibrary> load_and_initialise() {
    auto library = CurlLibrary::open(kCurlSoname);
    if (!library) return library;
    const CurlFunctions& curl = library->functions();
    // curl_global_init must come before any other call and is not safe to
    // run twice at once; it runs here, under the guard of loaded_curl's
    // static, exactly once.
    if (const CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        return fail_with_cause(fmt::format("Cannot initialise {}, needed to download URLs", kCurlSoname),
                               curl.easy_strerror(code));
    }
    kLog.debug("Loaded {} for downloads", kCurlSoname);
    return library;
}

}  // namespace

Result<CurlLibrary> CurlLibrary::open(const char* soname) {
    const auto cannot_load = [soname] {
        return fail_with_cause(fmt::format("Cannot load {}, needed to download URLs", soname), loader_error());
    };
    util::SharedLibrary handle = util::load_shared_library(soname);
    if (!handle) return cannot_load();
    CurlFunctions functions;
    if (!resolve_all(handle.get(), functions)) return cannot_load();
    return CurlLibrary(std::move(handle), functions);
}

Result<const CurlFunctions*> loaded_curl() {
    // A function-local static is built once; threads that arrive meanwhile
    // wait for it, so concurrent first downloads load the library once.
    static const Result<CurlLibrary> library = load_and_initialise();
    if (!library) return std::unexpected(library.error());
    return &library->functions();
}

}  // namespace orvel::sources
