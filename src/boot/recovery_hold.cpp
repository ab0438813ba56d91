#include "boot/recovery_hold.h"

#include <sys/reboot.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "boot/handoff.h"
#include "display/eink.h"
#include "display/screens.h"
#include "input/readkey.h"
#include "storage/gadget.h"
#include "storage/mount.h"
#include "sys/console.h"
#include "sys/kernel.h"
#include "sys/time_limit.h"
#include "update/update_panel.h"

namespace qm {

namespace {

// Once a host has the user store, this long for the copy of a new bundle.
constexpr int host_seconds = 3600;
constexpr const char* user_store = "/dev/mmcblk0p4";

// Shows the user store to a USB host (unmounted here first). A request that
// hangs ends the offer, not the hold. True when it is offered.
[[nodiscard]] bool offer_user_store() {
    auto& k = sys::kernel();
    k.alarm(15);
    (void)unmount_dosfs();  // a store that stays mounted is still offered: the host sees what is written
    k.alarm(0);
    const sys::TimeLimit limit(15);
    return storage_init() == 0 && storage_export(user_store) == 0 && !limit.expired();
}

}  // namespace

// Reboots; when the kernel refuses even the power-off, the boot goes on
// with the hand-off instead of ending the first process (which would
// panic the kernel).
void reboot_or_boot_on(int clean) {
    sys::kernel().alarm(20);
    quillmar_shutdown(clean);
    sys::kernel().alarm(0);
    err("EMERGENCY:Could not restart the device; booting on\n");
}

// After an update that may have left the system torn nothing may hand it
// over: a kernel that refuses the restart and the power-off is asked for
// the power-off again, as the boot failure does.
void power_off_for_good() {
    auto& k = sys::kernel();
    for (;;) {
        err("EMERGENCY:Powering off ...\n");
        k.sync();
        k.reboot(RB_POWER_OFF);
        report_errno("power-off", errno);
        k.sleep(30);
    }
}

void reboot_or_power_off(int clean) {
    sys::kernel().alarm(20);
    quillmar_shutdown(clean);
    sys::kernel().alarm(0);
    err("EMERGENCY:Could not restart the device after a failed update; it is not handed over\n");
    power_off_for_good();
}

// The update-failed screen with its code. The panel is started first if
// nothing has started it yet at this boot (a panel whose start hangs is
// left out, and the code is on the console either way).
void show_code(int code) {
    auto& k = sys::kernel();
    (void)update_panel_start();
    k.alarm(15);
    (void)eink_screen(screen_update_failed);
    (void)eink_display_error(code);
    k.alarm(0);
}

// The update began writing and cannot finish, and the system on the device
// is not whole: it is never handed over. The panel shows the code; a USB
// host may copy a good bundle onto the user store, after which the reader
// restarts to install it; R restarts it to try again; with nobody there
// it powers off. The next power-up tries again or takes the new bundle.
void hold_in_recovery(int code) {
    auto& k = sys::kernel();
    show_code(code);
    const bool offered = offer_user_store();
    err("INFO:The reader is held in recovery. %sR tries the update again; powering off in %d minutes.\n",
        offered ? "Connect a computer to copy a good update bundle onto it. " : "", hold_seconds / 60);
    time_t deadline = k.time(nullptr) + hold_seconds;
    int awaited = 1;  // first the host taking the store, then letting it go
    bool restart = false;
    while (!restart) {
        const time_t left = deadline - k.time(nullptr);
        if (left <= 0) break;
        const int seconds = static_cast<int>(std::min<time_t>(left, 30));
        k.alarm(static_cast<unsigned>(seconds) + 60);
        char key = 0;
        int state = 0;
        const int got = read_key(&key, seconds, offered ? &state : nullptr, awaited, 0);
        k.alarm(0);
        if (got && key == 0) {
            if (awaited == 1) {
                out("\nUSB CONNECTED!!\n");
                awaited = 0;
                deadline = k.time(nullptr) + host_seconds;
                continue;
            }
            out("\nUSB DISCONNECTED!!\n");
            restart = true;
        }
        if (got && (key == 'r' || key == 'R')) restart = true;
    }
    if (offered) {
        const sys::TimeLimit limit(15);
        (void)storage_export(nullptr);  // reports its own failure
    }
    if (restart) reboot_or_power_off(0);
    err("INFO:Nobody came in %d minutes; powering off\n", hold_seconds / 60);
    k.alarm(30);
    storage_shutdown();
    power_off_for_good();
}

}  // namespace qm
