#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace drovik {

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      taken_by_other_(other.taken_by_other_),
      path_(std::move(other.path_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        taken_by_other_ = other.taken_by_other_;
        path_ = std::move(other.path_);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    // Closing the descriptor drops the flock; the file itself stays (removing it would race with
    // a starting instance that has already opened it).
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string instance_lock_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        struct stat st {};
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && ::access(runtime, W_OK) == 0) {
            return runtime;
        }
    }
    return "/tmp";
}

InstanceLock acquire_instance_lock(const std::string& name, const std::string& dir) {
    InstanceLock lock;
    std::string folder = dir.empty() ? instance_lock_dir() : dir;
    std::string file = name;
    if (folder == "/tmp") {
        file += "-" + std::to_string(::getuid());
    }
    lock.path_ = folder + "/" + file + ".lock";
    // O_NOFOLLOW: a symlink planted in a shared folder must not redirect a root-owned create.
    // O_CLOEXEC: programs started from here (the help browser) must not inherit the lock.
    int fd = ::open(lock.path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return lock;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        lock.taken_by_other_ = (err == EWOULDBLOCK);
        return lock;
    }
    lock.fd_ = fd;
    return lock;
}

}  // namespace drovik
