// Shuts an ext4 file system down the way a power cut would: what its journal has not
// committed is lost, and every later access fails until it is mounted again.
// Usage: fs_shutdown MOUNT_POINT
#include <fcntl.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace {

// ext4's (and XFS's) "going down" request and its flag for not flushing the journal.
constexpr unsigned long kShutdown = _IOR('X', 125, __u32);
constexpr __u32 kNoLogFlush = 2;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MOUNT_POINT\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  __u32 flags = kNoLogFlush;
  if (ioctl(fd, kShutdown, &flags) != 0) {
    std::perror("EXT4_IOC_SHUTDOWN");
    return 1;
  }
  close(fd);
  return 0;
}
