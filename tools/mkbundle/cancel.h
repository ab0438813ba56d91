// A clean cancel of `mkbundle create`. While a cancel_point lives, SIGINT,
// SIGTERM and SIGHUP are held back instead of ending the process at any
// instruction: the work asks cancel_requested() between steps (a piece of
// an image, a wait for the signing command), gives up through its usual
// failure paths, whose destructors remove the temporary bundle and end the
// signing command's process group, and when the cancel_point goes the
// signal is let through and ends the process as it would have. A signal
// the process ignores (nohup) stays ignored.
#pragma once

namespace mkbundle {

class cancel_point {
public:
    cancel_point();
    ~cancel_point();
    cancel_point(const cancel_point&) = delete;
    cancel_point& operator=(const cancel_point&) = delete;

private:
    bool held_ = false;
};

// The signal that asks to cancel, 0 when none is waiting. Reads only the
// process's pending signals: no state of its own.
[[nodiscard]] int cancel_requested();

}  // namespace mkbundle
