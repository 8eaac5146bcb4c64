/*
 * Routes message boxes and yes/no questions to the handlers a front end installs, and falls back
 * to standard error and a No answer when a handler is empty.
 */
#include "platform/prompt.h"

#include <iostream>
#include <utility>

namespace drovik {
namespace {

PromptHandlers& handlers() {
    // Created on first use and shared by every call in the process.
    static PromptHandlers current;
    return current;
}

}  // namespace

PromptHandlers set_prompt_handlers(PromptHandlers next) {
    // The caller can reinstall the returned pair later to restore the earlier handlers.
    return std::exchange(handlers(), std::move(next));
}

int show_message(const std::string& caption, const std::string& text, MessageIcon icon) {
    if (handlers().message) {
        return handlers().message(caption, text, icon);
    }
    std::cerr << '[' << caption << "] " << text << '\n';
    return 1;
}

bool ask_yes_no(const std::string& caption, const std::string& text, const std::string& detail) {
    if (handlers().yes_no) {
        return handlers().yes_no(caption, text, detail);
    }
    std::cerr << '[' << caption << "] " << text << (detail.empty() ? "" : "\n") << detail
              << " (no answer given: No)\n";
    return false;
}

}  // namespace drovik
