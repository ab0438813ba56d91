// The endings of a boot that must not hand the reader over: held in
// recovery with a code on the panel, restarted, or powered off.
#pragma once

namespace qm {

// The update-failed screen with its code, the panel started first if
// nothing has started it yet at this boot.
void show_code(int code);

// Reboots; when the kernel refuses even the power-off the boot goes on
// (the caller hands over through the gate, which holds a torn system).
void reboot_or_boot_on(int clean);

// Asks for the power-off until the kernel takes it.
[[noreturn]] void power_off_for_good();

// Reboots, or powers off when the kernel refuses the restart.
[[noreturn]] void reboot_or_power_off(int clean);

// The system on the device is not whole (or cannot be shown to be): it is
// never handed over. The panel shows the code; a USB host may copy a good
// bundle onto the user store, after which the reader restarts to install
// it; R restarts it to try again; with nobody there it powers off after
// hold_seconds.
[[noreturn]] void hold_in_recovery(int code);

inline constexpr int hold_seconds = 600;

}  // namespace qm
