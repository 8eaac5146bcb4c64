#pragma once
// Records every message box and question of the core, and answers questions from a script.

#include <deque>
#include <string>
#include <vector>

#include "platform/prompt.h"

namespace drovik::testing {

struct RecordedPrompt {
    bool question = false;  // true for a Yes/No question
    std::string caption;
    std::string text;
    MessageIcon icon = MessageIcon::None;
    std::string detail;  // questions: the drives named under the question
};

// Installs itself as the prompt handler for its lifetime; restores the previous one after.
class PromptRecorder {
  public:
    PromptRecorder();
    ~PromptRecorder();
    PromptRecorder(const PromptRecorder&) = delete;
    PromptRecorder& operator=(const PromptRecorder&) = delete;

    // Answers for the next questions, in order; with none left, questions are answered No.
    void answer(std::initializer_list<bool> answers) { answers_.insert(answers_.end(), answers); }

    const std::vector<RecordedPrompt>& prompts() const { return prompts_; }
    // Texts of all prompts, in order, as "[caption] text".
    std::vector<std::string> lines() const;
    void clear() { prompts_.clear(); }

  private:
    std::vector<RecordedPrompt> prompts_;
    std::deque<bool> answers_;
    PromptHandlers previous_;
};

}  // namespace drovik::testing
