// Whether a kernel or boot-loader image would boot, proven on its bytes as
// they stream past: the check pass makes it of every kernel and boot-loader
// member before a byte of one is written, and mkbundle of every such file
// before it signs one. It is the check ckimage makes of an image where it
// lies (ckimage.h), taken in pieces: a kernel must be an intact uImage
// (header CRC, and the data CRC over the size its header gives), a boot
// loader must carry an intact descriptor (the CRC over the length it gives).
// Bytes behind what the header or descriptor covers are not looked at, as
// where the image lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "update/ckimage.h"

namespace qm {

struct boot_image_check {
    bool kernel;          // a uImage; else a boot loader
    uint8_t head[uimage_header_size];  // the first bytes, until the header or descriptor is read
    uint64_t seen;        // bytes fed so far
    uint64_t end;         // where the CRC stops (known once the head is read)
    uint32_t expected;    // the CRC the header or descriptor holds
    uint32_t reg;         // the running CRC register
    const char* refusal;  // why it would not boot; null while nothing says so
};

// Starts the check of a kernel (image_uimage) or a boot loader (image_uboot).
void boot_image_check_start(boot_image_check& check, int image_type);
void boot_image_check_feed(boot_image_check& check, std::span<const uint8_t> bytes);
// After the last byte: null when the image would boot, else why not.
[[nodiscard]] const char* boot_image_check_end(boot_image_check& check);

// Whether the check pass checks an image type this way.
[[nodiscard]] bool boot_image_type(int image_type);

}  // namespace qm
