#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orvel::sources {

// The form in which the command line hands a source on: a local one (a
// path, "~" or "~/..." and a "file://" URI) becomes an absolute, lexically
// normal path (".." and "." folded, symbolic links left as they are, no
// trailing "/"), so that the daemon, which runs elsewhere, and a playlist
// stepped later from another directory find the same file. Remote sources
// (github://, http://, https://) and the empty text come back unchanged.
//
// Errors: "Only local file:// URIs are supported: {uri}" for a URI naming
// another host, "Invalid percent-encoding in URI: {uri}", and
// "Failed to resolve relative path: {path}" over the system's reason when
// the working directory is gone.
Result<std::string> absolute_source(std::string_view source);

}  // namespace orvel::sources
