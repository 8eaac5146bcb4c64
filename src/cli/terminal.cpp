/*
 * Ties the core's prompt and progress layers to the terminal: install_terminal_prompts gives the
 * prompt layer handlers that print on standard error and read answers from standard input, and
 * confirm asks through that layer. terminal_progress builds a sink whose one-line state is shared
 * by all its copies, and EstimatingProgress wraps such a sink to add a time-left estimate and to
 * note whether an error came.
 */
#include "cli/terminal.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "platform/clock.h"
#include "platform/drive_table.h"
#include "platform/prompt.h"

namespace drovik::cli {
namespace {

// End of input counts as No; only y, Y, yes, Yes and YES count as Yes, untrimmed, so "y " is No.
bool read_yes_from_terminal() {
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        return false;
    }
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

}  // namespace

void install_terminal_prompts(bool assume_yes) {
    PromptHandlers handlers;
    handlers.message = [](const std::string& caption, const std::string& text, MessageIcon) {
        std::cerr << '[' << caption << "] " << text << std::endl;
        return 1;
    };
    // --yes answers before any terminal check, so scripts proceed; without it, a standard input
    // that is not a terminal refuses rather than reading an answer from a pipe.
    handlers.yes_no = [assume_yes](const std::string& caption, const std::string& text,
                                   const std::string& detail) {
        std::cerr << '[' << caption << "] " << text;
        if (!detail.empty()) {
            std::cerr << '\n' << detail;
        }
        if (assume_yes) {
            std::cerr << "\nAnswered Yes (--yes)." << std::endl;
            return true;
        }
        if (::isatty(STDIN_FILENO) == 0) {
            std::cerr << "\ndrovik-cli: no terminal to answer on and no --yes given: "
                         "nothing was written."
                      << std::endl;
            return false;
        }
        std::cerr << " [y/N] " << std::flush;
        const bool yes = read_yes_from_terminal();
        if (!yes) {
            std::cerr << "Answered No: nothing was written." << std::endl;
        }
        return yes;
    };
    set_prompt_handlers(std::move(handlers));
}

bool confirm(const std::string& caption, const std::string& text, const std::string& drives_named) {
    return ask_yes_no(caption, text, drives_named);
}

// Clearing the slot keeps a second call on the same context from printing the same error again.
bool print_volume_error(VolumeContext& ctx) {
    if (ctx.error.empty()) {
        return false;
    }
    std::cerr << ctx.error.title << ": Error Number: " << ctx.error.number
              << ", Error Message: " << ctx.error.message << std::endl;
    ctx.error.clear();
    return true;
}

ProgressSink terminal_progress() {
    struct LineState {
        bool tty = ::isatty(STDERR_FILENO) != 0;
        bool line_open = false;
        std::string step;
        std::string time_left;
        int percent = 0;
    };
    // The state sits in a shared object so every copy of the returned sink updates the same line.
    auto state = std::make_shared<LineState>();
    return [state](const std::string& text, ProgressKind kind, int percent) {
        LineState& s = *state;
        auto end_line = [&s] {
            if (s.line_open) {
                std::cerr << '\n';
                s.line_open = false;
            }
        };
        // Error closes an open line before printing; TimeLeft only stores its text and ignores its
        // percent.
        switch (kind) {
            case ProgressKind::Error:
                end_line();
                std::cerr << text << std::endl;
                return 1;
            case ProgressKind::TimeLeft:
                s.time_left = text;
                break;
            case ProgressKind::Progress:
                s.step = text;
                s.percent = percent;
                break;
            case ProgressKind::Finished:
                s.step = text;
                s.percent = 100;
                s.time_left.clear();
                break;
        }
        // Without a terminal only errors print, since the rewrite below needs a carriage return
        // and an escape sequence.
        if (!s.tty) {
            return 1;
        }
        std::string line = std::to_string(s.percent) + "%  " + s.step;
        if (!s.time_left.empty()) {
            line += "  (time left " + s.time_left + ")";
        }
        // \r and clear-to-end rewrite the line in place.
        std::cerr << '\r' << line << "\x1b[K" << std::flush;
        s.line_open = true;
        // Finished closes the line it has just drawn, so later output starts on a fresh line.
        if (kind == ProgressKind::Finished) {
            end_line();
        }
        return 1;
    };
}

void print_error(const std::string& text) {
    std::cerr << "drovik-cli: " << text << std::endl;
}

EstimatingProgress::EstimatingProgress() : started_ms(tick_count_ms()) {}

// The sink captures this, so the EstimatingProgress must outlive every use of the sink it returns.
ProgressSink EstimatingProgress::sink() {
    return [this](const std::string& text, ProgressKind kind, int percent) {
        if (kind == ProgressKind::Error) {
            error_shown = true;
        }
        // 0 and 100 are skipped, and 0 would divide by zero. The rest is assumed to go as fast as
        // the part done: 60000 ms at 25% gives 60000 × 75 / 25 / 1000 = 180 s, printed "03:00".
        if (kind == ProgressKind::Progress && percent > 0 && percent < 100) {
            const std::uint64_t elapsed = tick_count_ms() - started_ms;
            const std::uint64_t left_s = elapsed * static_cast<std::uint64_t>(100 - percent) /
                                         static_cast<std::uint64_t>(percent) / 1000;
            char text_left[32];
            std::snprintf(text_left, sizeof text_left, "%02llu:%02llu",
                          static_cast<unsigned long long>(left_s / 60),
                          static_cast<unsigned long long>(left_s % 60));
            // Sent first, so the progress line drawn next already shows the new estimate.
            line(text_left, ProgressKind::TimeLeft, percent);
        }
        return line(text, kind, percent);
    };
}

}  // namespace drovik::cli
