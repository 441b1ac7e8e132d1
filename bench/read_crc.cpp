// The floor for a stored member: read a file in blocks the size of the
// program's input buffer and run the CRC-16 over every byte, nothing else.
//
//   quillex_read_crc FILE    prints the CRC in hex
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "archive/input.h"
#include "output/crc16.h"

using namespace quillex;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  static std::uint8_t buffer[INPUT_BLOCK_SIZE];
  std::uint16_t crc = 0;
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    crc = crc16_update(crc, {buffer, static_cast<std::size_t>(got)});
  }
  close(fd);
  std::printf("%04X\n", crc);
  return 0;
}
