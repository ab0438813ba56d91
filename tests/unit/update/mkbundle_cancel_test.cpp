// A cancelled `mkbundle create` (an interrupt at the terminal, a pipeline's
// time-out, a closed session) leaves nothing behind: no temporary file
// beside the output, no output, and no signing command running on.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bundle_fixture.h"
#include "support/param_name.h"

extern char** environ;

namespace {

using test::read_file;
using test::write_file;

const std::string mkbundle = QM_MKBUNDLE;
const std::string pub1 = std::string(QM_KEYS_DIR) + "/dev-key1-rsa1024.pub.pem";

// Whether a process is still there and not only waiting to be reaped.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

pid_t number_in(const std::string& path) {
    try {
        return static_cast<pid_t>(std::stol(read_file(path)));
    } catch (...) {
        return 0;
    }
}

struct CancelCase {
    const char* name;
    int signal;
};

class CreateCancel : public testing::TestWithParam<CancelCase> {};

TEST_P(CreateCancel, LeavesNoFileAndNoSigningCommand) {
    test::TempDir dir;
    write_file(dir / "k.img", test::kernel_bytes(90000, 1));
    // The signing command starts a helper of its own, says who both are,
    // and never answers.
    const std::string command = "sleep 600 & echo $! > " + (dir / "helper.pid") + "; echo $$ > " + (dir / "signer.pid") +
                                "; wait";
    const std::string out = dir / "u.bin";
    const std::string member = "imx35_selda/uImage=" + (dir / "k.img");
    const char* argv[] = {mkbundle.c_str(), "create",      "--out",      out.c_str(),    "--sign-command",
                          command.c_str(),  "--sign-pubkey", pub1.c_str(), member.c_str(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t tool = 0;
    ASSERT_EQ(posix_spawn(&tool, mkbundle.c_str(), nullptr, &attributes, const_cast<char**>(argv), environ), 0);
    posix_spawnattr_destroy(&attributes);

    // Until the signing command runs, with the temporary file beside the output.
    pid_t signer = 0, helper = 0;
    for (int i = 0; i < 500 && (signer == 0 || helper == 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        signer = number_in(dir / "signer.pid");
        helper = number_in(dir / "helper.pid");
    }
    ASSERT_NE(signer, 0) << "the signing command never started";
    ASSERT_NE(helper, 0);
    bool temporary = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        temporary = temporary || entry.path().filename().string().starts_with(".u.bin.");
    EXPECT_TRUE(temporary) << "no temporary file to remove";

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(tool, GetParam().signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(tool, &status, 0), tool);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
    // Ended by the signal, as it would have been without the cleaning up.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().signal) << "status " << status;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".u.bin.") || name == "u.bin") << name << " was left behind";
    }
    // The signing command's whole process group is gone.
    for (int i = 0; i < 100 && (running(signer) || running(helper)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(running(signer)) << "the signing command runs on";
    EXPECT_FALSE(running(helper)) << "what the signing command started runs on";
    if (running(helper)) ::kill(helper, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Signals, CreateCancel,
                         testing::Values(CancelCase{"interrupt", SIGINT}, CancelCase{"terminate", SIGTERM},
                                         CancelCase{"hang_up", SIGHUP}),
                         test::ParamName());

}  // namespace
