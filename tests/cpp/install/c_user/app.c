/* A C user of the installed libraries, built with pkg-config: stores and reads back one value
 * through libtrove_kvc (which must find its engine beside itself) and uses the store library's C
 * records. Prints "ok" and exits 0 when everything worked. */
#include <stdio.h>
#include <string.h>

#include <hoard/hrd_records.h>
#include <trove_kvc.h>

int main(void) {
    static const char value[] = "installed value";
    char back[sizeof(value)] = {0};
    if (TroveKvCacheInit(-1) != 0) {
        fprintf(stderr, "TroveKvCacheInit failed\n");
        return 1;
    }
    int rc = TroveKvCachePut("install/key", value, sizeof(value), 0);
    if (rc == 0) rc = TroveKvCacheGet("install/key", back, sizeof(back), 0);
    TroveKvCacheExit();
    if (rc != 0 || memcmp(back, value, sizeof(value)) != 0) {
        fprintf(stderr, "put/get failed: %d\n", rc);
        return 1;
    }
    local_config config = create_default_local_config();
    char text[64];
    if (hrd_local_config_format(&config, text, sizeof(text)) == 0 ||
        strcmp(hrd_status_name(HRD_ERR_NOT_FOUND), "HRD_ERR_NOT_FOUND") != 0) {
        fprintf(stderr, "store records failed: %s\n", hrd_status_name(HRD_ERR_NOT_FOUND));
        return 1;
    }
    puts("ok");
    return 0;
}
