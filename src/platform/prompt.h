#pragma once
// Message boxes and confirmations. The core never draws: it calls these, and the front end
// installs the handlers (Qt message boxes, the terminal, or a recorder in tests).

#include <functional>
#include <string>

namespace drovik {

enum class MessageIcon { None, Information, Warning, Error };

// Shows a message box with an OK button; returns the front end's result (1 for OK).
using MessageHandler =
    std::function<int(const std::string& caption, const std::string& text, MessageIcon icon)>;
// Asks a Yes/No question (warning icon, No as the default); true for Yes. `detail` names the
// drives the answer concerns (shown under the question); it may be empty.
using YesNoHandler = std::function<bool(const std::string& caption, const std::string& text,
                                        const std::string& detail)>;

struct PromptHandlers {
    MessageHandler message;
    YesNoHandler yes_no;
};

// Installs new handlers and returns the previous ones. Empty members fall back to the default:
// messages printed as "[caption] text" on standard error, questions answered No.
PromptHandlers set_prompt_handlers(PromptHandlers handlers);

int show_message(const std::string& caption, const std::string& text,
                 MessageIcon icon = MessageIcon::None);
bool ask_yes_no(const std::string& caption, const std::string& text,
                const std::string& detail = {});

}  // namespace drovik
