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

namespace {

// A folder fit to hold the lock: a directory owned by the current user that this process may
// write in and, when others may write in it too, with the sticky bit so that they can neither
// remove nor replace a file of ours.
bool own_usable_folder(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return false;
    }
    return ::access(path, W_OK) == 0;
}

bool world_writable(const std::string& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

}  // namespace

std::string instance_lock_dir() {
    const char* chosen = std::getenv(kInstanceLockDirVariable);
    if (chosen != nullptr && chosen[0] == '/') {
        return chosen;
    }
    if (::geteuid() == 0) {
        // Never taken from the environment: sudo may pass on the calling user's XDG_RUNTIME_DIR
        // and pkexec passes on none, and both must meet the same lock.
        for (const char* folder : {"/run", "/var/lock", "/tmp"}) {
            if (own_usable_folder(folder)) {
                return folder;
            }
        }
        return "/tmp";
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && own_usable_folder(runtime)) {
        return runtime;
    }
    return "/tmp";
}

InstanceLock acquire_instance_lock(const std::string& name, const std::string& dir) {
    InstanceLock lock;
    std::string folder = dir.empty() ? instance_lock_dir() : dir;
    std::string file = name;
    if (world_writable(folder)) {
        file += "-" + std::to_string(::geteuid());
    }
    lock.path_ = folder + "/" + file + ".lock";
    // O_NOFOLLOW: a symlink planted in a shared folder must not redirect a root-owned create.
    // O_CLOEXEC: programs started from here (the help browser) must not inherit the lock.
    // O_NONBLOCK: a planted FIFO must not hang the start.
    int fd = ::open(lock.path_.c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        return lock;
    }
    // Only a plain file of our own, with no second name, is a lock of ours. Anything else was
    // put there by someone else (another user's file in a world-writable folder, or a hard link
    // to a file that user can open and flock); honouring its flock would let that user keep this
    // program from starting, so the program runs without the rule instead.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1) {
        ::close(fd);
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
