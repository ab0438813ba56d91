#include <sys/reboot.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "boot/handoff.h"
#include "boot/recovery_hold.h"
#include "boot/quillmar.h"
#include "display/eink.h"
#include "display/screens.h"
#include "input/readkey.h"
#include "platform/boardid.h"
#include "storage/gadget.h"
#include "storage/mount.h"
#include "sys/console.h"
#include "sys/kernel.h"
#include "sys/time_limit.h"
#include "update/update.h"
#include "update/update_panel.h"

namespace qm {

namespace {

// With nobody at the keys, "Press R" after a failed update is pressed for
// them after this long: the next boot tries the update again.
constexpr int press_r_seconds = 600;

}  // namespace

int autopilot_update() {
    auto& k = sys::kernel();
    err("INFO:Checking for updates... (auto-pilot mode)\n");
    k.alarm(15);
    if (!mount_dosfs()) {
        err("ERROR:No userstore partition, cannot check for updates.\n");
        k.alarm(0);
        return 0;
    }
    k.alarm(0);

    int result = 0;
    const int installed = update_os(&result, is_orvik());
    if (result == update_held) hold_in_recovery(result);
    if (installed == 0) {
        const bool refused = result == update_too_many_bundles;
        if (refused || result == update_given_up || result == update_failed) {
            // Several bundles, an update that never finished, or one that
            // could not even begin: say so, then boot what is there.
            show_code(result);
            k.sleep(10);
        }
        k.alarm(15);
        (void)unmount_dosfs();
        if (!refused) err("INFO:no updates found.\n");
        k.alarm(0);
        return refused ? 0 : 1;
    }
    if (installed > 0) {
        (void)eink_screen(screen_update_done);
        (void)unmount_dosfs();
        reboot_or_boot_on(1);
        return 1;
    }

    err("ERROR:*** There was a problem in the updates!\n");
    show_code(result);
    (void)unmount_dosfs();
    err("INFO:Update failed *** Press R to continue...\n");
    const time_t start = k.time(nullptr);
    for (;;) {
        // The watchdog guards each pass of the wait.
        k.alarm(60);
        char key = 0;
        // A time-out leaves key at 0, which only asks again.
        (void)read_key(&key, 10, nullptr, 0, 0);
        if (key == 'r' || key == 'R') break;
        if (k.time(nullptr) - start >= press_r_seconds) {
            err("INFO:No R in %d minutes; going on as R does\n", press_r_seconds / 60);
            break;
        }
    }
    k.alarm(0);
    reboot_or_power_off(0);
}

}  // namespace qm
