// Kernel and boot-loader images that would boot, for fixtures: a uImage
// around data and a boot loader with its descriptor sealed. The CRCs come
// from zlib, not from the code under test.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace test {

inline uint32_t zlib_crc(const std::string& bytes) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

inline void put_be32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

inline void put_le32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A uImage (ARM Linux kernel, uncompressed) around data, named name.
inline std::string uimage(const std::string& data, const char* name = "Linux-test") {
    std::string h(64, '\0');
    put_be32(h, 0, 0x27051956);
    put_be32(h, 8, 1796083200);
    put_be32(h, 12, static_cast<uint32_t>(data.size()));
    put_be32(h, 16, 0x70008000);
    put_be32(h, 20, 0x70008000);
    put_be32(h, 24, zlib_crc(data));
    h[28] = 5;
    h[29] = 2;
    h[30] = 2;
    h[31] = 0;
    std::memcpy(&h[32], name, std::min<size_t>(std::strlen(name), 32));
    put_be32(h, 4, zlib_crc(h));
    return h + data;
}

// bytes (at least 92 of them) with a boot-loader descriptor over all of them.
inline std::string sealed_bootloader(std::string bytes, const char* name = "boot-test") {
    put_le32(bytes, 32, static_cast<uint32_t>(bytes.size()));
    put_le32(bytes, 36, 0);
    std::memcpy(&bytes[40], "BMGK", 4);
    std::memset(&bytes[44], 0, 48);
    std::memcpy(&bytes[44], name, std::min<size_t>(std::strlen(name), 48));
    put_le32(bytes, 36, zlib_crc(bytes));
    return bytes;
}

}  // namespace test
