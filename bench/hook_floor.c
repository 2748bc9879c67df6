/* The floor a hook command is measured against: read the payload from standard
 * input and post it once, as it is, to the daemon's hook endpoint over loopback
 * TCP; read the answer's status line and exit. No JSON, no process walk, no
 * configuration: only what any hook must do. Usage: hook_floor PORT < payload */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char body[1 << 20];
static char request[(1 << 20) + 512];

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: hook_floor PORT < payload\n");
    return 2;
  }
  size_t n = 0;
  ssize_t got;
  while (n < sizeof body && (got = read(0, body + n, sizeof body - n)) > 0) n += (size_t)got;
  int head = snprintf(request, 512,
                      "POST /v1/events HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nContent-Type: application/json\r\n"
                      "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                      argv[1], n);
  memcpy(request + head, body, n);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1]))};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  size_t total = (size_t)head + n, sent = 0;
  while (sent < total) {
    ssize_t w = write(fd, request + sent, total - sent);
    if (w <= 0) return 1;
    sent += (size_t)w;
  }
  char answer[512];
  got = read(fd, answer, sizeof answer);
  close(fd);
  return got > 12 && memcmp(answer + 9, "2", 1) == 0 ? 0 : 1;
}
