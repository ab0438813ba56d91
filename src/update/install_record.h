// The install record: one sector of the reader's own MMC, in the raw area
// in front of partition 1 that no partition, no owner and no update image
// reaches, which says which images an update may have left torn. It is
// written (and flushed) before the first byte of an image is written and
// cleared only once every image it names is on the medium, so whether the
// system on the device is whole can be read without the user store: the
// store is the owner's, and a host may edit, delete or reformat it, or a
// read of it may fail. The install journal on the store still counts the
// boots and holds the verified digests; this record is what decides
// whether the reader may be handed over. It also remembers a factory reset
// and a format of the user store that have begun and not finished.
#pragma once

#include <cstdint>

namespace qm {

struct install_record {
    // Bits (1 << image type), and journal_unknown_images when an image
    // whose type could not be told may be torn.
    uint32_t unfinished = 0;
    bool factory_reset = false;  // a confirmed factory reset has begun erasing
    // A format of the user store has begun and not finished: a FAT at the
    // store's inner place without its table is then half made, not the
    // owner's.
    bool store_format = false;
};

// Byte offset of the record on /dev/mmcblk0: the last sector in front of
// partition 1 of the reader's own map (the gap after the raw kernel region
// on the MMC-boot family, the sector after the MBR otherwise).
[[nodiscard]] long long install_record_offset();

// The record's 512 bytes; all zeros when nothing is unfinished, so that a
// reader that never began an update keeps that sector as it came.
void install_record_encode(const install_record& record, unsigned char (&sector)[512]);
// 1 a record (or a blank sector: nothing unfinished), -1 a sector that
// carries the record's mark but fails its check (a write cut short): images
// it cannot name may be torn.
[[nodiscard]] int install_record_decode(const unsigned char (&sector)[512], install_record* record);

// What install_record_read gives for a sector that stays unreadable after a
// few tries: nothing is known of it, and nothing guessed may be written
// back over it.
inline constexpr int install_record_unreadable = -2;
// Reads the record, trying again when a read fails. 1 read; 0 there is no
// MMC; -1 it is damaged (a write cut short: *record then says images it
// cannot name may be torn, journal_unknown_images); install_record_unreadable
// (reported; *record then says the same). Only a record read whole (1)
// says the system is whole.
[[nodiscard]] int install_record_read(install_record* record);
// Writes the record and flushes it; 1 when it is on the medium.
[[nodiscard]] int install_record_write(const install_record& record);

// Makes the record's unfinished images exactly `unfinished` (the flags
// stay), writing only when that changes something. 1 when the record says
// so on the medium.
[[nodiscard]] int install_record_note(uint32_t unfinished);
// Sets or clears the store_format flag (the rest stays); 1 when the record
// says so on the medium.
[[nodiscard]] int install_record_note_store_format(bool under_way);

}  // namespace qm
