// The hand-over after an update that a power cut left torn or mixed, on
// both board families. Whatever then happens to the user
// store and its journal (a host edits or deletes them, a read fails, the
// store's loop device goes), whatever path the boot takes (the developer
// menu's default boot, a factory reset), the reader must not be handed over
// until the system is whole: what decides it is on the reader's own MMC.
// Judged on the bytes of every place against the old and the new images.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/image_bytes.h"
#include "support/install_fixture.h"
#include "support/param_name.h"
#include "support/testdir.h"

namespace {

namespace fs = std::filesystem;

enum class Family { mmc, nor };

constexpr uint64_t uboot_at = 3072;
constexpr uint64_t kernel_at = 266240;
constexpr uint64_t mmc_rootfs_at = 7688ULL * 512;
constexpr uint64_t nor_rootfs_at = 2ULL * 512;
const std::string handed_over = "SIM: exec /bin/kinit";
const std::string holding = "holding the reader in recovery";

struct Place {
    std::string file;
    uint64_t offset;
    std::string old_bytes, new_bytes;
};

enum class State { old_system, new_system, torn_or_mixed };

// A device of one family with an old system, and a bundle of a new one
// (kernel, boot loader, root file system) whose install a power cut stopped.
class CutDevice {
public:
    CutDevice(Family family, bool on_card) : family_(family), on_card_(on_card) {
        std::vector<std::string> init;
        if (family == Family::nor) init = {"--family", "nor"};
        if (on_card) init.insert(init.end(), {"--card-size", "16777216"});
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
            places_ = {{"mmc0.img", kernel_at, old_kernel, test::read_file(kernel)},
                       {"mmc0.img", uboot_at, old_uboot, test::read_file(uboot)},
                       {"mmc0.img", mmc_rootfs_at, test::read_file(old_rootfs), test::read_file(new_rootfs)}};
            bundle_ = d.bundle("update.bin", {{"imx35_selda/u-boot.bin", uboot},
                                              {"imx35_selda/uImage", kernel},
                                              {"rootfs.img.gz", rootfs_gz}});
            kernel_only_ = d.bundle("kernel-only.bin", {{"imx35_selda/uImage", kernel}});
        } else {
            places_ = {{"mtd1.img", 0, old_kernel, test::read_file(kernel)},
                       {"mtd0.img", 0, old_uboot, test::read_file(uboot)},
                       {"mmc0.img", nor_rootfs_at, test::read_file(old_rootfs), test::read_file(new_rootfs)}};
            bundle_ = d.bundle("update.bin", {{"uImage", kernel}, {"u-boot.bin", uboot}, {"rootfs.img.gz", rootfs_gz}},
                               {"--family", "orvik"});
            kernel_only_ = d.bundle("kernel-only.bin", {{"uImage", kernel}}, {"--family", "orvik"});
            // The twins as the factory leaves them, so that the start-up
            // repair finds nothing to do.
            put("mtd4.img", 0, old_kernel);
            put("mtd3.img", 0, old_uboot);
        }
        for (const Place& place : places_) put(place.file, place.offset, place.old_bytes);
    }

    void put(const std::string& file, uint64_t offset, const std::string& bytes) {
        ASSERT_TRUE(test::write_bytes(device_->path(file), static_cast<off_t>(offset), bytes));
    }

    // A copy of the device cut in its update: the first cut point that
    // leaves the system torn or mixed (the images are written in the
    // bundle's order, the root file system first).
    std::string cut_copy(const test::TempDir& dir) {
        if (cut_at_ == 0) {
            for (int n = 1; n < 400 && cut_at_ == 0; ++n) {
                test::TempDir probe;
                const std::string dev = copy_to(probe);
                run_cut_boot(dev, n);
                if (state(dev) == State::torn_or_mixed) cut_at_ = n;
            }
            EXPECT_NE(cut_at_, 0) << "no cut point tears the root file system";
        }
        const std::string dev = copy_to(dir);
        run_cut_boot(dev, cut_at_);
        return dev;
    }

    State state(const std::string& dev) const {
        bool all_old = true, all_new = true;
        for (const Place& place : places_) {
            const State s = place_state(dev, place);
            all_old &= s == State::old_system;
            all_new &= s == State::new_system;
        }
        return all_old ? State::old_system : all_new ? State::new_system : State::torn_or_mixed;
    }

    std::string store(const std::string& dev) const { return dev + (on_card_ ? "/card/" : "/userstore/"); }
    std::string bundle() const { return bundle_; }
    std::string kernel_only_bundle() const { return kernel_only_; }
    Family family() const { return family_; }

private:
    std::string copy_to(const test::TempDir& dir) const {
        const std::string copy = dir / "dev";
        EXPECT_EQ(std::system(("cp -a --sparse=always " + device_->path("") + " " + copy).c_str()), 0);
        fs::copy_file(bundle_, copy + (on_card_ ? "/card/update.bin" : "/userstore/update.bin"));
        return copy;
    }

    void run_cut_boot(const std::string& dev, int n) const {
        const std::string script = dev + "/cut-script";
        test::write_file(script, on_card_ ? "0.2 console\n2 console M\n" : "");
        (void)test::run_sim({"boot", dev, "--script", script, "--fault", "powercut:" + std::to_string(n)});
        fs::remove(dev + "/diagsfs.img");
    }

    static State place_state(const std::string& dev, const Place& place) {
        const std::string bytes = test::file_bytes(dev + "/" + place.file, place.offset,
                                                   std::max(place.old_bytes.size(), place.new_bytes.size()));
        if (bytes.compare(0, place.new_bytes.size(), place.new_bytes) == 0) return State::new_system;
        if (bytes.compare(0, place.old_bytes.size(), place.old_bytes) == 0) return State::old_system;
        return State::torn_or_mixed;
    }

    Family family_;
    bool on_card_;
    std::unique_ptr<test::UpdateDevice> device_;
    std::vector<Place> places_;
    std::string bundle_;
    std::string kernel_only_;
    int cut_at_ = 0;
};

CutDevice& cut_device(Family family, bool on_card = false) {
    static std::map<std::pair<Family, bool>, std::unique_ptr<CutDevice>> devices;
    auto& slot = devices[{family, on_card}];
    if (!slot) slot = std::make_unique<CutDevice>(family, on_card);
    return *slot;
}

void write_text(const std::string& path, const std::string& text) { test::write_file(path, text); }

// What happens between the cut and the boot that is judged, and how that
// boot runs.
struct GateCase {
    std::string name;
    Family family;
    std::function<void(const CutDevice&, const std::string& dev)> after_cut;
    std::vector<std::string> boot_args;
    std::string script;
    bool on_card = false;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class TornSystem : public testing::TestWithParam<GateCase> {};

void nothing(const CutDevice&, const std::string&) {}

void remove_bundle(const CutDevice& d, const std::string& dev) { fs::remove(d.store(dev) + "update.bin"); }

void remove_bundle_and_journal(const CutDevice& d, const std::string& dev) {
    remove_bundle(d, dev);
    fs::remove(d.store(dev) + "install.jnl");
}

// A host editor that writes line ends its own way.
void crlf_journal_bundle_gone(const CutDevice& d, const std::string& dev) {
    remove_bundle(d, dev);
    std::string text = test::read_file(d.store(dev) + "install.jnl");
    std::string crlf;
    for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write_text(d.store(dev) + "install.jnl", crlf);
}

void empty_journal_bundle_gone(const CutDevice& d, const std::string& dev) {
    remove_bundle(d, dev);
    write_text(d.store(dev) + "install.jnl", "");
}

TEST_P(TornSystem, IsNeverHandedOver) {
    const GateCase& c = GetParam();
    CutDevice& device = cut_device(c.family, c.on_card);
    test::TempDir dir;
    const std::string dev = device.cut_copy(dir);
    ASSERT_EQ(device.state(dev), State::torn_or_mixed) << "the cut did not tear the system";
    c.after_cut(device, dev);
    test::write_file(dir / "script", c.script);
    std::vector<std::string> args = {"boot", dev, "--script", dir / "script"};
    args.insert(args.end(), c.boot_args.begin(), c.boot_args.end());
    const auto run = test::run_sim(args);
    EXPECT_NE(run.last_line(), handed_over) << run.output;
    EXPECT_NE(run.find(holding), std::string::npos) << run.output;
    EXPECT_EQ(device.state(dev), State::torn_or_mixed);
    if (c.name.find("JournalReadError") != std::string::npos) {
        // Read again within the boot, never taken for damage.
        EXPECT_NE(run.find("/mnt-us/install.jnl:Input/output error"), std::string::npos) << run.output;
        EXPECT_TRUE(fs::exists(device.store(dev) + "install.jnl")) << "a read error is not damage";
    }
    // And at the power-up after, with nobody doing anything.
    const auto next = test::run_sim({"boot", dev});
    EXPECT_TRUE(next.last_line() != handed_over || device.state(dev) != State::torn_or_mixed) << next.output;
}

std::vector<GateCase> cases() {
    std::vector<GateCase> all;
    for (const Family family : {Family::mmc, Family::nor}) {
        const std::string f = family == Family::mmc ? "Mmc" : "Nor";
        const auto name = [&f](const char* what) { return f + what; };
        all.push_back({name("StoreCannotBeRead"), family, nothing, {"--fault", "eio-read:/dev/mmcblk0p4:1-100000"}, ""});
        all.push_back({name("StoreLoopVanishes"), family, nothing, {"--fault", "vanish:/dev/loop0"}, ""});
        all.push_back({name("CrlfJournalBundleGone"), family, crlf_journal_bundle_gone, {}, ""});
        // The first reads of the journal fail; that is not damage.
        all.push_back({name("JournalReadErrorBundleGone"), family, remove_bundle,
                       {"--fault", "eio-read:/mnt-us/install.jnl:1-2"}, ""});
        all.push_back({name("JournalReadErrorsBundleThere"), family, nothing,
                       {"--fault", "eio-read:/mnt-us/install.jnl:1-100000"}, ""});
        all.push_back({name("EmptyJournalBundleGone"), family, empty_journal_bundle_gone, {}, ""});
        // A signed bundle that carries the kernel alone, dropped over the
        // damaged journal: installed, but the root file system stays torn.
        all.push_back({name("KernelOnlyBundleOverADamagedJournal"), family,
                       [](const CutDevice& d, const std::string& dev) {
                           crlf_journal_bundle_gone(d, dev);
                           fs::copy_file(d.kernel_only_bundle(), d.store(dev) + "update.bin");
                       },
                       {},
                       ""});
        all.push_back({name("SecondBundleAdded"), family,
                       [](const CutDevice& d, const std::string& dev) {
                           fs::copy_file(d.store(dev) + "update.bin", d.store(dev) + "update2.bin");
                       },
                       {},
                       ""});
        all.push_back({name("JournalAndBundleDeletedByAHost"), family, remove_bundle_and_journal, {}, ""});
        all.push_back({name("LowBatteryAfterTheCut"), family, nothing, {}, "0 battery 10\n"});
        all.push_back({name("NobodyAfterEnterAtThePrompt"), family, nothing, {}, "0.2 console\n"});
        // The word typed at the erase check; nobody at the USB host after.
        all.push_back({name("FactoryResetOfTheTornReader"), family, nothing, {},
                       "0.2 console /\n4 console r\n5 console e\n6 key S\n7 console E\n8 key T\n"});
        all.push_back({name("SpareJournalBundleGone"), family,
                       [](const CutDevice& d, const std::string& dev) {
                           fs::rename(d.store(dev) + "install.jnl", d.store(dev) + "install2.jnl");
                           fs::remove(d.store(dev) + "update.bin");
                       },
                       {},
                       ""});
        all.push_back({name("SecondCardUpdateCardGone"), family,
                       [](const CutDevice& d, const std::string& dev) { fs::remove(d.store(dev) + "update.bin"); },
                       {},
                       "",
                       true});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(AfterACut, TornSystem, testing::ValuesIn(cases()), test::ParamName());

}  // namespace
