// The image writer hands the card whole pages, keeps a bounded window of
// bytes that are not yet on the medium, and calls an image written only
// once all of it is, on the simulated MMC whose page cache loses what is
// not flushed.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "support/image_bytes.h"
#include "support/param_name.h"
#include "support/simkernel.h"
#include "update/image_writer.h"

namespace {

constexpr off_t partition_at = 2048 * 512;

class ImageWriterTest : public testing::Test {
protected:
    void SetUp() override {
        // One partition of 64 MiB at 1 MiB.
        std::string sector(512, '\0');
        sector[446 + 4] = 0x83;
        const uint32_t start = 2048, count = 131072;
        for (int i = 0; i < 4; ++i) {
            sector[446 + 8 + i] = static_cast<char>(start >> (8 * i));
            sector[446 + 12 + i] = static_cast<char>(count >> (8 * i));
        }
        sector.replace(510, 2, "\x55\xAA");
        ASSERT_TRUE(test::write_bytes(device.host("mmc0.img"), 0, sector));
    }

    sys::unique_fd open_at(const char* path, off_t at) {
        sys::unique_fd fd(device.kernel().open(path, O_WRONLY, 0));
        EXPECT_TRUE(fd.valid());
        EXPECT_EQ(device.kernel().lseek(fd.get(), at, SEEK_SET), at);
        return fd;
    }

    static std::string pattern(size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) % 251 + 1);
        return bytes;
    }

    // How many leading bytes of expected the image holds at offset.
    size_t on_image(off_t at, const std::string& expected) {
        const std::string bytes = test::read_bytes(device.host("mmc0.img"), at, expected.size());
        return static_cast<size_t>(std::mismatch(bytes.begin(), bytes.end(), expected.begin()).first - bytes.begin());
    }

    test::SimDevice device;
};

struct GatherCase {
    const char* name;
    const char* device;  // written from offset start
    off_t start;
    size_t size;
    size_t piece;       // bytes handed on at a time
    bool in_place;      // through space() and commit(), as inflate does
    size_t buffer;
};

class ImageWriterGather : public ImageWriterTest, public testing::WithParamInterface<GatherCase> {};

TEST_P(ImageWriterGather, WritesWholePagesAndEveryByteOnceFinished) {
    const GatherCase& c = GetParam();
    const std::string image = pattern(c.size);
    qm::image_writer out;
    ASSERT_TRUE(out.begin(open_at(c.device, c.start), static_cast<uint64_t>(c.start), c.buffer));
    for (size_t at = 0; at < image.size();) {
        const size_t n = std::min(c.piece, image.size() - at);
        if (c.in_place) {
            // Inflate fills what room there is and comes back for more.
            size_t given = 0;
            while (given < n) {
                const auto room = out.space();
                ASSERT_FALSE(room.empty());
                const size_t take = std::min(room.size(), n - given);
                std::memcpy(room.data(), image.data() + at + given, take);
                ASSERT_TRUE(out.commit(take));
                given += take;
            }
        } else {
            ASSERT_TRUE(out.write({reinterpret_cast<const uint8_t*>(image.data()) + at, n}));
        }
        at += n;
    }
    EXPECT_EQ(out.taken(), image.size());
    ASSERT_TRUE(out.finish());
    EXPECT_EQ(out.flushed(), image.size());
    EXPECT_FALSE(out.is_open());
    const off_t base = std::string(c.device) == "/dev/mmcblk0" ? 0 : partition_at;
    EXPECT_EQ(on_image(base + c.start, image), image.size());
    // Only a first or last page the image covers in part is read from the
    // card: every other write ended on a page boundary.
    const sim::PageCache* cache = device.kernel().storage().caches.find(c.device);
    ASSERT_NE(cache, nullptr);
    const unsigned long partial = (c.start % 4096 != 0) + ((c.start + c.size) % 4096 != 0);
    EXPECT_LE(cache->page_reads(), partial);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, ImageWriterGather,
    testing::Values(
        // The root file system: inflate's output, any length at a time.
        GatherCase{"inflated_output", "/dev/mmcblk0p1", 0, 9'000'001, 70001, true, 524288},
        GatherCase{"inflated_small_steps", "/dev/mmcblk0p1", 0, 1'000'000, 333, true, 524288},
        // A boot loader at an offset within a page of the card.
        GatherCase{"raw_at_odd_offset", "/dev/mmcblk0", 3072, 20000, 262144, false, 4096},
        GatherCase{"raw_whole_pages", "/dev/mmcblk0", 266240, 1'300'000, 262144, false, 4096},
        // The gate's pieces of a plain image.
        GatherCase{"pieces_of_any_size", "/dev/mmcblk0p1", 0, 5'000'000, 65537, false, 4096},
        GatherCase{"tiny_pieces", "/dev/mmcblk0p1", 512, 100'000, 7, false, 4096}),
    test::ParamName());

TEST_F(ImageWriterTest, NoMoreThanAWindowIsEverOffTheMedium) {
    const std::string image = pattern(24 << 20);
    qm::image_writer out;
    ASSERT_TRUE(out.begin(open_at("/dev/mmcblk0p1", 0), 0, 524288));
    const sim::PageCache* cache = device.kernel().storage().caches.find("/dev/mmcblk0p1");
    ASSERT_NE(cache, nullptr);
    const size_t most_dirty = (qm::image_writer::window_bytes + qm::image_writer::write_bytes) / 4096;
    for (size_t at = 0; at < image.size(); at += 100000) {
        const size_t n = std::min<size_t>(100000, image.size() - at);
        ASSERT_TRUE(out.write({reinterpret_cast<const uint8_t*>(image.data()) + at, n}));
        ASSERT_LE(cache->dirty_pages(), most_dirty) << "after " << at + n << " bytes";
        ASSERT_GE(out.flushed() + qm::image_writer::window_bytes + qm::image_writer::write_bytes, out.taken());
    }
    // What the writer calls flushed is on the medium, and the rest is not
    // (a power cut now loses it).
    const uint64_t flushed = out.flushed();
    EXPECT_GT(flushed, 0u);
    EXPECT_LT(flushed, image.size());
    EXPECT_EQ(on_image(partition_at, image), flushed);
    ASSERT_TRUE(out.finish());
    EXPECT_EQ(on_image(partition_at, image), image.size());
}

struct FlushFailure {
    const char* name;
    size_t size;           // written in one call
    int failing_request;   // the flush request that fails, counted from 1
    bool fails_in_write;   // a request of write(), not the last flush
};

class ImageWriterFlushFailure : public ImageWriterTest, public testing::WithParamInterface<FlushFailure> {};

TEST_P(ImageWriterFlushFailure, IsAFailedWriteAndNothingIsCalledWritten) {
    const FlushFailure& c = GetParam();
    std::string error;
    device.kernel().faults().add(
        *sim::parse_fault("eio-fsync:/dev/mmcblk0p1:" + std::to_string(c.failing_request), error));
    const std::string image = pattern(c.size);
    qm::image_writer out;
    ASSERT_TRUE(out.begin(open_at("/dev/mmcblk0p1", 0), 0, 524288));
    const bool written = out.write({reinterpret_cast<const uint8_t*>(image.data()), image.size()});
    EXPECT_EQ(written, !c.fails_in_write);
    EXPECT_FALSE(out.finish());
    EXPECT_EQ(out.error(), EIO);
    EXPECT_LT(on_image(partition_at, image), image.size());
}

INSTANTIATE_TEST_SUITE_P(Flushes, ImageWriterFlushFailure,
                         // Each write of 512 KiB starts its write-back (one
                         // request); from the ninth on the writer also
                         // waits for what is more than a window behind.
                         testing::Values(FlushFailure{"last_flush", 8192, 2, false},
                                         FlushFailure{"started_write_back", 12'000'000, 1, true},
                                         FlushFailure{"wait_for_the_window", 12'000'000, 10, true}),
                         test::ParamName());

// An attempt after a cut takes the bytes an earlier attempt flushed as
// every other byte, and writes only those after them.
TEST_F(ImageWriterTest, BytesAnEarlierAttemptFlushedAreNotWrittenAgain) {
    const std::string image = pattern(10 << 20);
    // What the earlier attempt left: its first 6 MiB and a bit, marked so
    // that a write over them would show.
    const std::string marked(6 << 20, '#');
    ASSERT_TRUE(test::write_bytes(device.host("mmc0.img"), partition_at, marked));
    std::vector<uint64_t> noted;
    qm::image_writer out;
    ASSERT_TRUE(out.begin(open_at("/dev/mmcblk0p1", 0), 0, 524288, (6 << 20) + 100));
    out.note_flushes([](void* context, uint64_t flushed) { static_cast<std::vector<uint64_t>*>(context)->push_back(flushed); },
                     &noted);
    EXPECT_EQ(out.flushed(), uint64_t{6} << 20) << "a page written in part is written again";
    for (size_t at = 0; at < image.size();) {
        const auto room = out.space();
        const size_t n = std::min({room.size(), size_t{300000}, image.size() - at});
        std::memcpy(room.data(), image.data() + at, n);
        ASSERT_TRUE(out.commit(n));
        at += n;
    }
    ASSERT_TRUE(out.finish());
    const std::string on_card = test::read_bytes(device.host("mmc0.img"), partition_at, image.size());
    EXPECT_EQ(on_card.substr(0, 6 << 20), marked);
    EXPECT_EQ(on_card.substr(6 << 20), image.substr(6 << 20));
    ASSERT_FALSE(noted.empty());
    EXPECT_TRUE(std::is_sorted(noted.begin(), noted.end()));
    EXPECT_GT(noted.front(), uint64_t{6} << 20);
    EXPECT_EQ(noted.back(), image.size());
}

}  // namespace
