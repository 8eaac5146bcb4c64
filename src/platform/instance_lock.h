#pragma once
// The single-instance rule: one running program per user. The lock is an flock() on a lock file,
// so it vanishes with the process that held it; a file left behind by a crashed run blocks nobody.

#include <string>

namespace drovik {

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

// The folder the lock file lives in: $XDG_RUNTIME_DIR when set and usable, else /tmp.
std::string instance_lock_dir();

// Tries to take the lock "<name>.lock" in `dir` (in /tmp the user id is added to the name, so
// that one user cannot block another). When `dir` is empty, instance_lock_dir() is used.
// When the lock file cannot be opened at all the result is neither held nor taken by another:
// the program then runs without the rule rather than refusing to start.
InstanceLock acquire_instance_lock(const std::string& name, const std::string& dir = "");

}  // namespace drovik
