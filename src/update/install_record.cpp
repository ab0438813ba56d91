#include "update/install_record.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/boardid.h"
#include "sys/console.h"
#include "sys/kernel.h"
#include "sys/read_full.h"
#include "sys/unique_fd.h"
#include "sys/watchdog.h"
#include "update/crc.h"
#include "update/install_journal.h"

namespace qm {

namespace {

constexpr const char* mmc = "/dev/mmcblk0";
constexpr unsigned char mark[8] = {'Q', 'M', 'R', 'E', 'C', 'O', 'R', 'D'};
constexpr uint32_t version = 1;
constexpr uint32_t reset_flag = 1;
constexpr uint32_t format_flag = 2;
// A read that fails is tried this many times, a second apart: a card that
// answers late must not be taken for one whose record says "torn".
constexpr int read_tries = 3;

void put32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

[[nodiscard]] uint32_t get32(const unsigned char* at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

// Mark, version, unfinished, flags, CRC-32 of the sixteen bytes before it.
constexpr size_t checked_bytes = 20;

[[nodiscard]] uint32_t crc_of(const unsigned char* bytes) { return ~crc32_calc(bytes, checked_bytes, 0xFFFFFFFF); }

}  // namespace

long long install_record_offset() { return std::max<long long>(g_offset_mmc, 1024) - 512; }

void install_record_encode(const install_record& record, unsigned char (&sector)[512]) {
    std::memset(sector, 0, sizeof sector);
    if (record.unfinished == 0 && !record.factory_reset && !record.store_format) return;
    std::memcpy(sector, mark, sizeof mark);
    put32(sector + 8, version);
    put32(sector + 12, record.unfinished);
    put32(sector + 16, (record.factory_reset ? reset_flag : 0) | (record.store_format ? format_flag : 0));
    put32(sector + checked_bytes, crc_of(sector));
}

int install_record_decode(const unsigned char (&sector)[512], install_record* record) {
    *record = {};
    // Anything without the mark is a sector no update of ours ever wrote.
    if (std::memcmp(sector, mark, sizeof mark) != 0) return 1;
    if (get32(sector + 8) != version || get32(sector + checked_bytes) != crc_of(sector)) {
        record->unfinished = journal_unknown_images;
        return -1;
    }
    record->unfinished = get32(sector + 12);
    record->factory_reset = (get32(sector + 16) & reset_flag) != 0;
    record->store_format = (get32(sector + 16) & format_flag) != 0;
    return 1;
}

int install_record_read(install_record* record) {
    auto& k = sys::kernel();
    unsigned char sector[512];
    int error = 0;
    for (int attempt = 1; attempt <= read_tries; ++attempt) {
        if (attempt > 1) (void)k.sleep(1);
        const sys::Watchdog guard(15);
        sys::unique_fd fd(k.open(mmc, O_RDONLY));
        if (!fd.valid() && (errno == ENOENT || errno == ENXIO || errno == ENODEV || errno == ENOMEDIUM)) {
            // No MMC at all: nothing of an update can be torn on it.
            *record = {};
            return 0;
        }
        if (fd.valid() && k.lseek(fd.get(), install_record_offset(), SEEK_SET) == install_record_offset() &&
            sys::read_full(fd.get(), sector, sizeof sector) == static_cast<ssize_t>(sizeof sector)) {
            if (install_record_decode(sector, record) < 0) {
                err("EMERGENCY:The install record of %s is damaged: every image may be torn\n", mmc);
                return -1;
            }
            return 1;
        }
        error = errno != 0 ? errno : EIO;
    }
    err("ERROR:Could not read the install record of %s:%s(%d)\n", mmc, std::strerror(error), error);
    *record = {};
    record->unfinished = journal_unknown_images;
    return install_record_unreadable;
}

int install_record_write(const install_record& record) {
    auto& k = sys::kernel();
    unsigned char sector[512];
    install_record_encode(record, sector);
    const sys::Watchdog guard(15);
    sys::unique_fd fd(k.open(mmc, O_RDWR));
    const bool written = fd.valid() && k.lseek(fd.get(), install_record_offset(), SEEK_SET) == install_record_offset() &&
                         k.write(fd.get(), sector, sizeof sector) == static_cast<ssize_t>(sizeof sector) &&
                         k.fsync(fd.get()) == 0;
    if (!written) {
        const int error = errno != 0 ? errno : EIO;
        err("ERROR:Could not write the install record of %s:%s(%d)\n", mmc, std::strerror(error), error);
        return 0;
    }
    return 1;
}

int install_record_note(uint32_t unfinished) {
    install_record record;
    // A damaged record is written whole again, its flags lost with it; one
    // that cannot be read gets what the caller knows, its flags kept off.
    const int read = install_record_read(&record);
    if (read > 0 && record.unfinished == unfinished) return 1;
    if (read < 0) record.factory_reset = record.store_format = false;
    record.unfinished = unfinished;
    return install_record_write(record);
}

int install_record_note_store_format(bool under_way) {
    install_record record;
    const int read = install_record_read(&record);
    if (read > 0 && record.store_format == under_way) return 1;
    // Nothing read is nothing to write back: what is unfinished would be a
    // guess. A damaged record keeps saying so, with the flag.
    if (read == install_record_unreadable) return 0;
    record.store_format = under_way;
    return install_record_write(record);
}

}  // namespace qm
