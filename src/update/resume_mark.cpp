#include "update/resume_mark.h"

#include <algorithm>
#include <cstring>

namespace qm {

bool resume_record_due(uint64_t recorded, uint64_t flushed, uint64_t size) {
    return flushed > recorded && (flushed - recorded >= resume_record_step || flushed == size);
}

uint64_t resume_usable(uint64_t recorded, const uint8_t recorded_sha256[32], const uint8_t sha256[32],
                       uint64_t size) {
    if (recorded == 0 || std::memcmp(recorded_sha256, sha256, 32) != 0) return 0;
    return std::min(recorded, size);
}

}  // namespace qm
