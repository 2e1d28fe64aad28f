// A C++ user of the installed packages: libtrove_kvc through trove_kvc::trove_kvc, and the store's
// class interface through vx_hoard::vx_hoard (which must bring _GLIBCXX_USE_CXX11_ABI=0 along:
// hoard/hoard_store.h refuses to compile without it, and its strings would not link). Prints "ok".
#include <cstdio>
#include <memory>
#include <string>

#include <hoard/hoard_store.h>
#include <trove_kvc.h>

int main() {
    const std::string value = "installed value";
    std::string back(value.size(), '\0');
    if (TroveKvCacheInit(-1) != 0) {
        std::fprintf(stderr, "TroveKvCacheInit failed\n");
        return 1;
    }
    int rc = TroveKvCachePut("install/cxx", value.data(), value.size(), 0);
    if (rc == 0) rc = TroveKvCacheGet("install/cxx", back.data(), back.size(), 0);
    TroveKvCacheExit();
    if (rc != 0 || back != value) {
        std::fprintf(stderr, "put/get failed: %d\n", rc);
        return 1;
    }
    const std::string text = local_config_to_string(create_default_local_config());
    auto store = std::make_unique<vor::hrd::HoardStore>();
    // Not set up: the store answers every data call with HRD_ERR_NOT_CONNECTED.
    if (text.find("meta_service_url") == std::string::npos ||
        store->IsExist("k") != HRD_ERR_NOT_CONNECTED) {
        std::fprintf(stderr, "store class interface failed\n");
        return 1;
    }
    std::puts("ok");
    return 0;
}
