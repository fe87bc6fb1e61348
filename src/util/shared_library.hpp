#pragma once

// What loading a library by name at run time takes: a handle that closes
// itself and functions resolved from it by their C names. For the libraries
// only some commands need (libcurl, FFmpeg), loaded when first used.

#include <memory>
#include <string>

#include <dlfcn.h>

namespace orvel::util {

struct SharedLibraryCloser {
    void operator()(void* handle) const { ::dlclose(handle); }
};
using SharedLibrary = std::unique_ptr<void, SharedLibraryCloser>;

// Loads `soname` for good: RTLD_NOW, so that a library lacking something it
// needs fails here, with a message, rather than in the middle of its use;
// RTLD_NODELETE, because the libraries loaded this way leave exit handlers
// and per-thread destructors behind, which must find their code still
// mapped, so closing a handle only drops our reference. Empty on failure,
// when loader_error says why.
inline SharedLibrary load_shared_library(const char* soname) {
    return SharedLibrary(::dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
}

// The loader's last message. It keeps one per thread, so workers loading at
// once do not read each other's.
inline std::string loader_error() {
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : std::string("unknown loader error");
}

// Points `slot` at the function `name` of `handle`; false when it has none.
// POSIX guarantees that the address dlsym returns converts to the
// function's own pointer type.
template <class Function>
bool resolve(void* handle, const char* name, Function& slot) {
    void* address = ::dlsym(handle, name);
    if (address == nullptr) return false;
    slot = reinterpret_cast<Function>(address);
    return true;
}

}  // namespace orvel::util
