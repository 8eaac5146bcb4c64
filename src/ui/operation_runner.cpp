#include "ui/operation_runner.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <exception>
#include <utility>

#include "platform/prompt.h"

namespace drovik::ui {
namespace {

std::atomic<bool> g_running{false};

std::function<void()>& report_hook() {
    static std::function<void()> hook;
    return hook;
}

bool on_interface_thread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

// Runs `call` on the interface thread and waits for it there.
template <typename Call>
void on_interface(Call&& call) {
    if (on_interface_thread()) {
        call();
        return;
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<Call>(call),
                              Qt::BlockingQueuedConnection);
}

// Prompt handlers for the time of a run: whatever thread asks, the handlers that were installed
// before the run (Qt boxes, the test recorder) answer on the interface thread.
PromptHandlers relay_to_interface(const PromptHandlers& inner) {
    return PromptHandlers{
        [inner](const std::string& caption, const std::string& text, MessageIcon icon) {
            int result = 1;
            on_interface([&] {
                if (inner.message) {
                    result = inner.message(caption, text, icon);
                }
            });
            return result;
        },
        [inner](const std::string& caption, const std::string& text, const std::string& detail) {
            bool yes = false;
            on_interface([&] {
                if (inner.yes_no) {
                    yes = inner.yes_no(caption, text, detail);
                }
            });
            return yes;
        }};
}

}  // namespace

bool operation_running() {
    return g_running.load();
}

void OperationRunner::set_report_hook(std::function<void()> hook) {
    report_hook() = std::move(hook);
}

OperationRunner::OperationRunner(QObject* parent) : QObject(parent) {}

OperationRunner::~OperationRunner() = default;

int OperationRunner::sink_report(const std::string& text, ProgressKind kind, int percent) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool post = queue_.empty();
        // Reports come faster than a person reads them: a progress report that has not been
        // shown yet gives way to the next one (keeping its step text when the next has none).
        // Errors, time left and the finish are never dropped.
        Report next{QString::fromStdString(text), static_cast<int>(kind), percent};
        if (kind == ProgressKind::Progress && !queue_.empty() &&
            queue_.back().kind == static_cast<int>(ProgressKind::Progress)) {
            if (next.text.isEmpty()) {
                next.text = queue_.back().text;
            }
            queue_.back() = next;
        } else {
            queue_.push_back(next);
        }
        if (post) {
            QMetaObject::invokeMethod(
                this, [this] { drain(); }, Qt::QueuedConnection);
        }
    }
    if (report_hook()) {
        report_hook()();
    }
    return stoppable_ && stop_.load() ? -1 : 1;
}

void OperationRunner::drain() {
    std::deque<Report> reports;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reports.swap(queue_);
    }
    for (const Report& r : reports) {
        emit progress(r.text, r.kind, r.percent);
    }
}

int OperationRunner::run(Work work) {
    bool expected = false;
    if (!g_running.compare_exchange_strong(expected, true)) {
        return -1;
    }
    running_ = true;
    threw_ = false;
    stop_.store(false);

    const PromptHandlers inner = set_prompt_handlers({});
    set_prompt_handlers(relay_to_interface(inner));

    int result = -1;
    bool threw = false;
    QEventLoop loop;
    const ProgressSink sink = [this](const std::string& text, ProgressKind kind, int percent) {
        return sink_report(text, kind, percent);
    };
    std::thread worker([&] {
        try {
            result = work(sink);
        } catch (const std::exception&) {
            threw = true;
            result = -1;
        } catch (...) {
            threw = true;
            result = -1;
        }
        // Queued after every report of the run, so the dialog has shown them all when the loop
        // ends.
        QMetaObject::invokeMethod(
            this, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    drain();

    set_prompt_handlers(inner);
    threw_ = threw;
    running_ = false;
    g_running.store(false);
    return result;
}

}  // namespace drovik::ui
