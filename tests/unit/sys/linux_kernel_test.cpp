// The two calls of sys::LinuxKernel that do not go through the C library's
// functions of the same name (they would fail on the reader's 2.6.35):
// directories read with getdents64, and fstat, which is the fstat64 system
// call on 32-bit ARM. Both are checked against the C library's own answers.
#include "sys/linux_kernel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/testdir.h"

namespace {

TEST(LinuxKernel, DirectoryListsEveryEntryOnceAcrossManyReads) {
    test::TempDir dir;
    // About 20 KB of records: several reads of the directory.
    std::map<std::string, int> expected = {{".", 1}, {"..", 1}};
    for (int i = 0; i < 300; ++i) {
        const std::string name = "entry-" + std::to_string(i) + std::string(static_cast<size_t>(i % 60), 'x');
        test::write_file(dir / name, "");
        expected[name] = 1;
    }
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    expected["folder"] = 1;

    sys::LinuxKernel linux_kernel;
    auto entries = linux_kernel.opendir(dir.path().c_str());
    ASSERT_NE(entries, nullptr);
    std::map<std::string, int> seen;
    std::string name;
    int result = 0;
    while ((result = entries->next(name)) > 0) ++seen[name];
    EXPECT_EQ(result, 0);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(entries->next(name), 0) << "the end stays the end";
}

TEST(LinuxKernel, DirectoryThatIsNotOneIsNotOpened) {
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    sys::LinuxKernel linux_kernel;
    errno = 0;
    EXPECT_EQ(linux_kernel.opendir((dir / "file").c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(linux_kernel.opendir((dir / "missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(LinuxKernel, FstatAnswersAsStatOfTheSamePath) {
    test::TempDir dir;
    test::write_file(dir / "data", std::string(123457, 'd'));
    sys::LinuxKernel linux_kernel;
    for (const std::string& path : {dir / "data", dir.path(), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        struct stat by_fd {};
        struct stat by_path {};
        EXPECT_EQ(linux_kernel.fstat(fd, &by_fd), 0);
        ::close(fd);
        ASSERT_EQ(::stat(path.c_str(), &by_path), 0);
        EXPECT_EQ(by_fd.st_mode, by_path.st_mode);
        EXPECT_EQ(by_fd.st_size, by_path.st_size);
        EXPECT_EQ(by_fd.st_rdev, by_path.st_rdev);
        EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
        EXPECT_EQ(by_fd.st_nlink, by_path.st_nlink);
        EXPECT_EQ(by_fd.st_mtim.tv_sec, by_path.st_mtim.tv_sec);
    }
    struct stat status {};
    EXPECT_EQ(linux_kernel.fstat(-1, &status), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
