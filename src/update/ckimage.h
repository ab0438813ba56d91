// Checks of stored kernel and boot-loader images: a kernel in the legacy
// uImage format (64-byte big-endian header with header and data CRCs), or a
// boot loader carrying our descriptor at byte 32 (length, CRC, "BMGK").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qm {

// Process-wide settings for all later checks. quiet silences every verdict,
// diagnostic and error line (except "short file") and forces verbose to 0;
// filename puts "<path>:" before each verdict and diagnostic line.
void ckimage_configure(int verbose, int filename, int quiet);
// Back to the settings at start-up: no extra output.
void ckimage_state_reset();

// Opens path read-only and checks it; 1 when it holds an intact uImage or
// boot-loader image, else 0. label names the object in the verdict line.
[[nodiscard]] int check_object(const char* path, const char* label);

// The check proper on an open descriptor positioned at the object's start;
// the descriptor stays open. path is used in error lines, label (may be null)
// in the verdict line. 1 intact, 0 not.
[[nodiscard]] int check_object_file(int fd, const char* path, const char* label);

// A verdict or diagnostic line on the standard error stream, with the path
// in front when the file-name setting is on; nothing when quiet.
void report_status(const char* path, const char* format, ...) __attribute__((format(printf, 2, 3)));

// uImage header layout: 64 bytes, big-endian, the data right behind them.
inline constexpr size_t uimage_header_size = 64;

// What a uImage header says, when it is one: its magic and header CRC hold.
enum class uimage_header_state { not_uimage, bad_header_crc, sound };
struct uimage_header_fields {
    uint32_t size;      // data bytes behind the header
    uint32_t data_crc;  // CRC-32 of those bytes
};
[[nodiscard]] uimage_header_state uimage_header_read(std::span<const uint8_t, uimage_header_size> header,
                                                     uimage_header_fields& fields);

// Boot-loader descriptor layout, counted from the start of the image.
inline constexpr size_t bootloader_descriptor_at = 32;
inline constexpr size_t bootloader_name_size = 48;
inline constexpr size_t bootloader_descriptor_end = 92;
// The descriptor's CRC field, counted as zeros by the CRC it holds, and
// the end of its magic: the fewest bytes a boot loader can have.
inline constexpr size_t bootloader_crc_at = 36;
inline constexpr size_t bootloader_crc_end = 40;
inline constexpr size_t bootloader_magic_end = 44;

// The descriptor's fields, from the image's bytes bootloader_descriptor_at
// to bootloader_magic_end.
struct bootloader_descriptor_fields {
    bool magic;       // "BMGK" is there
    uint32_t length;  // bytes of the image the CRC covers (at least the first 40)
    uint32_t crc;
};
[[nodiscard]] bootloader_descriptor_fields bootloader_descriptor_read(
    std::span<const uint8_t, bootloader_magic_end - bootloader_descriptor_at> descriptor);

// Writes a valid descriptor into a whole boot-loader image held in memory:
// length = image size, magic "BMGK", the name when one is given (else the
// name bytes stay as they are) and the CRC. 0 without a change when the
// image is shorter than the descriptor's end or longer than 4 GiB - 1, or
// the name is longer than 48 characters; else 1.
[[nodiscard]] int ckimage_seal_bootloader(std::span<uint8_t> image, const char* name);

}  // namespace qm
