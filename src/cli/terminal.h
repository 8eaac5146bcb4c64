#pragma once
// The terminal side of the command-line front end: message boxes and questions of the core
// printed on standard error, confirmations answered on the terminal or by --yes.

#include <cstdint>
#include <string>

#include "disk/discovery.h"
#include "mfs/volume_context.h"
#include "platform/progress.h"

namespace drovik::cli {

// Installs the prompt handlers: every message box prints as "[caption] text" on standard error;
// questions are answered Yes by `assume_yes`, else on the terminal (y/N), else refused.
void install_terminal_prompts(bool assume_yes);

// Asks one confirmation through the prompt layer, after naming the drives it concerns.
// True only for Yes.
bool confirm(const std::string& caption, const std::string& text, const std::string& drives_named);

// Prints a stored error or warning as "title: Error Number: n, Error Message: text" on standard
// error and clears the slot. True when there was one.
bool print_volume_error(VolumeContext& ctx);

// The progress sink of long operations. On a terminal (standard error) it rewrites one line:
// percent, the step text, and the time left once a time-left report has come. Without a terminal
// it prints only the error reports. Error reports always print on a line of their own. It never
// asks for a stop.
ProgressSink terminal_progress();

// The terminal progress line of operations that report no time left of their own (backup,
// restore): adds an estimate from the percent reached so far, and remembers whether an error was
// reported.
struct EstimatingProgress {
    ProgressSink line = terminal_progress();
    std::uint64_t started_ms = 0;
    bool error_shown = false;

    EstimatingProgress();
    ProgressSink sink();
};

// Prints "drovik-cli: text" on standard error.
void print_error(const std::string& text);

}  // namespace drovik::cli
