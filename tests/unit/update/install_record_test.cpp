// The install record's sector: what it says for each state it can be found
// in, including the ones a power cut or a stranger leaves.
#include "update/install_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "update/install_journal.h"
#include "update/signing.h"

namespace {

using Sector = unsigned char[512];

TEST(InstallRecord, SaysWhatWasWrittenAndNothingForASectorItNeverWrote) {
    const struct {
        const char* name;
        qm::install_record record;
    } cases[] = {
        {"root file system and kernel", {(1u << qm::image_rootfs) | (1u << qm::image_uimage), false, false}},
        {"unknown images", {qm::journal_unknown_images, false, false}},
        {"factory reset only", {0, true, false}},
        {"format only", {0, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sector sector;
        qm::install_record_encode(c.record, sector);
        qm::install_record read {};
        ASSERT_EQ(qm::install_record_decode(sector, &read), 1);
        EXPECT_EQ(read.unfinished, c.record.unfinished);
        EXPECT_EQ(read.factory_reset, c.record.factory_reset);
        EXPECT_EQ(read.store_format, c.record.store_format);
    }
    // Nothing under way is a sector of zeros, as the reader came.
    Sector sector;
    qm::install_record_encode({}, sector);
    EXPECT_TRUE(std::all_of(sector, sector + 512, [](unsigned char b) { return b == 0; }));
    // Bytes of someone else's without the mark say nothing is unfinished.
    std::memset(sector, 0xA5, sizeof sector);
    qm::install_record read {};
    EXPECT_EQ(qm::install_record_decode(sector, &read), 1);
    EXPECT_EQ(read.unfinished, 0u);
}

TEST(InstallRecord, AWriteCutShortReadsAsImagesItCannotName) {
    Sector sector;
    qm::install_record_encode({1u << qm::image_rootfs, false, false}, sector);
    for (const size_t at : {8u, 12u, 16u, 20u}) {
        SCOPED_TRACE(at);
        Sector torn;
        std::memcpy(torn, sector, sizeof torn);
        torn[at] ^= 0x01;
        qm::install_record read {};
        EXPECT_EQ(qm::install_record_decode(torn, &read), -1);
        EXPECT_EQ(read.unfinished, qm::journal_unknown_images);
    }
}

}  // namespace
