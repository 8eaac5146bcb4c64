#pragma once
// The single-instance rule: one running program per user. The lock is an flock() on a lock file,
// so it vanishes with the process that held it; a file left behind by a crashed run blocks nobody.
//
// Where the lock lives:
// - root (effective user id 0), however it was started (sudo, pkexec, a root login): the fixed,
//   root-owned /run/drovik.lock, so that every root instance meets the same lock whatever
//   environment it inherited; /var/lock and then /tmp only when /run cannot be used;
// - any other user: $XDG_RUNTIME_DIR when it is that user's own folder, else /tmp;
// - $DROVIK_LOCK_DIR, when set to an absolute path, replaces the choice above (tests use it to keep
//   away from the lock of a real running program).
// In a world-writable folder the user id is added to the file name, and a lock file found there
// that does not belong to the current user is never used: the program then runs without the rule,
// because another user must not be able to stop it from starting.

#include <string>

namespace drovik {

// The environment variable that overrides the lock folder.
inline constexpr const char* kInstanceLockDirVariable = "DROVIK_LOCK_DIR";

class InstanceLock {
  public:
    InstanceLock() = default;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    ~InstanceLock();

    // True when another process holds the lock: this one must not run.
    bool taken_by_other() const { return taken_by_other_; }
    // True while this object holds the lock.
    bool held() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

  private:
    friend InstanceLock acquire_instance_lock(const std::string& name, const std::string& dir);
    int fd_ = -1;
    bool taken_by_other_ = false;
    std::string path_;
};

// The folder the lock file lives in, chosen as described at the top of this file.
std::string instance_lock_dir();

// Tries to take the lock "<name>.lock" in `dir` (in a world-writable folder the effective user id
// is added to the name, so that one user cannot block another). When `dir` is empty,
// instance_lock_dir() is used. When the lock file cannot be opened, or is not a plain file of the
// current user, the result is neither held nor taken by another: the program then runs without
// the rule rather than refusing to start.
InstanceLock acquire_instance_lock(const std::string& name, const std::string& dir = "");

}  // namespace drovik
