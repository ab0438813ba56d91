#include "cancel.h"

#include <signal.h>

#include <initializer_list>

namespace mkbundle {

namespace {

sigset_t cancel_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

cancel_point::cancel_point() {
    const sigset_t set = cancel_signals();
    held_ = ::sigprocmask(SIG_BLOCK, &set, nullptr) == 0;
}

cancel_point::~cancel_point() {
    if (!held_) return;
    // A signal that came meanwhile is delivered here, with the default
    // action: the process ends as the signal asked, with nothing left.
    const sigset_t set = cancel_signals();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int cancel_requested() {
    sigset_t pending;
    if (::sigpending(&pending) != 0) return 0;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        if (sigismember(&pending, signal) == 1) return signal;
    return 0;
}

}  // namespace mkbundle
