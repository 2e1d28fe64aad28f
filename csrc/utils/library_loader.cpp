/*
 * Finds the loader search path of the object that holds this code and opens libraries along it
 * when a plain dlopen fails.
 */
#include "utils/library_loader.h"

#include <link.h>

#include <cstdlib>

namespace vor::trove {

std::vector<std::string> OwnSearchDirectories()
{
    std::vector<std::string> directories;
    Dl_info info {};
    // dladdr on one of our own functions names the shared object this code lives in.
    if (dladdr(reinterpret_cast<void *>(&OwnSearchDirectories), &info) == 0 || info.dli_fname == nullptr) {
        return directories;
    }
    // RTLD_NOLOAD returns a handle only if that object is already loaded, adding a reference that
    // the dlclose below gives back.
    void *self = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (self == nullptr) {
        self = dlopen(nullptr, RTLD_LAZY);  // linked into the program itself
    }
    if (self == nullptr) {
        return directories;
    }
    Dl_serinfo size {};
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        void *buffer = std::malloc(size.dls_size);
        auto *paths = static_cast<Dl_serinfo *>(buffer);
        // The first SERINFOSIZE call fills only the stack header; repeating it into the heap
        // buffer sets up the header there before SERINFO writes the dls_cnt entries and their
        // strings.
        if (paths != nullptr && dlinfo(self, RTLD_DI_SERINFOSIZE, paths) == 0 &&
            dlinfo(self, RTLD_DI_SERINFO, paths) == 0) {
            for (unsigned int i = 0; i < paths->dls_cnt; ++i) {
                if (paths->dls_serpath[i].dls_name != nullptr && paths->dls_serpath[i].dls_name[0] != '\0') {
                    directories.emplace_back(paths->dls_serpath[i].dls_name);
                }
            }
        }
        std::free(buffer);
    }
    dlclose(self);
    return directories;
}

void *OpenBesideUs(const std::string &name, std::string &openedFrom, std::string &firstError)
{
    void *handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (handle != nullptr) {
        openedFrom = name;
        return handle;
    }
    const char *error = dlerror();
    firstError = error != nullptr ? error : "";
    // A name with a slash is a path the loader does not search for, so there is nothing to retry.
    if (name.find('/') != std::string::npos) {
        return nullptr;
    }
    for (const std::string &directory : OwnSearchDirectories()) {
        const std::string candidate = directory + (directory.back() == '/' ? "" : "/") + name;
        handle = dlopen(candidate.c_str(), RTLD_LAZY | RTLD_GLOBAL);
        if (handle != nullptr) {
            openedFrom = candidate;
            return handle;
        }
        // Clears this attempt's error so firstError stays that of the first try.
        dlerror();
    }
    return nullptr;
}

}  // namespace vor::trove
