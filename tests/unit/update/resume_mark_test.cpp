// When a record of an image's flushed bytes is made, and when a later
// attempt may use it.
#include <gtest/gtest.h>

#include <cstdint>

#include "update/resume_mark.h"

namespace {

constexpr uint64_t step = qm::resume_record_step;

TEST(ResumeRecord, IsDueEveryStepAndAtTheImagesEnd) {
    EXPECT_FALSE(qm::resume_record_due(0, step - 1, 10 * step));
    EXPECT_TRUE(qm::resume_record_due(0, step, 10 * step));
    EXPECT_FALSE(qm::resume_record_due(step, 2 * step - 4096, 10 * step));
    EXPECT_TRUE(qm::resume_record_due(step, step + 4096, step + 4096)) << "the whole image";
    EXPECT_FALSE(qm::resume_record_due(step, step, step)) << "nothing new";
}

TEST(ResumeRecord, CountsOnlyForTheImageItWasMadeFor) {
    uint8_t digest[32] = {1, 2, 3};
    uint8_t other[32] = {1, 2, 4};
    EXPECT_EQ(qm::resume_usable(5 * step, digest, digest, 10 * step), 5 * step);
    EXPECT_EQ(qm::resume_usable(5 * step, digest, other, 10 * step), 0u) << "another image";
    EXPECT_EQ(qm::resume_usable(12 * step, digest, digest, 10 * step), 10 * step) << "never beyond the image";
    EXPECT_EQ(qm::resume_usable(0, digest, digest, 10 * step), 0u);
}

}  // namespace
