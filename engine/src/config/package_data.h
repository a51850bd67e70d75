// Files that a package build of the engine carries beside itself.
//
// A wheel puts its data next to the shared object that holds the engine
// (the Python extension module): a folder of MIB files and OpenSSL's legacy
// provider, built against the OpenSSL copy the wheel carries. A build
// against the system's libraries has neither, and these give empty paths.
#pragma once

#include <string>

namespace kestrum::config {

// The package's folder of MIB files, or "" when there is none.
const std::string &package_mib_folder();

// The package's copy of OpenSSL's legacy provider, or "" when there is none.
const std::string &package_legacy_provider();

}  // namespace kestrum::config
