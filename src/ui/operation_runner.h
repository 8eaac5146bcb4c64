#pragma once
// Runs one drive operation on a worker thread while the window stays alive.
//
// The core is thread-agnostic: an operation works on the context it is given, reports through a
// progress sink and asks through the prompt layer. Here the operation runs on its own thread;
// its progress reports reach the interface thread as queued calls, its message boxes and
// questions are shown by the interface thread while the worker waits for the answer, and a stop
// request is a flag that the sink hands back to the operation as -1.
//
// One operation runs at a time in the whole program; while it runs, the menu commands and the
// main window's close are held off (operation_running()).

#include <QObject>
#include <QString>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/progress.h"

namespace drovik::ui {

// True while any operation runs on a worker thread.
bool operation_running();

// The message shown when a command or the window's close is held off during a run.
inline constexpr const char* kBusyCaption = "Drovik";
inline constexpr const char* kBusyText =
    "An operation is running. Wait for it to finish, or stop it in its dialog, before doing "
    "anything else.";

class OperationRunner : public QObject {
    Q_OBJECT
  public:
    // The operation: gets the sink it must report through, returns its result.
    using Work = std::function<int(const ProgressSink& sink)>;

    explicit OperationRunner(QObject* parent = nullptr);
    ~OperationRunner() override;

    // Runs `work` on a worker thread and returns its result once it has ended. Meanwhile the
    // interface thread keeps handling events (repaints, timers, the stop button), progress()
    // is emitted for every report and prompts are shown. An exception that leaves `work` ends
    // the run with result -1 and sets threw(). Returns -1 at once when another run is going on.
    int run(Work work);

    // Asks the running operation to stop: its next progress report returns -1.
    void request_stop() { stop_.store(true); }
    bool stop_requested() const { return stop_.load(); }
    bool running() const { return running_; }
    // The last run ended by an exception.
    bool threw() const { return threw_; }

    // When set, the sink refuses stop requests (always returns 1).
    void set_stoppable(bool stoppable) { stoppable_ = stoppable; }

    // Tests: called on the worker thread at every progress report (to slow a run down on a small
    // image). Empty by default.
    static void set_report_hook(std::function<void()> hook);

  signals:
    // A progress report of the operation, on the interface thread, in the order made.
    void progress(const QString& text, int kind, int percent);

  private:
    struct Report {
        QString text;
        int kind;
        int percent;
    };
    int sink_report(const std::string& text, ProgressKind kind, int percent);
    void drain();

    std::atomic<bool> stop_{false};
    bool running_ = false;
    bool threw_ = false;
    bool stoppable_ = true;
    std::mutex mutex_;
    std::deque<Report> queue_;
};

}  // namespace drovik::ui
