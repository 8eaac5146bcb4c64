// The single-instance rule, in process and with the real program started twice.

#include "platform/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "support/temp_dir.h"

namespace drovik {
namespace {

constexpr uid_t kNobody = 65534;

// Makes `folder` world-writable with the sticky bit, like /tmp.
void make_shared_folder(const std::string& folder) {
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
}

// The name the lock file of the current user gets in a world-writable folder.
std::string shared_lock_path(const std::string& folder) {
    return folder + "/drovik-" + std::to_string(::geteuid()) + ".lock";
}

// An open descriptor holding an flock, as another process would.
class HeldFlock {
  public:
    explicit HeldFlock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldFlock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    HeldFlock(const HeldFlock&) = delete;
    HeldFlock& operator=(const HeldFlock&) = delete;
    bool locked() const { return locked_; }

  private:
    int fd_;
    bool locked_ = false;
};

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(InstanceLock, OneHolderAtATimeAndFreedWithItsHolder) {
    drovik::testing::TempDir dir;
    const std::string folder = dir.path().string();
    {
        InstanceLock first = acquire_instance_lock("drovik", folder);
        ASSERT_TRUE(first.held());
        EXPECT_FALSE(first.taken_by_other());
        EXPECT_EQ(first.path(), folder + "/drovik.lock");

        InstanceLock second = acquire_instance_lock("drovik", folder);
        EXPECT_FALSE(second.held());
        EXPECT_TRUE(second.taken_by_other());

        // A moved lock stays held.
        InstanceLock moved = std::move(first);
        EXPECT_TRUE(moved.held());
        EXPECT_TRUE(acquire_instance_lock("drovik", folder).taken_by_other());
    }
    // The file is still there, but nobody holds it: the next start runs.
    EXPECT_TRUE(QFile::exists(QString::fromStdString(folder + "/drovik.lock")));
    InstanceLock again = acquire_instance_lock("drovik", folder);
    EXPECT_TRUE(again.held());
}

TEST(InstanceLock, AnUnusableFolderDoesNotBlockTheProgram) {
    InstanceLock lock = acquire_instance_lock("drovik", "/nonexistent/folder/for/the/lock");
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(lock.taken_by_other());
}

// Files someone else planted under our lock name in a shared folder, each held with an flock.
// None of them may keep the program from starting: the result is "cannot lock", not "taken".
TEST(InstanceLock, AFilePlantedInASharedFolderIsNotUsed) {
    struct Case {
        const char* what;
        bool needs_root;
        void (*plant)(const std::string& lock, const std::string& held);
    };
    const Case cases[] = {
        {"a file of another user", true,
         [](const std::string& lock, const std::string&) {
             std::ofstream(lock) << "planted\n";
             ASSERT_EQ(::chown(lock.c_str(), kNobody, kNobody), 0);
         }},
        {"a hard link to a file of ours", false,
         [](const std::string& lock, const std::string& held) {
             std::ofstream(held) << "ours\n";
             ASSERT_EQ(::link(held.c_str(), lock.c_str()), 0);
         }},
        {"a symbolic link to a file of ours", false,
         [](const std::string& lock, const std::string& held) {
             std::ofstream(held) << "ours\n";
             ASSERT_EQ(::symlink(held.c_str(), lock.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) {
            std::cout << "[  SKIPPED ] " << c.what << ": needs root to give a file to nobody\n";
            continue;
        }
        drovik::testing::TempDir dir;
        const std::string folder = dir.path().string();
        make_shared_folder(folder);
        const std::string lock_path = shared_lock_path(folder);
        const std::string held_path = c.needs_root ? lock_path : folder + "/elsewhere";
        c.plant(lock_path, held_path);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        HeldFlock other(held_path);
        ASSERT_TRUE(other.locked());

        InstanceLock lock = acquire_instance_lock("drovik", folder);
        EXPECT_EQ(lock.path(), lock_path);
        EXPECT_FALSE(lock.held());
        EXPECT_FALSE(lock.taken_by_other());
    }
}

// In a shared folder each user has a lock of their own, and our own file there works as usual.
TEST(InstanceLock, OwnLockInASharedFolderCarriesTheUserId) {
    drovik::testing::TempDir dir;
    const std::string folder = dir.path().string();
    make_shared_folder(folder);
    InstanceLock first = acquire_instance_lock("drovik", folder);
    ASSERT_TRUE(first.held());
    EXPECT_EQ(first.path(), shared_lock_path(folder));
    EXPECT_TRUE(acquire_instance_lock("drovik", folder).taken_by_other());
}

// Root never takes the lock folder from the environment it inherited: sudo may keep the
// calling user's XDG_RUNTIME_DIR, pkexec keeps none, and both must meet the same lock.
// Only reads the choice; the lock in /run is never touched.
TEST(InstanceLock, FolderChoice) {
    drovik::testing::TempDir dir;
    const std::string own = dir.path().string();
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", own.c_str());
        ScopedEnv chosen(kInstanceLockDirVariable, nullptr);
        if (::geteuid() == 0) {
            struct stat st {};
            ASSERT_EQ(::stat("/run", &st), 0);
            const bool run_usable = S_ISDIR(st.st_mode) && st.st_uid == 0 &&
                                    (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                                    ::access("/run", W_OK) == 0;
            if (run_usable) {
                EXPECT_EQ(instance_lock_dir(), "/run");
            } else {
                EXPECT_NE(instance_lock_dir(), own);
            }
        } else {
            EXPECT_EQ(instance_lock_dir(), own);
        }
    }
    {
        // A runtime folder others may write in without the sticky bit is not the user's own.
        ASSERT_EQ(::chmod(own.c_str(), 0777), 0);
        ScopedEnv runtime("XDG_RUNTIME_DIR", own.c_str());
        ScopedEnv chosen(kInstanceLockDirVariable, nullptr);
        EXPECT_NE(instance_lock_dir(), own);
        ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
    }
    {
        ScopedEnv chosen(kInstanceLockDirVariable, own.c_str());
        EXPECT_EQ(instance_lock_dir(), own);
    }
}

class ProgramInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert("QT_QPA_PLATFORM", "offscreen");
        // The override keeps a root run away from /run/drovik.lock of a real program.
        env_.insert(kInstanceLockDirVariable, QString::fromStdString(dir_.path().string()));
        env_.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir_.path().string()));
        lock_path_ = QString::fromStdString(dir_.path().string()) + "/drovik.lock";
    }

    void start(QProcess& p) {
        p.setProcessEnvironment(env_);
        p.setProgram(DROVIK_GUI_PATH);
        p.start();
        ASSERT_TRUE(p.waitForStarted(10000));
    }

    // Waits until some process holds an flock on the lock file. Looks at /proc/locks instead of
    // trying the lock, so that the test never holds it itself while the program starts.
    bool wait_for_holder(int ms) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            if (flock_held(lock_path_.toStdString())) {
                return true;
            }
            QThread::msleep(50);
        }
        return false;
    }

    static bool flock_held(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return false;
        }
        std::ifstream locks("/proc/locks");
        std::string line;
        const std::string inode = ":" + std::to_string(st.st_ino);
        while (std::getline(locks, line)) {
            // "1: FLOCK  ADVISORY  WRITE 1234 00:2a:5678 0 EOF": the sixth field ends in the inode.
            std::istringstream fields(line);
            std::string id, kind, mode, access, pid, where;
            fields >> id >> kind >> mode >> access >> pid >> where;
            if (kind == "FLOCK" && where.size() > inode.size() && where.ends_with(inode)) {
                return true;
            }
        }
        return false;
    }

    static void stop(QProcess& p) {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(10000);
        }
    }

    drovik::testing::TempDir dir_;
    QProcessEnvironment env_;
    QString lock_path_;
};

TEST_F(ProgramInstanceTest, SecondStartEndsAtOnceWithZeroWhileTheFirstRuns) {
    QProcess first;
    start(first);
    ASSERT_TRUE(wait_for_holder(15000)) << "the first instance never took the lock";

    QProcess second;
    QElapsedTimer clock;
    clock.start();
    start(second);
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_TRUE(second.readAllStandardOutput().isEmpty());

    EXPECT_EQ(first.state(), QProcess::Running);
    stop(first);
    EXPECT_FALSE(flock_held(lock_path_.toStdString()));
}

TEST_F(ProgramInstanceTest, ALockFileLeftByACrashedRunDoesNotBlock) {
    QFile stale(lock_path_);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("left behind\n");
    stale.close();

    QProcess program;
    start(program);
    EXPECT_TRUE(wait_for_holder(15000));
    EXPECT_FALSE(program.waitForFinished(1000));
    EXPECT_EQ(program.state(), QProcess::Running);
    stop(program);
}

// Another local user holds an flock on a file under root's lock name in a world-writable
// folder: the program must start all the same, not end silently.
TEST_F(ProgramInstanceTest, ALockFileOfAnotherUserDoesNotStopTheProgram) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the planted lock file to nobody";
    }
    const std::string folder = dir_.path().string();
    make_shared_folder(folder);
    const std::string planted = shared_lock_path(folder);
    std::ofstream(planted) << "planted\n";
    ASSERT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);
    HeldFlock other(planted);
    ASSERT_TRUE(other.locked());

    QProcess program;
    start(program);
    EXPECT_FALSE(program.waitForFinished(3000)) << "the program ended at start";
    EXPECT_EQ(program.state(), QProcess::Running);
    stop(program);

    struct stat st {};
    ASSERT_EQ(::stat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
}

}  // namespace
}  // namespace drovik
