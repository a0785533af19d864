/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Holds a write lock on a file the way apt and dpkg take theirs (fcntl
 * F_SETLK), so that a test can make the package manager look busy:
 *
 *   holdlock FILE SECONDS
 *
 * prints "locked" once the lock is held and keeps it for SECONDS, or until
 * it is killed: a test that dies cannot leave it held for long. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: holdlock FILE SECONDS\n");
    return 2;
  }
  int fd = open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  struct flock fl = {0};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) {
    perror(argv[1]);
    return 1;
  }
  puts("locked");
  fflush(stdout);
  struct timespec left = {.tv_sec = atoi(argv[2]), .tv_nsec = 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return 0;
}
