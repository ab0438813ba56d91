// Attacks on the install record and the hand-over gate, as the field and
// an owner would make them: a read or write of the record's sector that
// fails once, a power cut between the journal and the record, the MMC
// going away after the prompt, an owner's store that a host laid out its
// own way, a format of the store that a cut stopped. Judged on the bytes
// of each place.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/image_bytes.h"
#include "support/install_fixture.h"
#include "support/param_name.h"
#include "support/testdir.h"
#include "update/install_record.h"

namespace {

namespace fs = std::filesystem;

enum class Family { mmc, nor };

const std::string handed_over = "SIM: exec /bin/kinit";
const std::string press_r = "60 console R\n";
const std::string factory_reset_typed = "0.2 console /\n4 console r\n5 console e\n6 key S\n7 console E\n8 key T\n";

struct Place {
    std::string file;
    uint64_t offset;
    std::string old_bytes, new_bytes;
};

// A laid-out reader of one family with an old system, and a bundle of a
// new one as an owner gets it: kernel, boot loader, root file system (no
// diagnostics image).
class Reader {
public:
    explicit Reader(Family family) : family_(family) {
        std::vector<std::string> init;
        if (family == Family::nor) init.insert(init.end(), {"--family", "nor"});
        device_ = std::make_unique<test::UpdateDevice>(init);
        test::UpdateDevice& d = *device_;
        test::write_file(d.path("device.conf"), test::read_file(d.path("device.conf")) + "screens=none\n");
        std::string old_rootfs, new_rootfs;
        d.rootfs_image("old-rootfs.img", &old_rootfs);
        const std::string rootfs_gz = d.rootfs_image("rootfs.img", &new_rootfs);
        const std::string kernel = d.kernel_image("uImage", 300000, 2);
        const std::string uboot = d.bootloader_image("u-boot.bin", 20000, 1);
        const std::string old_kernel = test::read_file(d.kernel_image("old-uImage", 280000, 12));
        const std::string old_uboot = test::read_file(d.bootloader_image("old-u-boot.bin", 19000, 11));
        if (family == Family::mmc) {
            places_ = {{"mmc0.img", 266240, old_kernel, test::read_file(kernel)},
                       {"mmc0.img", 3072, old_uboot, test::read_file(uboot)},
                       {"mmc0.img", 7688ULL * 512, test::read_file(old_rootfs), test::read_file(new_rootfs)}};
            bundle_ = d.bundle("update.bin", {{"imx35_selda/u-boot.bin", uboot},
                                              {"imx35_selda/uImage", kernel},
                                              {"rootfs.img.gz", rootfs_gz}});
        } else {
            places_ = {{"mtd1.img", 0, old_kernel, test::read_file(kernel)},
                       {"mtd0.img", 0, old_uboot, test::read_file(uboot)},
                       {"mmc0.img", 2ULL * 512, test::read_file(old_rootfs), test::read_file(new_rootfs)}};
            bundle_ = d.bundle("update.bin", {{"uImage", kernel}, {"u-boot.bin", uboot}, {"rootfs.img.gz", rootfs_gz}},
                               {"--family", "orvik"});
            put("mtd4.img", 0, old_kernel);
            put("mtd3.img", 0, old_uboot);
        }
        for (const Place& place : places_) put(place.file, place.offset, place.old_bytes);
    }

    // A copy of the reader, its store holding the bundle when asked.
    std::string copy(const test::TempDir& dir, bool with_bundle) const {
        const std::string dev = dir / "dev";
        EXPECT_EQ(std::system(("cp -a --sparse=always " + device_->path("") + " " + dev).c_str()), 0);
        if (with_bundle) drop_bundle(dev);
        return dev;
    }

    void drop_bundle(const std::string& dev) const { fs::copy_file(bundle_, dev + "/userstore/update.bin"); }

    // Every place holds the new image.
    bool is_new(const std::string& dev) const { return every(dev, &Place::new_bytes); }
    bool is_old(const std::string& dev) const { return every(dev, &Place::old_bytes); }

    long long record_at() const { return family_ == Family::mmc ? 3935744 : 512; }

    qm::install_record record(const std::string& dev) const {
        const std::string bytes = test::read_bytes(dev + "/mmc0.img", record_at(), 512);
        unsigned char sector[512] = {};
        std::copy(bytes.begin(), bytes.end(), sector);
        qm::install_record record;
        (void)qm::install_record_decode(sector, &record);
        return record;
    }

private:
    void put(const std::string& file, uint64_t offset, const std::string& bytes) {
        ASSERT_TRUE(test::write_bytes(device_->path(file), static_cast<off_t>(offset), bytes));
    }

    bool every(const std::string& dev, std::string Place::*which) const {
        for (const Place& place : places_) {
            const std::string& want = place.*which;
            if (test::read_bytes(dev + "/" + place.file, static_cast<off_t>(place.offset), want.size()) != want)
                return false;
        }
        return true;
    }

    Family family_;
    std::unique_ptr<test::UpdateDevice> device_;
    std::vector<Place> places_;
    std::string bundle_;
};

Reader& reader(Family family) {
    static std::map<Family, std::unique_ptr<Reader>> readers;
    auto& slot = readers[family];
    if (!slot) slot = std::make_unique<Reader>(family);
    return *slot;
}

test::SimResult boot(const std::string& dev, const std::string& script, const std::vector<std::string>& faults = {}) {
    const std::string script_path = dev + "/../script";
    test::write_file(script_path, script);
    std::vector<std::string> args = {"boot", dev, "--script", script_path};
    for (const auto& fault : faults) args.insert(args.end(), {"--fault", fault});
    auto run = test::run_sim(args);
    fs::remove(dev + "/diagsfs.img");  // the initial RAM file system does not survive a restart
    return run;
}

// Boots with R pressed a minute in, as an owner would, until the reader is
// handed over (at most `most` boots); the last run.
test::SimResult boot_until_handed_over(const std::string& dev, int most = 3) {
    test::SimResult run;
    for (int n = 0; n < most; ++n) {
        run = boot(dev, press_r);
        if (run.last_line() == handed_over) break;
    }
    return run;
}

std::string tail(const std::string& text) { return text.substr(text.size() > 3000 ? text.size() - 3000 : 0); }

// Every point by default; the sanitizer and ARM runs take every Nth
// (QM_SWEEP_STRIDE, set by their test presets: 3, so that runs of three
// failing reads still cover every read).
int stride() {
    const char* text = std::getenv("QM_SWEEP_STRIDE");
    const int n = text != nullptr ? std::atoi(text) : 1;
    return n > 0 ? n : 1;
}

// ---------------------------------------------------------------------------
// A read of the record's sector that fails three times in a row at one boot
// of a whole reader (a card that answers late) must not leave the reader
// held for good: nothing guessed from the failed read (such as "every image
// unfinished", the diagnostics image included, which no bundle an owner
// gets could clear) is written into the record, and a full bundle then
// installs and the reader is handed over.

struct ReadErrorCase {
    std::string name;
    Family family;
    std::string script;  // what the faulty boot is asked to do
};

void PrintTo(const ReadErrorCase& c, std::ostream* os) { *os << c.name; }

class RecordReadErrors : public testing::TestWithParam<ReadErrorCase> {};

TEST_P(RecordReadErrors, NeverHoldAWholeReaderThatAFullBundleCannotRelease) {
    const ReadErrorCase& c = GetParam();
    const Reader& r = reader(c.family);
    int unread = 0;
    for (int k = 1; k <= 20; k += stride()) {
        test::TempDir dir;
        const std::string dev = r.copy(dir, false);
        const auto faulty =
            boot(dev, c.script, {"eio-read:/dev/mmcblk0:" + std::to_string(k) + "-" + std::to_string(k + 2)});
        if (faulty.contains("Could not read the install record")) ++unread;
        // Nothing guessed from a failed read is written into the record.
        EXPECT_EQ(r.record(dev).unfinished, 0u) << "read errors from read " << k << "\n" << tail(faulty.output);
        r.drop_bundle(dev);
        const auto run = boot_until_handed_over(dev);
        EXPECT_EQ(run.last_line(), handed_over) << "read errors from read " << k << "\n" << tail(run.output);
        EXPECT_TRUE(r.is_new(dev)) << "read errors from read " << k;
    }
    EXPECT_GT(unread, 0) << "no read error struck the install record";
}

INSTANTIATE_TEST_SUITE_P(Attack, RecordReadErrors,
                         testing::Values(ReadErrorCase{"MmcPowerUp", Family::mmc, ""},
                                         ReadErrorCase{"NorPowerUp", Family::nor, ""},
                                         ReadErrorCase{"MmcFactoryReset", Family::mmc, factory_reset_typed},
                                         ReadErrorCase{"NorFactoryReset", Family::nor, factory_reset_typed}),
                         test::ParamName());

// ---------------------------------------------------------------------------
// The record loses its images after the journal says "installed": when
// that clear does not reach the medium (one write error, or a power cut
// after the journal's rename and before the record's write), the system on
// the device is whole and new. The bundle must not go before the record
// says so (it is the only bundle that could end the hold), and a journal
// that says "installed" clears the record at the next boot.

struct ClearCase {
    std::string name;
    Family family;
    bool cut;  // a power cut between the journal's rename and the record; else write errors on the MMC
};

void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }

class RecordClearLost : public testing::TestWithParam<ClearCase> {};

TEST_P(RecordClearLost, AWholeNewSystemIsHandedOver) {
    const ClearCase& c = GetParam();
    const Reader& r = reader(c.family);
    int struck = 0;
    for (int n = 1; n <= 60; ++n) {
        test::TempDir dir;
        const std::string dev = r.copy(dir, true);
        if (c.cut) {
            const auto run = boot(dev, press_r, {"powercut:" + std::to_string(n)});
            if (!run.contains("power cut after write")) break;
            // Cut after the journal's new text was written: the rename and
            // the folder's flush are no writes, so the cut that falls after
            // them and before the record's write is made here by hand.
            const std::string fresh = dev + "/userstore/install.jnl.new";
            if (!fs::exists(fresh) || test::read_file(fresh).find("installed yes") == std::string::npos) continue;
            fs::rename(fresh, dev + "/userstore/install.jnl");
        } else {
            const auto run = boot(dev, press_r, {"eio:/dev/mmcblk0:" + std::to_string(n)});
            if (!run.contains("Could not write the install record")) {
                if (n > 12) break;
                continue;
            }
        }
        ++struck;
        const auto run = boot_until_handed_over(dev);
        EXPECT_EQ(run.last_line(), handed_over) << "at " << n << "\n" << tail(run.output);
        EXPECT_TRUE(r.is_new(dev)) << "at " << n;
    }
    EXPECT_GT(struck, 0) << "the fault never struck the record";
}

INSTANTIATE_TEST_SUITE_P(Attack, RecordClearLost,
                         testing::Values(ClearCase{"MmcWriteError", Family::mmc, false},
                                         ClearCase{"NorWriteError", Family::nor, false},
                                         ClearCase{"MmcCutAfterJournal", Family::mmc, true},
                                         ClearCase{"NorCutAfterJournal", Family::nor, true}),
                         test::ParamName());

// ---------------------------------------------------------------------------
// The MMC goes away after the prompt's check (ENTER, nobody, the menu's
// time-out): "no MMC" is not "nothing unfinished", and a system a cut left
// torn, which only the record remembers (a host deleted the journal and
// the bundle), is not handed over.

class MmcGone : public testing::TestWithParam<Family> {};

TEST_P(MmcGone, TornSystemIsNotHandedOver) {
    const Reader& r = reader(GetParam());
    bool tried = false;
    for (int n = 2; n <= 60 && !tried; ++n) {
        test::TempDir dir;
        const std::string dev = r.copy(dir, true);
        if (!boot(dev, press_r, {"powercut:" + std::to_string(n)}).contains("power cut after write")) break;
        if (r.is_new(dev) || r.is_old(dev)) continue;
        tried = true;
        fs::remove(dev + "/userstore/update.bin");
        fs::remove(dev + "/userstore/install.jnl");
        const auto run = boot(dev, "0.2 console\n5 fault vanish:/dev/mmcblk0\n");
        EXPECT_NE(run.last_line(), handed_over) << "cut at " << n << "\n" << tail(run.output);
    }
    EXPECT_TRUE(tried) << "no cut tore the system";
}

INSTANTIATE_TEST_SUITE_P(Attack, MmcGone, testing::Values(Family::mmc, Family::nor),
                         [](const testing::TestParamInfo<Family>& param) {
                             return std::string(param.param == Family::mmc ? "Mmc" : "Nor");
                         });

// ---------------------------------------------------------------------------
// An owner's store as a host lays one out (its own table, the file system
// at the usual 1 MiB or at sector 63), whose table sector is then zeroed,
// as in the case the blank check keeps at the reader's own inner place:
// the blank check looks there too, and the owner's books are not formatted
// over.

struct HostStoreCase {
    std::string name;
    Family family;
    uint64_t offset;  // of the file system inside partition 4
    std::string mkfs;
};

void PrintTo(const HostStoreCase& c, std::ostream* os) { *os << c.name; }

class HostLaidOutStore : public testing::TestWithParam<HostStoreCase> {};

// Partition 4's first sector and sector count, from the MBR.
std::pair<uint64_t, uint64_t> partition4(const std::string& dev) {
    const std::string entry = test::read_bytes(dev + "/mmc0.img", 446 + 3 * 16, 16);
    const auto word = [&entry](size_t at) {
        return uint64_t{static_cast<uint8_t>(entry[at])} | uint64_t{static_cast<uint8_t>(entry[at + 1])} << 8 |
               uint64_t{static_cast<uint8_t>(entry[at + 2])} << 16 | uint64_t{static_cast<uint8_t>(entry[at + 3])} << 24;
    };
    return {word(8), word(12)};
}

TEST_P(HostLaidOutStore, OwnersFileSystemBehindAZeroTableSectorIsNotFormatted) {
    const HostStoreCase& c = GetParam();
    const Reader& r = reader(c.family);
    test::TempDir dir;
    const std::string dev = r.copy(dir, false);
    const auto [start, sectors] = partition4(dev);
    ASSERT_GT(sectors, 0U);
    const uint64_t at = start * 512;
    // The host wiped the store, then made its file system at its own place.
    const int fd = ::open((dev + "/mmc0.img").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                          static_cast<off_t>(sectors * 512)),
              0);
    ::close(fd);
    const std::string image = dir / "fs.img";
    const std::string size = std::to_string((sectors * 512 - c.offset) / 1024) + "K";
    ASSERT_EQ(std::system(("truncate -s " + size + " " + image + " && " + c.mkfs + " " + image +
                           " >/dev/null 2>&1 && dd if=" + image + " of=" + dev +
                           "/mmc0.img bs=512 seek=" + std::to_string(start + c.offset / 512) +
                           " conv=notrunc,sparse status=none")
                              .c_str()),
              0);
    test::write_file(dev + "/userstore/book.txt", "an owner's book\n");
    const size_t before = test::range_digest(dev + "/mmc0.img", static_cast<off_t>(at + 512), (sectors - 1) * 512);
    const auto run = boot(dev, "");
    EXPECT_FALSE(run.contains("is blank, formatting it")) << tail(run.output);
    EXPECT_TRUE(fs::exists(dev + "/userstore/book.txt"));
    EXPECT_EQ(test::range_digest(dev + "/mmc0.img", static_cast<off_t>(at + 512), (sectors - 1) * 512), before);
}

INSTANTIATE_TEST_SUITE_P(
    Attack, HostLaidOutStore,
    testing::Values(HostStoreCase{"MmcFatAt1MiB", Family::mmc, 1048576, "mkfs.vfat -F 32 -n BOOKS"},
                    HostStoreCase{"MmcFatAtSector63", Family::mmc, 63 * 512, "mkfs.vfat -F 32 -n BOOKS"},
                    HostStoreCase{"MmcExt4At1MiB", Family::mmc, 1048576, "mke2fs -q -t ext4 -F"},
                    HostStoreCase{"NorFatAt1MiB", Family::nor, 1048576, "mkfs.vfat -F 32 -n BOOKS"}),
    test::ParamName());

// ---------------------------------------------------------------------------
// A format of the user store from the developer menu (O) that a power cut
// stops while the store's old table is still in place: the next boot makes
// the format again, so the record's "format under way" does not outlive
// it. Months later the store's table sector alone is zeroed, the case in
// which the reader keeps the FAT and writes its table again: a stale flag
// would format the owner's books instead.

TEST(StoreFormatFlag, ACutFormatDoesNotLaterFormatTheOwnersBooks) {
    const Reader& r = reader(Family::mmc);
    bool tried = false;
    for (int n = 1; n <= 20 && !tried; ++n) {
        test::TempDir dir;
        const std::string dev = r.copy(dir, false);
        if (!boot(dev, "0.2 console\n2 console o\n", {"powercut:" + std::to_string(n)}).contains("power cut after"))
            break;
        if (!r.record(dev).store_format) continue;
        tried = true;
        (void)boot(dev, "");  // the boot after the cut; the owner then uses the store
        test::write_file(dev + "/userstore/book.txt", "an owner's book\n");
        const auto [start, sectors] = partition4(dev);
        ASSERT_TRUE(test::write_bytes(dev + "/mmc0.img", static_cast<off_t>(start * 512), std::string(512, '\0')));
        const auto run = boot(dev, "");
        EXPECT_TRUE(fs::exists(dev + "/userstore/book.txt")) << "cut at " << n << "\n" << tail(run.output);
        EXPECT_FALSE(run.contains("is blank, formatting it")) << "cut at " << n;
    }
    EXPECT_TRUE(tried) << "no cut left the format flag set";
}

}  // namespace
