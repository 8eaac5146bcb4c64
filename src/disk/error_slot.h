#pragma once
// The error slot of an opened volume: the failing operation's name, a number and a message.
// Warnings use the same slot and do not stop the operation.

#include <string>

namespace drovik {

struct ErrorSlot {
    std::string title;
    int number = 0;
    std::string message;

    void set(std::string error_title, int error_number, std::string error_message) {
        title = std::move(error_title);
        number = error_number;
        message = std::move(error_message);
    }
    void clear() {
        title.clear();
        number = 0;
        message.clear();
    }
    bool empty() const { return title.empty() && number == 0; }
};

}  // namespace drovik
