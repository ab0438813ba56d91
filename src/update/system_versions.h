// What the places an update writes hold, as its log tells it before and
// after: the name in the uImage header of the kernel's place, and the first
// line of the root file system's /etc/version. Read quietly and changing
// nothing: the root file system is mounted read-only with its journal left
// as it is, and only while the file is read.
#pragma once

#include <string>

#include "update/update.h"

namespace qm {

struct system_versions {
    bool read = false;
    std::string kernel;  // 'NAME', or why it cannot be told
    std::string rootfs;  // 'LINE', or why it cannot be told
};

// The versions on this reader; config tells where a NOR-boot reader keeps
// its kernel.
[[nodiscard]] system_versions read_system_versions(const update_config& config);

}  // namespace qm
