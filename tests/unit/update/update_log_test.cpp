// The console lines an update's log keeps, and their bound.
#include "update/update_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/simkernel.h"
#include "sys/console.h"
#include "update/update.h"

namespace {

std::string console_part(const std::string& log) { return log.substr(log.find("\r\n\r\n") + 4); }

// An attempt that prints far more than the bound keeps its last lines,
// whole, within the bound, and says how many it left out.
TEST(UpdateLog, ConsoleOfALongAttemptKeepsItsLastWholeLinesWithinTheBound) {
    test::SimDevice device;
    qm::update_attempt attempt;
    constexpr int lines = 4000;
    for (int n = 0; n < lines; ++n)
        qm::err("INFO:line %04d of a long attempt, long enough that the lines overflow the bound\n", n);
    const std::string log = qm::update_log_text(attempt, {1, qm::update_ok, false, false});
    const std::string console = console_part(log);
    ASSERT_LE(console.size(), qm::update_log_console_bytes);
    // Each line after the seconds since power-up at which it began.
    const std::string line =
        "[    0.000] INFO:line 0000 of a long attempt, long enough that the lines overflow the bound\r\n";
    const size_t kept = console.size() / line.size();
    // Whole lines only, the last ones, as many as fit.
    EXPECT_EQ(console.size() % line.size(), 0u);
    EXPECT_EQ(kept, qm::update_log_console_bytes / line.size());
    EXPECT_EQ(console.rfind("[    0.000] INFO:line 3999 ", console.size() - line.size()), console.size() - line.size());
    EXPECT_EQ(console.rfind("[    0.000] INFO:line " + std::to_string(lines - kept) + " ", 0), 0u)
        << console.substr(0, 100);
    EXPECT_NE(log.find("; " + std::to_string(lines - kept) + " earlier lines left out\r\n"), std::string::npos)
        << log.substr(0, 1500);
}

// The log holds what a terminal showed: a count that writes over itself is
// its last value, control bytes are left out; only the innermost capture
// takes the lines while it runs.
TEST(UpdateLog, ConsoleLinesAsTheTerminalShowedThemAndOnlyTheAttempts) {
    test::SimDevice device;
    qm::update_attempt outer;
    qm::out("before the attempt\n");
    std::string inner_log;
    {
        qm::update_attempt attempt;
        qm::out("\rcopied 1048576   \rcopied 2097152\n");
        qm::err("EMERGENCY:\a*** alarm \x1b[1mbold\x1b[0m ***\n");
        qm::out("countdown 10\b\b 9\b\b 8\n");
        qm::out("a line left unended");
        inner_log = console_part(qm::update_log_text(attempt, {0, qm::update_failed, true, true}));
    }
    qm::out("\nafter the attempt\n");
    const std::string at = "[    0.000] ";
    EXPECT_EQ(inner_log, at + "copied 2097152   \r\n" + at + "EMERGENCY:*** alarm [1mbold[0m ***\r\n" + at +
                             "countdown  8\r\n" + at + "a line left unended\r\n");
    EXPECT_EQ(console_part(qm::update_log_text(outer, {0, qm::update_ok, false, false})),
              at + "before the attempt\r\n" + at + "\r\n" + at + "after the attempt\r\n");
}

// Each line carries the seconds since power-up at which it began: a line
// written in pieces over a wait keeps the time of its first piece.
TEST(UpdateLog, EachLineTellsWhenItBegan) {
    test::SimDevice device;
    qm::update_attempt attempt;
    auto& clock = device.kernel().clock();
    clock.advance_to(12'345'000);
    qm::err("INFO:Found bundle\n");
    clock.advance_to(13'000'000);
    qm::out("copying ");
    clock.advance_to(75'500'250);
    qm::out("done\n");
    EXPECT_EQ(console_part(qm::update_log_text(attempt, {1, qm::update_ok, false, false})),
              "[   12.345] INFO:Found bundle\r\n[   13.000] copying done\r\n");
}

// A log as the history keeps it: the head, and the console lines after an
// empty line.
std::string entry(const std::string& name, bool wrote, size_t console_lines = 1) {
    std::string text = "quillmar update log\r\nbundle:   " + name + "\r\nattempt:  " +
                       (wrote ? "begun (the bundle went to the check)" : "nothing begun") + "\r\n\r\n";
    for (size_t i = 0; i < console_lines; ++i) text += "[    1.000] a console line of " + name + "\r\n";
    return text;
}

// The history keeps the last attempts of each kind, newest first: boots
// that began nothing never push out an attempt that wrote, and keep only
// the end of their console lines.
TEST(UpdateLog, HistoryKeepsTheAttemptsThatWroteWhateverBeganNothingAfterThem) {
    std::string history;
    for (int n = 1; n <= 3; ++n) history = qm::update_log_history(entry("wrote-" + std::to_string(n), true), history);
    for (int n = 1; n <= 9; ++n)
        history = qm::update_log_history(entry("idle-" + std::to_string(n), false, 2000), history);
    std::vector<std::string> names;
    for (size_t at = 0; (at = history.find("bundle:   ", at)) != std::string::npos; at += 10)
        names.push_back(history.substr(at + 10, history.find('\r', at) - at - 10));
    EXPECT_EQ(names, (std::vector<std::string>{"idle-9", "idle-8", "idle-7", "idle-6", "wrote-3", "wrote-2",
                                               "wrote-1"}));
    EXPECT_LE(history.size(), 3 * (qm::update_log_console_bytes + 4096) +
                                  4 * (qm::update_log_idle_console_bytes + 4096));
    // A fourth attempt that wrote pushes out the oldest that wrote only.
    history = qm::update_log_history(entry("wrote-4", true), history);
    EXPECT_EQ(history.find("bundle:   wrote-1\r\n"), std::string::npos);
    EXPECT_NE(history.find("bundle:   idle-6\r\n"), std::string::npos);
    // Text of another form is an entry of its own, kept as one that wrote.
    history = qm::update_log_history("an older log\r\n", "");
    EXPECT_EQ(qm::update_log_history(entry("idle", false), history), entry("idle", false) + "an older log\r\n");
}

}  // namespace
