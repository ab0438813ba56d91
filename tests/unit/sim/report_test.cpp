#include "sim/report.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/testdir.h"

namespace {

// The console part of a page: both output streams and the input share one
// line, and a carriage return or backspace writes over it, as the
// terminal of a serial line shows it.
TEST(RunReport, ConsoleLinesAsTheTerminalShowsThem) {
    test::TempDir dir;
    sim::RunReport report(dir / "page.html", "dev");
    std::string error;
    ASSERT_TRUE(report.start(error)) << error;
    EXPECT_NE(test::read_file(dir / "page.html").find("has not ended"), std::string::npos);

    report.console(1'000, 1, "Press ENTER...  ");
    report.console(2'000'000, 2, "ERROR:x\n");
    report.console(3'000'000, 1, "copy \r1024   \r2048\n");
    report.console(4'000'000, 2, "abc\b\bX\n");
    report.console(5'000'000, 0, "q\n");
    report.console(6'000'000, 1, "\b\bno room\n");
    report.console(7'000'000, 1, "unended");
    ASSERT_TRUE(report.finish(7'500'000, "power-off", error)) << error;
    const std::string page = test::read_file(dir / "page.html");
    for (const char* line : {
             "<span class=\"t\">0.001</span><span class=\"s1\">Press ENTER...  </span><span "
             "class=\"s2\">ERROR:x</span>",
             "<span class=\"t\">3.000</span><span class=\"s1\">2048   </span></div>",
             "<span class=\"t\">4.000</span><span class=\"s2\">aXc</span></div>",
             "<span class=\"t\">5.000</span><span class=\"s0\">q</span></div>",
             "<span class=\"t\">6.000</span><span class=\"s1\">no room</span></div>",
             "<span class=\"t\">7.000</span><span class=\"s1\">unended</span></div>",
             "Outcome at 7.500 s: <code>SIM: power-off</code>",
         })
        EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
}

// Each console line is marked by the severity of its own prefix, whatever
// stream it came on: the device writes INFO lines to its error stream too.
TEST(RunReport, SeverityByTheLinesOwnPrefix) {
    test::TempDir dir;
    sim::RunReport report(dir / "page.html", dir / "dev");
    std::string error;
    ASSERT_TRUE(report.start(error)) << error;
    report.console(1, 2, "INFO:Found bundle\n");
    report.console(2, 2, "WARNING:Could not copy\n");
    report.console(3, 2, "ERROR:Could not unbundle\n");
    report.console(4, 2, "EMERGENCY:\a*** held ***\n");
    report.console(5, 2, "CHK: rootfs.img.gz\n");
    report.console(6, 1, "ERROR:on the standard output\n");
    ASSERT_TRUE(report.finish(7, "exec /bin/kinit", error)) << error;
    const std::string page = test::read_file(dir / "page.html");
    for (const char* line : {"<div class=\"line info\"><span class=\"t\">0.000</span><span class=\"s2\">INFO:Found",
                             "<div class=\"line warning\"><span class=\"t\">0.000</span><span class=\"s2\">WARNING:",
                             "<div class=\"line error\"><span class=\"t\">0.000</span><span class=\"s2\">ERROR:Could",
                             "<div class=\"line emergency\"><span class=\"t\">0.000</span><span class=\"s2\">EMERGENCY:",
                             "<div class=\"line\"><span class=\"t\">0.000</span><span class=\"s2\">CHK:",
                             "<div class=\"line error\"><span class=\"t\">0.000</span><span class=\"s1\">ERROR:on"})
        EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
}

struct UpdateCase {
    const char* name;
    const char* log;       // the update log the run leaves ("" for none)
    const char* outcome;   // the simulator's last line
    const char* tone;      // of the banner on top
    const char* meaning;
    const char* update;    // the update's banner ("" for none)
};

class RunReportUpdate : public testing::TestWithParam<UpdateCase> {};

// The page tells the update's ending as its log does, and the banner on top
// is no green "handed over" when the update did not go in.
TEST_P(RunReportUpdate, TellsTheUpdatesEndingAsItsLog) {
    const UpdateCase& c = GetParam();
    test::TempDir dir;
    std::filesystem::create_directories(dir / "dev/userstore");
    test::write_file(dir / "dev/userstore/update-log.txt", "an older log\r\n");
    sim::RunReport report(dir / "page.html", dir / "dev");
    std::string error;
    ASSERT_TRUE(report.start(error)) << error;
    if (*c.log != '\0') test::write_file(dir / "dev/userstore/update-log.txt", c.log);
    ASSERT_TRUE(report.finish(9'000'000, c.outcome, error)) << error;
    const std::string page = test::read_file(dir / "page.html");
    EXPECT_NE(page.find(std::string("<p id=\"outcome\" class=\"") + c.tone + "\">"), std::string::npos) << page;
    EXPECT_NE(page.find(c.meaning), std::string::npos) << page;
    if (*c.update == '\0') {
        EXPECT_EQ(page.find("<p id=\"update\""), std::string::npos) << page;
    } else {
        EXPECT_NE(page.find(c.update), std::string::npos) << page;
    }
}

constexpr const char* battery_log =
    "quillmar update log\r\nbundle:   update.bin, 1000 bytes\r\noutcome:  refused: the battery charge is too low; "
    "the bundle stays for a later boot\r\ncode:     9 (the battery charge is too low for an update)\r\nadvice:   charge "
    "the reader above 15 % and restart it\r\n\r\n[    1.000] INFO:Found update.bin\r\n";
constexpr const char* held_log =
    "quillmar update log\r\noutcome:  held in recovery: the system on the device is not whole; the next power-up "
    "tries again\r\ncode:     11 (an update that began writing cannot finish: the reader is held in recovery)\r\n"
    "advice:   charge the reader and restart it (R)\r\n\r\n";
constexpr const char* installed_log =
    "quillmar update log\r\noutcome:  installed\r\ncode:     0 (nothing to report)\r\nadvice:   nothing to do: the "
    "reader runs the new system\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Endings, RunReportUpdate,
    testing::Values(
        UpdateCase{"no_update", "", "exec /bin/kinit", "good", "handed over to the normal boot", ""},
        UpdateCase{"battery_low", battery_log, "exec /bin/kinit", "warn",
                   "handed over to the normal boot, the update not installed",
                   "<p id=\"update\" class=\"warn\">The update: <b>refused: the battery charge is too low; the bundle "
                   "stays for a later boot</b> &mdash; code 9 (the battery charge is too low for an update). What to "
                   "do: charge the reader above 15 % and restart it"},
        UpdateCase{"held_in_recovery", held_log, "power-off", "bad",
                   "powered off after holding the reader in recovery: the update could not finish",
                   "<p id=\"update\" class=\"bad\">The update: <b>held in recovery"},
        UpdateCase{"installed", installed_log, "reboot (kernel_boot_flag written \"0\\n\")", "good",
                   "clean reboot", "<p id=\"update\" class=\"good\">The update: <b>installed</b> &mdash; code 0"}),
    [](const testing::TestParamInfo<UpdateCase>& param) { return std::string(param.param.name); });

// A power cut is drawn where it came, as what it is, not as the page
// stopping.
TEST(RunReport, PowerCutIsDrawnWhereItCame) {
    test::TempDir dir;
    sim::RunReport report(dir / "page.html", dir / "dev");
    std::string error;
    ASSERT_TRUE(report.start(error)) << error;
    report.console(1'000'000, 2, "INFO:Updating imx35_selda/uImage\n");
    ASSERT_TRUE(report.finish(2'500'000, "power-off (power cut after write 7)", error)) << error;
    const std::string page = test::read_file(dir / "page.html");
    const size_t line = page.find("INFO:Updating");
    const size_t cut = page.find("<div class=\"cut\"><span class=\"t\">2.500</span>POWER CUT: the reader lost its "
                                 "power here (power cut after write 7)");
    EXPECT_NE(cut, std::string::npos) << page;
    EXPECT_LT(line, cut);
}

}  // namespace
