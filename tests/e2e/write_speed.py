#!/usr/bin/env python3
"""How long the install takes when the card writes slowly: the static device
program, as PID 1 of a real kernel on the emulated PC, installs a bundle
holding one root file-system image onto partition 1, which is a disk served
by the harness (slow_disk.py) that stays busy len/W for every write and
gives no credit for idle time. In one run:

  - the install with that disk unthrottled (what the processor alone takes),
  - the same install at W bytes a second,
  - a plain writer of as many bytes at W (busybox dd through the page cache,
    flushed at the end): what writing alone takes on that disk;

and prints `name: value` lines, among them

  reader_measured_ratio_to_floor_w16: T_throttled / max(T_unthrottled, bytes/W)

where T is the install phase: from "*** UPDATING" to the image's
"update successful" line, timed on the host as the console shows them.

    write_speed.py E2E_DIR WORK_DIR [--tools DIR] [--image-mib 64] [--rate-mib 16]

E2E_DIR holds what tests/e2e/prepare made; DIR (default bin/ beside E2E_DIR)
holds qm_bench_bundle, which makes the bundle ("rootfs" kind: 4 KiB blocks
shaped like a small root file system, signed with the development key).
Slow: four boots of the PC, about two minutes on an idle machine. Not part
of the test suite; scripts/bench --reader runs it.
"""
import argparse
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot  # noqa: E402
import powercut  # noqa: E402
from slow_disk import SlowDisk  # noqa: E402

MIB = 1 << 20
START = "*** UPDATING "
DONE = "rootfs.img.gz update successful"
FAILED = ("UPDATE FAILED", "Could not copy", "Kernel panic")
PLAIN_START, PLAIN_DONE = "E2E: plain writer starts", "E2E: plain writer done"
TIMEOUT = 600


def booted_card(args, work):
    """A card that went through its first boot: the one blank_card left, or
    one booted here."""
    card = os.path.join(work, "booted.img")
    saved = os.path.join(args.e2e, "booted", "sd.img")
    stamp = os.path.join(args.e2e, "booted", "done")
    if os.path.exists(stamp) and os.path.getmtime(stamp) > os.path.getmtime(os.path.join(args.e2e, "initrd.gz")):
        boot.run(["cp", "--sparse=always", saved, card])
        return card
    with open(card, "wb") as f:
        f.truncate(boot.CARD_SIZE)
    ns = argparse.Namespace(e2e=args.e2e, family="mmc", cache="writeback")
    result = powercut.power_up(powercut.MACHINES["x86"], ns, card, os.path.join(work, "flag.img"),
                               os.path.join(work, "first-boot.log"))
    if result.end != "kinit":
        boot.fail(f"the first boot of a blank card ended with {result.end}")
    return card


def run_machine(args, work, name, card, disk, rate, extra_append, marks):
    """Boots the PC with partition 1 on the slow disk until the last of
    marks shows; returns {mark: host seconds since power-on}."""
    socket_path = os.path.join(work, f"{name}.sock")
    server = SlowDisk(disk, socket_path, rate)
    server.start()
    flag = os.path.join(work, "flag.img")
    with open(flag, "wb") as f:
        f.write(b"1\n")
        f.truncate(4096)
    command = boot.qemu_x86(args.e2e, card, flag)
    at = command.index("-append") + 1
    command[at] += " e2e_rootfs=vdb" + extra_append
    command += ["-blockdev", f"driver=nbd,server.type=unix,server.path={socket_path},node-name=slow",
                "-device", "virtio-blk-pci,drive=slow,addr=0x1e"]  # probed last: vdb
    log_path = os.path.join(work, f"{name}.log")
    # A monitor to wake the emulated processor when it sleeps through an
    # interrupt (see KICK_SECONDS in powercut.py).
    monitor_dir = tempfile.TemporaryDirectory(prefix="qm-ws-")
    monitor = os.path.join(monitor_dir.name, "monitor")
    command += ["-monitor", f"unix:{monitor},server=on,wait=off"]
    seen = {}
    started = time.monotonic()
    pending = b""
    with open(log_path, "w", encoding="utf-8", errors="replace") as log:
        machine = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        try:
            while marks[-1] not in seen and time.monotonic() - started < TIMEOUT:
                ready, _, _ = select.select([machine.stdout], [], [], powercut.KICK_SECONDS)
                if not ready:
                    powercut.kick(monitor)
                    continue
                chunk = os.read(machine.stdout.fileno(), 65536)
                if not chunk:
                    break
                now = time.monotonic() - started
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for raw in lines:
                    line = raw.decode("utf-8", errors="replace")
                    log.write(f"{now:9.3f} {line}\n")
                    for mark in marks:
                        if mark in line and mark not in seen:
                            seen[mark] = now
                    if any(text in line for text in FAILED):
                        boot.fail(f"{name}: {line.strip()} (see {log_path})")
        finally:
            machine.kill()
            machine.wait()
            server.stop()
            monitor_dir.cleanup()
    missing = [mark for mark in marks if mark not in seen]
    if missing:
        boot.fail(f"{name}: the console never showed {missing[0]!r} (see {log_path})")
    return seen, server


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("e2e")
    parser.add_argument("work")
    parser.add_argument("--tools")
    parser.add_argument("--image-mib", type=int, default=64)
    parser.add_argument("--rate-mib", type=float, default=16)
    args = parser.parse_args()
    tools = args.tools or os.path.join(os.path.dirname(os.path.abspath(args.e2e)), "bin")
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    card = booted_card(args, work)
    bundle = os.path.join(work, "update.bin")
    boot.run([os.path.join(tools, "qm_bench_bundle"), bundle, str(args.image_mib), "rootfs"])
    boot.run(["mcopy", "-i", powercut.mtools_target(card), bundle, "::update.bin"])
    os.unlink(bundle)
    image_bytes = args.image_mib * MIB
    rate = args.rate_mib * MIB
    # Partition 1 in memory, as large as the card's (the install checks the
    # image fits it).
    _, _, p1_sectors = boot.mbr_entries(card)[0]
    disk_size = p1_sectors * boot.SECTOR
    tag = f"w{args.rate_mib:g}"

    results, disks = {}, {}
    for name, speed in (("unthrottled", None), (tag, rate)):
        this_card = os.path.join(work, f"{name}.img")
        boot.run(["cp", "--sparse=always", card, this_card])
        disk = f"/dev/shm/qm-write-speed-{os.getpid()}-{name}"
        with open(disk, "wb") as f:
            f.truncate(disk_size)
        try:
            seen, server = run_machine(args, work, name, this_card, disk, speed, "", [START, DONE])
            with open(disk, "rb") as f:
                disks[name] = f.read(image_bytes)
        finally:
            os.unlink(disk)
            os.unlink(this_card)
        results[name] = seen[DONE] - seen[START]
        print(f"reader_measured_install_seconds_{name}: {results[name]:.2f}  "
              f"({server.written / MIB:.1f} MiB written to partition 1)", flush=True)
    if disks["unthrottled"] != disks[tag] or disks[tag].count(0) == len(disks[tag]):
        boot.fail("the two installs did not write the same image")

    disk = f"/dev/shm/qm-write-speed-{os.getpid()}-plain"
    with open(disk, "wb") as f:
        f.truncate(disk_size)
    try:
        seen, _ = run_machine(args, work, "plain", card, disk, rate, f" e2e_plain_writer={args.image_mib}",
                              [PLAIN_START, PLAIN_DONE])
    finally:
        os.unlink(disk)
    plain = seen[PLAIN_DONE] - seen[PLAIN_START]
    floor = max(results["unthrottled"], image_bytes / rate)
    print(f"reader_measured_plain_writer_seconds_{tag}: {plain:.2f}")
    print(f"reader_measured_write_seconds_{tag}: {image_bytes / rate:.2f}")
    print(f"reader_measured_ratio_to_floor_{tag}: {results[tag] / floor:.3f}")
    print(f"reader_measured_ratio_to_plain_writer_{tag}: {results[tag] / max(results['unthrottled'], plain):.3f}")


if __name__ == "__main__":
    main()
