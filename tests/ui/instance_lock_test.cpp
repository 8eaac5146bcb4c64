// The single-instance rule, in process and with the real program started twice.

#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace drovik {
namespace {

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

class ProgramInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert("QT_QPA_PLATFORM", "offscreen");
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

}  // namespace
}  // namespace drovik
