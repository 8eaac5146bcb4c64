#pragma once
// Progress reports of long operations.

#include <functional>
#include <string>

namespace drovik {

enum class ProgressKind { Finished = 0, Progress = 1, Error = 2, TimeLeft = 3 };

// Called with a text, a kind and a percentage; returns -1 to ask the operation to stop, else 1.
using ProgressSink = std::function<int(const std::string& text, ProgressKind kind, int percent)>;

// Reports through `sink` when one is given; returns 1 when there is none.
inline int report(const ProgressSink& sink, const std::string& text, ProgressKind kind,
                  int percent) {
    return sink ? sink(text, kind, percent) : 1;
}

}  // namespace drovik
