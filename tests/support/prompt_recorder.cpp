/*
 * Swaps the global prompt handlers for two lambdas that record every message box and question in
 * prompts_, answer questions from the answers_ queue, and put the previous handlers back when the
 * recorder is destroyed.
 */
#include "support/prompt_recorder.h"

namespace drovik::testing {

PromptRecorder::PromptRecorder() {
    previous_ = set_prompt_handlers(PromptHandlers{
        [this](const std::string& caption, const std::string& text, MessageIcon icon) {
            prompts_.push_back({false, caption, text, icon, {}});
            // Message boxes are not scripted: this lambda returns 1 on every call.
            return 1;
        },
        [this](const std::string& caption, const std::string& text, const std::string& detail) {
            prompts_.push_back({true, caption, text, MessageIcon::Warning, detail});
            // With the queue empty, the question is recorded and answered No.
            if (answers_.empty()) {
                return false;
            }
            bool yes = answers_.front();
            answers_.pop_front();
            return yes;
        }});
}

PromptRecorder::~PromptRecorder() {
    // Restoring previous_ keeps handler changes from reaching later tests.
    set_prompt_handlers(previous_);
}

std::vector<std::string> PromptRecorder::lines() const {
    std::vector<std::string> out;
    for (const auto& p : prompts_) {
        out.push_back("[" + p.caption + "] " + p.text);
    }
    return out;
}

}  // namespace drovik::testing
