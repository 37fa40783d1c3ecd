/* The smallest client of the daemon's socket, the yardstick of the start-up
 * harness: connect, write one framed request given in hex (a `status`), read
 * the answer's frame, exit 0. No libraries beyond libc. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* Decodes the hex argument into at most 4096 bytes and sends them in a single write over a Unix
   stream socket. It then reads a four-byte little-endian length and exactly that many body bytes,
   which it discards. Bad arguments exit 2 and socket or read failures exit 1; only lowercase hex
   is accepted. */
static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/* A zero read (the peer closed early) or an error returns -1, so a short answer fails the run. */
static int read_exact(int fd, unsigned char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, buf, n);
    if (got <= 0) return -1;
    buf += got;
    n -= (size_t)got;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SOCKET FRAME_HEX\n", argv[0]);
    return 2;
  }
  size_t hex_len = strlen(argv[2]);
  unsigned char frame[4096];
  if (hex_len % 2 != 0 || hex_len / 2 > sizeof frame) return 2;
  for (size_t i = 0; i < hex_len / 2; ++i) {
    int hi = hex_digit(argv[2][2 * i]), lo = hex_digit(argv[2][2 * i + 1]);
    if (hi < 0 || lo < 0) return 2;
    frame[i] = (unsigned char)(hi * 16 + lo);
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  /* The path needs room for its terminating NUL, which keeps strcpy inside sun_path. */
  if (strlen(argv[1]) >= sizeof addr.sun_path) return 2;
  strcpy(addr.sun_path, argv[1]);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  if (write(fd, frame, hex_len / 2) != (ssize_t)(hex_len / 2)) return 1;
  unsigned char prefix[4];
  if (read_exact(fd, prefix, 4) != 0) return 1;
  /* For example, the prefix bytes 10 00 00 00 give a 16-byte body. */
  uint32_t len = (uint32_t)prefix[0] | (uint32_t)prefix[1] << 8 | (uint32_t)prefix[2] << 16 | (uint32_t)prefix[3] << 24;
  /* Allocating one byte for an empty body keeps a null result meaning only that allocation failed. */
  unsigned char* body = malloc(len ? len : 1);
  if (!body || read_exact(fd, body, len) != 0) return 1;
  free(body);
  close(fd);
  return 0;
}
