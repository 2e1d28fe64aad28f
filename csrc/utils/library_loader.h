#ifndef TROVE_UTILS_LIBRARY_LOADER_H
#define TROVE_UTILS_LIBRARY_LOADER_H

#include <dlfcn.h>

#include <string>
#include <vector>

#include "utils/trove_log.h"

namespace vor::trove {

// The directories the loader searches for libraries opened by this library's own code (its run-time
// path with $ORIGIN expanded, LD_LIBRARY_PATH, the system directories). A bare-name dlopen is
// searched from the caller's run-time path, and sanitizer runtimes intercept dlopen and so become
// the caller: searching these directories by hand finds a library beside us all the same.
std::vector<std::string> OwnSearchDirectories();

// Opens `name` with RTLD_LAZY | RTLD_GLOBAL: as given, then (for a bare name) in our own search
// directories. Returns the handle or null; `openedFrom` receives the path that opened and
// `firstError` the loader's text for the attempt as given.
void *OpenBesideUs(const std::string &name, std::string &openedFrom, std::string &firstError);

// Resolves `symbol` into `target`; logs the bindings' fixed dlsym message when it is missing. The
// message names the binding that loads (`file`, `line`, `function`), not this helper: use
// TROVE_RESOLVE_SYMBOL, which fills them in at the call site.
template <typename Fn>
bool ResolveSymbol(void *handle, const char *symbol, Fn &target, const char *file, int line, const char *function)
{
    dlerror();
    void *address = dlsym(handle, symbol);
    if (address == nullptr) {
        const char *error = dlerror();
        TroveLogLine(TROVE_LOG_ERROR, file, line, function).Stream()
            << "Failed to call dlsym to load SYMBOL_NAME, error" << (error != nullptr ? error : "");
        return false;
    }
    target = reinterpret_cast<Fn>(address);
    return true;
}

}  // namespace vor::trove

#define TROVE_RESOLVE_SYMBOL(handle, symbol, target) \
    ::vor::trove::ResolveSymbol((handle), (symbol), (target), ::vor::trove::TroveBaseName(__FILE__), __LINE__, __func__)

#endif  // TROVE_UTILS_LIBRARY_LOADER_H
