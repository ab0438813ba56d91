#include "sys/linux_kernel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace sys {

namespace {

// The reader's kernel is 2.6.35 (docs/arm.md, "The oldest kernel"). The C
// library is built for 3.2 and later: where it asks for a later system call
// and the kernel answers ENOSYS it falls back to an older one, but one of
// its fallbacks passes a flag that 2.6.35 refuses with EINVAL: fstat, and
// opendir, which calls it, ask fstatat64 with AT_EMPTY_PATH (2.6.39) once
// statx (4.11) is missing, so on the reader every fstat and every opendir
// would fail. Directories are read with getdents64 here, and fstat
// is the fstat64 system call where there is one (32-bit ARM).

// The entries of a directory, read with getdents64 a buffer at a time.
class LinuxDirectory final : public Directory {
public:
    explicit LinuxDirectory(int fd) : fd_(fd) {}
    ~LinuxDirectory() override { ::close(fd_); }
    LinuxDirectory(const LinuxDirectory&) = delete;
    LinuxDirectory& operator=(const LinuxDirectory&) = delete;

    int next(std::string& name) override {
        if (at_ == filled_) {
            const ssize_t got = ::getdents64(fd_, buffer_.data(), buffer_.size());
            if (got <= 0) return got == 0 ? 0 : -1;
            at_ = 0;
            filled_ = static_cast<size_t>(got);
        }
        // Each record: inode, offset, record length, type, then the name
        // with its terminating zero.
        unsigned short length = 0;
        std::memcpy(&length, buffer_.data() + at_ + offsetof(dirent64, d_reclen), sizeof length);
        if (length <= offsetof(dirent64, d_name) || length > filled_ - at_) {
            errno = EIO;
            return -1;
        }
        name = buffer_.data() + at_ + offsetof(dirent64, d_name);
        at_ += length;
        return 1;
    }

private:
    int fd_;
    std::array<char, 4096> buffer_{};
    size_t at_ = 0;
    size_t filled_ = 0;
};

}  // namespace

int LinuxKernel::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t LinuxKernel::read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t LinuxKernel::write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
off_t LinuxKernel::lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int LinuxKernel::close(int fd) { return ::close(fd); }
int LinuxKernel::fsync(int fd) { return ::fsync(fd); }
int LinuxKernel::fdatasync(int fd) { return ::fdatasync(fd); }
int LinuxKernel::sync_file_range(int fd, off_t offset, off_t count, unsigned int flags) {
    return ::sync_file_range(fd, offset, count, flags);
}
int LinuxKernel::ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int LinuxKernel::fcntl_setfd(int fd, int fd_flags) { return ::fcntl(fd, F_SETFD, fd_flags); }

int LinuxKernel::stat(const char* path, struct stat* st) { return ::stat(path, st); }
int LinuxKernel::lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
#ifdef SYS_fstat64
// The kernel's record of fstat64 is struct stat of a 32-bit program built
// with 64-bit file offsets and 32-bit times.
static_assert(sizeof(struct stat) == 104 && offsetof(struct stat, st_mode) == 16 &&
              offsetof(struct stat, st_rdev) == 32 && offsetof(struct stat, st_size) == 48 &&
              offsetof(struct stat, st_mtim) == 80);
int LinuxKernel::fstat(int fd, struct stat* st) { return static_cast<int>(::syscall(SYS_fstat64, fd, st)); }
#else
int LinuxKernel::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
#endif

std::unique_ptr<Directory> LinuxKernel::opendir(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<LinuxDirectory>(fd);
}

int LinuxKernel::unlink(const char* path) { return ::unlink(path); }
int LinuxKernel::rename(const char* from, const char* to) { return ::rename(from, to); }
int LinuxKernel::remove(const char* path) { return ::remove(path); }
int LinuxKernel::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int LinuxKernel::rmdir(const char* path) { return ::rmdir(path); }
int LinuxKernel::access(const char* path, int mode) { return ::access(path, mode); }
ssize_t LinuxKernel::readlink(const char* path, char* buf, size_t size) {
    return ::readlink(path, buf, size);
}
int LinuxKernel::mount(const char* source, const char* target, const char* fstype,
                       unsigned long flags, const void* data) {
    return ::mount(source, target, fstype, flags, data);
}
int LinuxKernel::umount2(const char* target, int flags) { return ::umount2(target, flags); }
void LinuxKernel::sync() { ::sync(); }
int LinuxKernel::statfs(const char* path, struct statfs* buf) { return ::statfs(path, buf); }

void* LinuxKernel::mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(addr, length, prot, flags, fd, offset);
}
int LinuxKernel::munmap(void* addr, size_t length) { return ::munmap(addr, length); }

int LinuxKernel::init_module(const void* image, unsigned long length, const char* params) {
    return static_cast<int>(::syscall(SYS_init_module, image, length, params));
}
int LinuxKernel::delete_module(const char* name, unsigned int flags) {
    return static_cast<int>(::syscall(SYS_delete_module, name, flags));
}
int LinuxKernel::reboot(int cmd) { return ::reboot(cmd); }
int LinuxKernel::klogctl(int type, char* buf, int length) { return ::klogctl(type, buf, length); }
int LinuxKernel::uname(struct utsname* buf) { return ::uname(buf); }

int LinuxKernel::select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                        struct timeval* timeout) {
    return ::select(nfds, readfds, writefds, exceptfds, timeout);
}
unsigned int LinuxKernel::alarm(unsigned int seconds) { return ::alarm(seconds); }
int LinuxKernel::sigaction(int signum, const struct sigaction* act, struct sigaction* old) {
    return ::sigaction(signum, act, old);
}
time_t LinuxKernel::time(time_t* out) { return ::time(out); }
int LinuxKernel::gettimeofday(struct timeval* tv) { return ::gettimeofday(tv, nullptr); }
int LinuxKernel::clock_gettime(clockid_t clock, struct timespec* ts) { return ::clock_gettime(clock, ts); }
unsigned int LinuxKernel::sleep(unsigned int seconds) { return ::sleep(seconds); }
int LinuxKernel::usleep(useconds_t usec) { return ::usleep(usec); }

int LinuxKernel::execv(const char* path, char* const argv[]) { return ::execv(path, argv); }
int LinuxKernel::system(const char* command) { return std::system(command); }
void LinuxKernel::exit(int status) { std::exit(status); }

}  // namespace sys
