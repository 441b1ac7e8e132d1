/* One archive through the C interface alone, for the three-surface
 * agreement test: a JSON line per member (its identity, safe path, time,
 * sizes, verdict and its words) and one for the archive. Text is given as
 * hex, so no escaping is needed here. Usage: c_listing ARCHIVE */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillex.h"

/* Writes one "key":"hex" pair without a comma, so the caller places the separators. The cast to
   unsigned char keeps a byte such as 0xE9 as "e9"; where char is signed it would otherwise widen
   to a negative int and print as "ffffffe9". A size of 0 gives an empty string. */
static void print_hex(const char *key, const char *bytes, size_t size) {
    size_t i;
    printf("\"%s\":\"", key);
    for (i = 0; i < size; i++) printf("%02x", (unsigned char)bytes[i]);
    printf("\"");
}

int main(int argc, char **argv) {
    qx_archive *a;
    qx_archive_info info;
    size_t count = 0, i;
    int status;
    /* Exit status 2 means wrong usage or an archive that did not open, 3 a member that could not
       be described. A bad verdict is part of the output and still ends in 0. */
    if (argc != 2) return 2;
    if (qx_open_file(argv[1], NULL, &a) != QX_OK) return 2;
    status = qx_member_count(a, &count);
    for (i = 0; i < count; i++) {
        qx_member m;
        qx_time t;
        qx_extract_info last;
        size_t length = 0;
        char *path;
        int path_status, verdict;
        m.struct_size = sizeof m;
        t.struct_size = sizeof t;
        last.struct_size = sizeof last;
        if (qx_member_info(a, i, &m) != QX_OK || qx_member_time(a, i, &t) != QX_OK) return 3;
        /* Asks for the length alone; the second call fills a buffer with one byte more for the
           terminator. */
        path_status = qx_member_path(a, i, NULL, 0, &length);
        path = malloc(length + 1);
        if (!path) return 3;
        path[0] = 0;
        if (path_status != QX_ERR_NAME) qx_member_path(a, i, path, length + 1, NULL);
        /* No callback is given, since only the verdict is wanted. The details must be fetched
           before the next member's extraction replaces them. */
        verdict = qx_extract_at(a, m.header_offset, NULL, NULL);
        if (qx_last_extract(a, &last) != QX_OK) return 3;
        printf("{\"index\":%zu,\"header_offset\":%llu,", i, (unsigned long long)m.header_offset);
        print_hex("path_hex", m.path, m.path_size);
        printf(",");
        /* With no usable name the size is forced to 0, whatever length holds. */
        print_hex("disk_path_hex", path, path_status == QX_ERR_NAME ? 0 : length);
        printf(",");
        print_hex("message_hex", last.message, strlen(last.message));
        printf(",\"disk_path_ok\":%s,\"directory\":%s,\"original_size\":%llu,\"compressed_size\":%llu,",
               path_status == QX_ERR_NAME ? "false" : "true", (m.flags & QX_MEMBER_DIRECTORY) ? "true" : "false",
               (unsigned long long)m.original_size, (unsigned long long)m.compressed_size);
        printf("\"time_source\":%d,\"seconds\":%lld,\"mtime\":%lld,\"civil\":[%d,%d,%d,%d,%d,%d],\"verdict\":%d}\n",
               t.source, (long long)t.seconds, (long long)m.mtime, t.year, t.month, t.day, t.hour, t.minute,
               t.second, verdict);
        free(path);
    }
    info.struct_size = sizeof info;
    /* A format error short-circuits the info call, and the count's status then fills both fields. */
    if (status == QX_ERR_FORMAT || qx_get_archive_info(a, &info) != QX_OK) {
        printf("{\"archive\":true,\"count_status\":%d,\"status\":%d}\n", status, status);
    } else {
        printf("{\"archive\":true,\"count_status\":%d,\"status\":%d,\"problem\":%d,\"problem_offset\":%llu}\n",
               status, info.status, info.problem, (unsigned long long)info.problem_offset);
    }
    qx_close(a);
    return 0;
}
