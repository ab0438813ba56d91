// Every wait of the boot with nobody at the device ends, at the latest, in
// a power-off within its documented time (docs/power-cuts.md, "Bounded
// waits"): a reader left alone must not drain its battery in a loop. Each
// case runs with a signal scripted just after its bound, which would show
// as "Caught signal" had the loop gone on.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/image_bytes.h"
#include "support/param_name.h"
#include "support/simrun.h"
#include "support/testdir.h"
#include "update/install_record.h"
#include "update/signing.h"

namespace {

struct LoopCase {
    std::string name;
    std::vector<std::string> init;
    std::function<void(const std::string& dev)> setup;
    std::string script;  // what a person did before leaving
    std::vector<std::string> faults;
    int bound_seconds;  // the documented bound, from power-up
    std::string says;   // the line that names the ending
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class NobodyThere : public testing::TestWithParam<LoopCase> {};

void no_normal_boot_program(const std::string& dev) { std::filesystem::remove(dev + "/bin/kinit"); }

// The record an update leaves on the MMC of this family when a cut stops
// it in the root file system.
void root_file_system_unfinished(const std::string& dev) {
    qm::install_record record;
    record.unfinished = 1u << qm::image_rootfs;
    unsigned char sector[512];
    qm::install_record_encode(record, sector);
    ASSERT_TRUE(test::write_bytes(dev + "/mmc0.img", 7687 * 512,
                                  std::string(reinterpret_cast<const char*>(sector), sizeof sector)));
}

TEST_P(NobodyThere, EndsInAPowerOffWithinItsBound) {
    const LoopCase& c = GetParam();
    test::TempDir dir;
    test::init_device(dir / "dev", c.init);
    // The first boot lays the MMC out.
    if (c.init.empty() || c.init[0] != "--battery") {
        ASSERT_EQ(test::run_sim({"boot", dir / "dev"}).exit_code, 0);
    }
    if (c.setup) c.setup(dir / "dev");
    test::write_file(dir / "script", c.script + std::to_string(c.bound_seconds + 1) + " signal TERM\n");
    std::vector<std::string> args = {"boot", dir / "dev", "--script", dir / "script"};
    for (const auto& fault : c.faults) args.insert(args.end(), {"--fault", fault});
    const auto run = test::run_sim(args);
    EXPECT_EQ(run.find("Caught signal"), std::string::npos) << run.output.substr(run.output.size() - 3000);
    EXPECT_NE(run.find(c.says), std::string::npos) << run.output.substr(run.output.size() - 3000);
    EXPECT_EQ(run.last_line(), "SIM: power-off") << run.output.substr(run.output.size() - 3000);
}

const std::string factory_reset_typed = "0.2 console /\n4 console r\n5 console e\n6 key S\n7 console E\n8 key T\n";

INSTANTIATE_TEST_SUITE_P(
    Loops, NobodyThere,
    testing::Values(
        // Each failed hand-off passes the erase check's ten minutes.
        LoopCase{"HandOffFailing", {}, no_normal_boot_program, "", {}, 3 * 610 + 60,
                 "The normal boot program could not be started 3 times (errcode=210)"},
        LoopCase{"HandOffFailingAfterTheMenu", {}, no_normal_boot_program, "0.2 console\n", {}, 120,
                 "The normal boot program could not be started 3 times (errcode=210)"},
        LoopCase{"BatteryEmpty", {"--battery", "0"}, nullptr, "", {}, 1800 + 60,
                 "INFO:The battery did not charge in 30 minutes; powering off\n"},
        // The store cannot be mounted after the erase: every offer ends
        // with the storage menu's own ten minutes, and no update is taken.
        LoopCase{"FactoryResetStoreUnusable", {}, nullptr, factory_reset_typed, {"vanish:/dev/loop0"},
                 3 * 620 + 120, "no update could be taken; powering off\n"},
        LoopCase{"HeldInRecovery", {}, root_file_system_unfinished, "", {}, 600 + 60, "INFO:Nobody came in 10 minutes; powering off\n"}),
    test::ParamName());

}  // namespace
