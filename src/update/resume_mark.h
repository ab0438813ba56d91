// Resuming an image where an earlier attempt stopped: the bytes of an image
// that an attempt knows to be on the medium (the image writer's flushed()),
// recorded as they grow, so that an attempt after a power cut or a dying
// battery does not write them again. The attempt still inflates and proves
// the image from its first byte: only the writes are left out, so nothing
// unverified is written and what is left as it is was written from the same
// verified bytes.
//
// The record belongs to the install journal (one number per image type,
// beside the verified digest it was made for); these are the rules for
// making and using it.
#pragma once

#include <cstdint>

#include "update/unbundle_common.h"

namespace qm {

// Flushed bytes between two records: each record costs the user store a
// journal write (a few writes and flushes), and a cut loses at most this
// much progress besides the writer's window.
inline constexpr uint64_t resume_record_step = uint64_t{16} << 20;

// Whether flushed bytes of an image of size bytes are worth recording when
// recorded bytes were recorded last: every step, and the whole image (which
// the journal's "installed" record makes moot, but a record of it costs
// nothing that a later step would not).
[[nodiscard]] bool resume_record_due(uint64_t recorded, uint64_t flushed, uint64_t size);

// What a new attempt may leave as it is: the recorded bytes when the record
// was made for the very image this attempt installs (the same verified
// SHA-256), and never more than the image; 0 otherwise.
[[nodiscard]] uint64_t resume_usable(uint64_t recorded, const uint8_t recorded_sha256[32],
                                     const uint8_t sha256[32], uint64_t size);

// What the install pass is told of earlier attempts, and tells of this one
// (update_config::resume; null: every image written whole). Only the root
// file system uses it: the raw images are left alone when their region
// already holds them, and the diagnostics image waits in memory, which a
// power cut empties.
struct resume_hooks {
    // resume_usable's bytes for each image type.
    uint64_t on_medium[image_type_count];
    // Told, for an image type, each time more of it is on the medium. May
    // be null.
    void (*flushed)(void* context, int type, uint64_t bytes);
    void* context;
};

}  // namespace qm
