#include "update/boot_image_check.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "update/unbundle_common.h"

namespace qm {

namespace {

// Bytes that must be in before anything can be said.
[[nodiscard]] size_t head_size(const boot_image_check& check) {
    return check.kernel ? uimage_header_size : bootloader_magic_end;
}

// Runs the register over bytes [at, at + length) of the image, up to end.
// The CRC is the one crc32_calc computes where an image lies, but zlib's
// takes 5 instructions a byte on the reader's processor where the nibble
// table takes 12: 18 million instead of 41 million for a kernel of 3.3 MB
// (docs/benchmarks.md), which every update with a kernel pays.
void crc_over(boot_image_check& check, uint64_t at, const uint8_t* bytes, size_t length) {
    if (at >= check.end) return;
    const size_t covered = static_cast<size_t>(std::min<uint64_t>(length, check.end - at));
    check.reg = ~static_cast<uint32_t>(::crc32(~check.reg, bytes, static_cast<uInt>(covered)));
}

// The head is in: what it says decides where the CRC runs and what it must be.
void read_head(boot_image_check& check) {
    if (check.kernel) {
        uimage_header_fields fields{};
        switch (uimage_header_read(check.head, fields)) {
            case uimage_header_state::not_uimage: check.refusal = "it is not a uImage (no uImage magic)"; return;
            case uimage_header_state::bad_header_crc: check.refusal = "its uImage header CRC is wrong"; return;
            case uimage_header_state::sound: break;
        }
        check.end = uimage_header_size + uint64_t{fields.size};
        check.expected = fields.data_crc;
        check.reg = 0xFFFFFFFF;
        return;
    }
    const bootloader_descriptor_fields descriptor = bootloader_descriptor_read(
        std::span<const uint8_t, bootloader_magic_end - bootloader_descriptor_at>(check.head + bootloader_descriptor_at,
                                                                                   bootloader_magic_end -
                                                                                       bootloader_descriptor_at));
    if (!descriptor.magic) {
        check.refusal = "it has no boot-loader descriptor (no \"BMGK\" at byte 40)";
        return;
    }
    check.end = std::max<uint64_t>(descriptor.length, bootloader_crc_end);
    check.expected = descriptor.crc;
    // The CRC counts its own field as zeros.
    uint8_t head[bootloader_magic_end];
    std::memcpy(head, check.head, sizeof head);
    std::memset(head + bootloader_crc_at, 0, bootloader_crc_end - bootloader_crc_at);
    check.reg = 0xFFFFFFFF;
    crc_over(check, 0, head, sizeof head);
}

}  // namespace

bool boot_image_type(int image_type) { return image_type == image_uimage || image_type == image_uboot; }

void boot_image_check_start(boot_image_check& check, int image_type) {
    check = {};
    check.kernel = image_type == image_uimage;
}

void boot_image_check_feed(boot_image_check& check, std::span<const uint8_t> bytes) {
    const size_t need = head_size(check);
    if (check.seen < need) {
        const size_t taken = std::min(bytes.size(), need - static_cast<size_t>(check.seen));
        std::memcpy(check.head + check.seen, bytes.data(), taken);
        check.seen += taken;
        bytes = bytes.subspan(taken);
        if (check.seen < need) return;
        read_head(check);
    }
    if (check.refusal != nullptr || bytes.empty()) return;
    // A uImage's data begins behind its header; a boot loader's CRC took
    // its head in already.
    crc_over(check, check.seen, bytes.data(), bytes.size());
    check.seen += bytes.size();
}

const char* boot_image_check_end(boot_image_check& check) {
    if (check.refusal != nullptr) return check.refusal;
    if (check.seen < head_size(check))
        return check.kernel ? "it is shorter than a uImage header" : "it is shorter than a boot-loader descriptor";
    if (check.seen < check.end)
        return check.kernel ? "its data ends before the size its uImage header gives"
                            : "it ends before the length its boot-loader descriptor gives";
    if (~check.reg != check.expected)
        return check.kernel ? "its uImage data CRC is wrong" : "its boot-loader CRC is wrong";
    return nullptr;
}

}  // namespace qm
