// The device's watchdog over one stretch of work: a device that stops
// answering inside it restarts the reader instead of hanging the boot.
#pragma once

#include "sys/kernel.h"

namespace sys {

class Watchdog {
public:
    explicit Watchdog(unsigned seconds) { kernel().alarm(seconds); }
    ~Watchdog() { kernel().alarm(0); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
};

}  // namespace sys
