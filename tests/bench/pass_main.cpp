// One bundle pass of the device program's code on the real kernel, and
// nothing else: the program whose instructions scripts/bench counts on the
// reader's processor under the user-mode emulator (docs/benchmarks.md).
//
//   qm_bench_pass check BUNDLE                  the check pass and verdict
//   qm_bench_pass unbundle BUNDLE DEST          check pass, then install pass onto DEST
//   qm_bench_pass parts BUNDLE                  only the bundle taken apart for the kernels
//   qm_bench_pass unbundle-kernels BUNDLE DEST  the same, then both passes' bare work
//   qm_bench_pass boot-check IMAGE              the check pass's proof that a kernel would
//                                               boot, over the file read in the pass's pieces
//
// The bare work's count is the difference of the last two. Exit status 0
// when the pass succeeded. The passes' console lines go to the standard
// output and error as on the device.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kernels.h"
#include "passes.h"
#include "sys/linux_kernel.h"
#include "update/boot_image_check.h"
#include "update/unbundle_common.h"

namespace {

// The whole file is read first, so that the count of the check alone is
// the difference to a run that only reads (boot-check with an empty
// image is that run's baseline: the read costs little beside it).
bool boot_check(const char* path) {
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) return false;
    std::vector<uint8_t> bytes;
    uint8_t piece[65536];
    for (ssize_t n; (n = ::read(fd, piece, sizeof piece)) > 0;) bytes.insert(bytes.end(), piece, piece + n);
    ::close(fd);
    qm::boot_image_check check{};
    qm::boot_image_check_start(check, qm::image_uimage);
    for (size_t at = 0; at < bytes.size(); at += qm::bundle_output_block)
        qm::boot_image_check_feed(check, {bytes.data() + at, std::min(qm::bundle_output_block, bytes.size() - at)});
    const char* refusal = qm::boot_image_check_end(check);
    std::printf("%s\n", refusal != nullptr ? refusal : "it would boot");
    return refusal == nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    static sys::LinuxKernel kernel;
    sys::install(kernel);
    const std::string what = argc >= 2 ? argv[1] : "";
    if (argc == 3 && what == "check") return bench::check_pass(argv[2]) ? 0 : 1;
    if (argc == 4 && what == "unbundle") return bench::unbundle(argv[2], argv[3]) ? 0 : 1;
    if (argc == 3 && what == "boot-check") return boot_check(argv[2]) ? 0 : 1;
    if ((argc == 3 && what == "parts") || (argc == 4 && what == "unbundle-kernels")) {
        bench::bundle_parts parts;
        parts.path = argv[2];
        if (!bench::load_parts(parts)) return 1;
        return what == "parts" || bench::unbundle_kernels(parts, argv[3]) ? 0 : 1;
    }
    std::fprintf(stderr,
                 "usage: qm_bench_pass check BUNDLE | unbundle BUNDLE DEST | parts BUNDLE"
                 " | unbundle-kernels BUNDLE DEST | boot-check IMAGE\n");
    return 2;
}
