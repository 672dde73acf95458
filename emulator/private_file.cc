/*
 * Creates the file with the exclusive flag and wraps its descriptor in a stdio stream, turning
 * either failure into an exception.
 */
#include "private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace emulator {

std::FILE* create_private_file(const std::string& path, const std::string& what) {
  // O_EXCL fails on any existing name, a link (even a dangling one) included.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved at once, since building the message may change errno.
    int error = errno;
    std::string reason = error == EEXIST
                             ? "it exists already (the emulator writes a new file of its own, "
                               "never an existing file or a link: remove it or name another)"
                             : std::strerror(error);
    throw std::runtime_error("cannot create " + what + " " + path + ": " + reason);
  }
  // The stream takes over the descriptor, so the caller's fclose closes both; only when fdopen
  // fails is it closed here.
  std::FILE* file = ::fdopen(fd, "w");
  if (!file) {
    int error = errno;
    ::close(fd);
    throw std::runtime_error("cannot create " + what + " " + path + ": " + std::strerror(error));
  }
  return file;
}

}  // namespace emulator
