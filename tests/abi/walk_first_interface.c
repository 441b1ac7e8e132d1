/* A program of the first interface's layout (tests/abi/quillex-1.0.h):
 * walks an archive with qx_next and qx_extract and checks every member.
 * Exits 0 when every member expanded with a good CRC. */
#include <stdio.h>
#include <string.h>

#include "quillex-1.0.h"

static int count_bytes(void *user, const void *data, size_t size) {
    (void)data;
    *(size_t *)user += size;
    return 0;
}

int main(int argc, char **argv) {
    qx_archive *a;
    qx_entry e;
    int status, members = 0, failures = 0;
    if (argc < 2 || qx_open_file(argv[1], NULL, &a) != QX_OK) return 2;
    while ((status = qx_next(a, &e)) == QX_OK) {
        size_t got = 0;
        int done = qx_extract(a, count_bytes, &got);
        members++;
        if (done != QX_OK || got != e.original_size || strlen(e.name) == 0 || !e.method_name) failures++;
        printf("%-12s %-8s %8u %s\n", e.name, e.method_name, e.original_size, qx_strerror(done));
    }
    qx_close(a);
    printf("first interface (%s): %d members, %d failures\n", qx_version(), members, failures);
    return status == QX_END && members > 0 && failures == 0 ? 0 : 1;
}
