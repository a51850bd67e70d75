#include "config/package_data.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace kestrum::config {

namespace {

// The folder of the file that holds this code: the extension module in a
// package, the executable in a program linked with the engine.
std::string own_folder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void *>(&own_folder), &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::string path(info.dli_fname);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string existing(const std::string &path, bool folder) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return {};
    return (folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode)) ? path : std::string();
}

}  // namespace

const std::string &package_mib_folder() {
    static const std::string folder = existing(own_folder() + "/mibs", true);
    return folder;
}

const std::string &package_legacy_provider() {
    static const std::string file = existing(own_folder() + "/ossl-modules/legacy.so", false);
    return file;
}

}  // namespace kestrum::config
