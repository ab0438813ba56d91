#include "update/system_versions.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/boardid.h"
#include "storage/mount.h"
#include "sys/kernel.h"
#include "sys/read_full.h"
#include "sys/unique_fd.h"
#include "update/ckimage.h"
#include "update/unbundle_selda.h"

namespace qm {

namespace {

constexpr const char* rootfs_version = "/mnt-rootfs/etc/version";
constexpr size_t most_shown = 80;

// An error as the log shows it: its text and its number.
[[nodiscard]] std::string error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (errno " + std::to_string(error_number) + ")";
}

// Text as a head line shows it: printable, on one line, not too long.
[[nodiscard]] std::string quoted(std::string_view text) {
    std::string shown;
    for (const char c : text) {
        if (c == '\0' || c == '\n' || c == '\r' || shown.size() == most_shown) break;
        const auto byte = static_cast<unsigned char>(c);
        shown += byte >= 0x20 && byte != 0x7f ? c : '?';
    }
    return "'" + shown + "'";
}

[[nodiscard]] std::string kernel_version(const update_config& config) {
    auto& k = sys::kernel();
    const bool nor = is_orvik_platform() != 0;
    const char* device = nor ? (config.kernel_dev != nullptr ? config.kernel_dev : "/dev/mtdblock/1") : "/dev/mmcblk0";
    const off_t at = nor ? 0 : selda::kernel_base;
    sys::unique_fd fd(k.open(device, O_RDONLY));
    uint8_t header[uimage_header_size] = {};
    if (!fd.valid() || k.lseek(fd.get(), at, SEEK_SET) != at) return "not readable: " + error_text(errno);
    const ssize_t got = sys::read_full(fd.get(), header, sizeof header);
    if (got < 0) return "not readable: " + error_text(errno);
    uimage_header_fields fields{};
    if (static_cast<size_t>(got) < sizeof header || uimage_header_read(header, fields) != uimage_header_state::sound)
        return "no intact uImage header";
    return quoted({reinterpret_cast<const char*>(header) + 32, 32});
}

[[nodiscard]] std::string rootfs_version_line() {
    auto& k = sys::kernel();
    if (const int error = mount_rootfs_to_read()) return "not readable: " + error_text(error);
    std::string line;
    {
        sys::unique_fd fd(k.open(rootfs_version, O_RDONLY));
        if (!fd.valid()) {
            line = errno == ENOENT ? "no /etc/version" : "not readable: " + error_text(errno);
        } else {
            char text[most_shown + 1] = {};
            const ssize_t got = sys::read_full(fd.get(), text, most_shown);
            line = got < 0 ? "not readable: " + error_text(errno) : quoted({text, static_cast<size_t>(got)});
        }
    }
    (void)unmount_rootfs();  // reported; it detaches lazily when it cannot unmount
    return line;
}

}  // namespace

system_versions read_system_versions(const update_config& config) {
    auto& k = sys::kernel();
    system_versions versions;
    k.alarm(15);
    versions.kernel = kernel_version(config);
    versions.rootfs = rootfs_version_line();
    k.alarm(0);
    versions.read = true;
    return versions;
}

}  // namespace qm
