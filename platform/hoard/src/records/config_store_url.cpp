/*
 * Picks one endpoint out of a comma-separated config store list and validates every item on the
 * same call. Each item goes through SplitItem, which parses it with the shared endpoint splitter
 * and records whether it used https.
 */
#include "records/config_store_url.h"

#include <cstring>
#include <string>

#include "records/endpoint_url.h"

namespace {

// One list item: with an http or https scheme, or none.
int32_t SplitItem(const std::string& item, char* host, size_t host_cap, uint16_t* port, bool* tls) {
    const bool secure = item.rfind("https://", 0) == 0;
    const char* scheme = secure ? "https" : "http";
    uint16_t value = 0;
    // Port 0 is refused here even though the splitter accepts it.
    if (hrd_split_endpoint(item.c_str(), scheme, host, host_cap, &value) != HRD_OK || value == 0) {
        return HRD_ERR_INVALID_ARGUMENT;
    }
    *port = value;
    *tls = secure;
    return HRD_OK;
}

}  // namespace

extern "C" int32_t hrd_config_store_endpoint(const char* url, size_t index, char* host,
                                             size_t host_cap, uint16_t* port, bool* tls) {
    if (url == nullptr || host == nullptr || port == nullptr || tls == nullptr || url[0] == '\0') {
        return HRD_ERR_INVALID_ARGUMENT;
    }
    // The whole list is checked on every call, so that a bad item anywhere refuses the url.
    const std::string text(url);
    // Items other than the selected one are parsed into this buffer, which holds hosts of up to
    // 1023 characters.
    char scratch[1024];
    uint16_t scratch_port = 0;
    bool scratch_tls = false;
    size_t count = 0;
    size_t start = 0;
    int32_t found = HRD_ERR_NOT_FOUND;
    for (;;) {
        const size_t comma = text.find(',', start);
        // An empty item, as in "a:1,,b:2" or after a trailing comma, fails parsing and refuses the
        // url.
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                                 : comma - start);
        if (count == index) {
            if (SplitItem(item, host, host_cap, port, tls) != HRD_OK) return HRD_ERR_INVALID_ARGUMENT;
            found = HRD_OK;
        } else if (SplitItem(item, scratch, sizeof scratch, &scratch_port, &scratch_tls) != HRD_OK) {
            return HRD_ERR_INVALID_ARGUMENT;
        }
        ++count;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return found;
}
