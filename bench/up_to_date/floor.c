/* The floor of an up-to-date run: fetches the manifest with one plain HTTP/1.0 GET over a
   socket and stats every module that its "moduls=" line names in the folder; nothing else.
   Usage: floor http://HOST:PORT FOLDER; prints how many modules are there. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3 || strncmp(argv[1], "http://", 7) != 0) {
    fprintf(stderr, "usage: %s http://HOST:PORT FOLDER\n", argv[0]);
    return 2;
  }
  char host[64];
  const char* colon = strrchr(argv[1] + 7, ':');
  if (!colon || colon - (argv[1] + 7) >= (int)sizeof host) return 2;
  memcpy(host, argv[1] + 7, colon - (argv[1] + 7));
  host[colon - (argv[1] + 7)] = '\0';
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(atoi(colon + 1))};
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) return 2;

  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0 || connect(sock, (struct sockaddr*)&address, sizeof address) != 0) {
    perror("connect");
    return 1;
  }
  char request[256];
  int length =
      snprintf(request, sizeof request,
               "GET /download/linux/version_zmb.ini HTTP/1.0\r\nHost: %s\r\n\r\n", argv[1] + 7);
  if (write(sock, request, length) != length) return 1;
  size_t size = 0, capacity = 1 << 16;
  char* answer = malloc(capacity + 1);
  for (ssize_t got; (got = read(sock, answer + size, capacity - size)) > 0;) {
    size += got;
    if (size == capacity) answer = realloc(answer, (capacity *= 2) + 1);
  }
  close(sock);
  answer[size] = '\0';

  char* body = strstr(answer, "\r\n\r\n");
  char* list = body ? strstr(body, "\nmoduls=") : NULL;
  if (!list) {
    fprintf(stderr, "no manifest\n");
    return 1;
  }
  list += strlen("\nmoduls=");
  list[strcspn(list, "\r\n")] = '\0';
  if (chdir(argv[2]) != 0) return 1;
  int present = 0;
  for (char* name = strtok(list, ";"); name; name = strtok(NULL, ";")) {
    struct stat info;
    if (stat(name, &info) == 0) ++present;
  }
  printf("%d\n", present);
  return 0;
}
