/* A program of the current interface (include/quillex.h): checks the
 * version, reads the catalogue and expands every member by its header
 * offset, last first. Exits 0 when every member expanded with a good CRC. */
#include <stdio.h>
#include <string.h>

#include "quillex.h"

static int count_bytes(void *user, const void *data, size_t size) {
    (void)data;
    *(size_t *)user += size;
    return 0;
}

int main(int argc, char **argv) {
    qx_archive *a;
    size_t count = 0, i;
    int failures = 0;
    if (!qx_version_compatible(QX_VERSION_NUMBER)) return 3;
    if (argc < 2 || qx_open_file(argv[1], NULL, &a) != QX_OK) return 2;
    if (qx_member_count(a, &count) != QX_OK || count == 0) return 1;
    for (i = count; i-- > 0;) {
        qx_member m;
        size_t got = 0;
        int done;
        m.struct_size = sizeof m;
        if (qx_member_info(a, i, &m) != QX_OK || m.struct_size != sizeof m) return 1;
        done = qx_extract_at(a, m.header_offset, count_bytes, &got);
        if (done != QX_OK || got != m.original_size || qx_stray_header(a) != -1) failures++;
        printf("%-12s %-8s %8llu at %llu %s\n", m.name, m.method_name, (unsigned long long)m.original_size,
               (unsigned long long)m.header_offset, qx_strerror(done));
    }
    qx_close(a);
    printf("current interface (%s): %zu members, %d failures\n", qx_version(), count, failures);
    return failures == 0 ? 0 : 1;
}
