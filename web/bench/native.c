/* The native side of the page's benchmark: lists and expands (tests) every
 * member of an archive in memory through libquillex, and prints the best
 * of `runs` times in milliseconds as "list MS expand MS".
 *   native ARCHIVE RUNS */
#include <quillex.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  FILE *f = fopen(argv[1], "rb");
  if (!f) return 1;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char *bytes = malloc(size);
  if (!bytes || fread(bytes, 1, size, f) != (size_t)size) return 1;
  fclose(f);
  double best_list = 1e30, best_expand = 1e30;
  for (int run = 0; run < atoi(argv[2]); ++run) {
    double t0 = now_ms();
    qx_archive *a;
    size_t count = 0;
    if (qx_open_memory(bytes, size, NULL, &a) != QX_OK) return 1;
    qx_member_count(a, &count);
    qx_member *members = calloc(count ? count : 1, sizeof *members);
    for (size_t i = 0; i < count; ++i) {
      members[i].struct_size = sizeof members[i];
      qx_member_info(a, i, &members[i]);
    }
    double t1 = now_ms();
    for (size_t i = 0; i < count; ++i)
      if (!(members[i].flags & QX_MEMBER_DIRECTORY)) qx_extract_at(a, members[i].header_offset, NULL, NULL);
    double t2 = now_ms();
    free(members);
    qx_close(a);
    if (t1 - t0 < best_list) best_list = t1 - t0;
    if (t2 - t1 < best_expand) best_expand = t2 - t1;
  }
  printf("list %.3f expand %.3f\n", best_list, best_expand);
  return 0;
}
