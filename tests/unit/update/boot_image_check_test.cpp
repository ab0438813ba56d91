// The proof that a kernel or boot loader would boot, taken on its bytes in
// pieces as the check pass sees them, and the check pass refusing a signed
// one that would not.
#include "update/boot_image_check.h"

#include <string>

#include <gtest/gtest.h>

#include "bundle_fixture.h"
#include "support/param_name.h"

namespace {

using test::contains;

const std::string kernel = test::kernel_bytes(70000, 11);
const std::string loader = test::bootloader_bytes(9000, 12);

std::string changed(std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    return bytes;
}

struct ImageCase {
    const char* name;
    int type;
    std::string bytes;
    const char* refusal;  // null: it would boot
};

class BootImage : public testing::TestWithParam<ImageCase> {};

// The verdict is the same whatever the pieces: one byte at a time, pieces
// that end inside the header, and the whole image at once.
TEST_P(BootImage, VerdictInAnyPieces) {
    const ImageCase& c = GetParam();
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{4096}, c.bytes.size() + 1}) {
        qm::boot_image_check check{};
        qm::boot_image_check_start(check, c.type);
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
        for (size_t at = 0; at < c.bytes.size(); at += piece)
            qm::boot_image_check_feed(check, {bytes + at, std::min(piece, c.bytes.size() - at)});
        const char* refusal = qm::boot_image_check_end(check);
        if (c.refusal == nullptr) {
            EXPECT_EQ(refusal, nullptr) << "pieces of " << piece << ": " << refusal;
        } else {
            ASSERT_NE(refusal, nullptr) << "pieces of " << piece;
            EXPECT_STREQ(refusal, c.refusal) << "pieces of " << piece;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, BootImage,
    testing::Values(
        ImageCase{"kernel", qm::image_uimage, kernel, nullptr},
        // Bytes behind the data its header gives are not looked at, as where
        // the kernel lies (the rest of a flash partition).
        ImageCase{"kernel_with_bytes_behind_its_data", qm::image_uimage, kernel + "trailing", nullptr},
        ImageCase{"random_bytes_as_kernel", qm::image_uimage, test::image_bytes(70000, 11),
                  "it is not a uImage (no uImage magic)"},
        ImageCase{"kernel_header_changed", qm::image_uimage, changed(kernel, 40), "its uImage header CRC is wrong"},
        ImageCase{"kernel_data_changed", qm::image_uimage, changed(kernel, 69999), "its uImage data CRC is wrong"},
        ImageCase{"kernel_cut_short", qm::image_uimage, kernel.substr(0, 69999),
                  "its data ends before the size its uImage header gives"},
        ImageCase{"kernel_shorter_than_a_header", qm::image_uimage, kernel.substr(0, 63),
                  "it is shorter than a uImage header"},
        ImageCase{"boot_loader_as_kernel", qm::image_uimage, loader, "it is not a uImage (no uImage magic)"},
        ImageCase{"boot_loader", qm::image_uboot, loader, nullptr},
        ImageCase{"boot_loader_with_bytes_behind_its_length", qm::image_uboot, loader + std::string(300, '\xff'),
                  nullptr},
        ImageCase{"kernel_as_boot_loader", qm::image_uboot, kernel,
                  "it has no boot-loader descriptor (no \"BMGK\" at byte 40)"},
        ImageCase{"boot_loader_changed", qm::image_uboot, changed(loader, 8999), "its boot-loader CRC is wrong"},
        ImageCase{"boot_loader_crc_field_changed", qm::image_uboot, changed(loader, 37), "its boot-loader CRC is wrong"},
        ImageCase{"boot_loader_cut_short", qm::image_uboot, loader.substr(0, 8999),
                  "it ends before the length its boot-loader descriptor gives"},
        ImageCase{"boot_loader_shorter_than_its_descriptor", qm::image_uboot, loader.substr(0, 43),
                  "it is shorter than a boot-loader descriptor"}),
    test::ParamName());

// The same image files, where they lie, get the same verdicts from the
// device's own check of a stored image.
TEST(BootImage, AgreesWithTheCheckOfAStoredImage) {
    for (const auto& [bytes, intact] : {std::pair{kernel, 1}, std::pair{loader, 1}, std::pair{changed(kernel, 500), 0},
                                        std::pair{changed(loader, 500), 0}}) {
        test::SimDevice device;
        test::write_file(device.host("image"), bytes);
        EXPECT_EQ(qm::check_object("/image", "x"), intact) << device.console();
    }
}

// The check pass refuses a signed kernel that would not boot, says why,
// and makes no verdict of authorised.
TEST(BootImage, CheckPassRefusesASignedKernelThatWouldNotBoot) {
    const std::string bad = changed(kernel, 30000);
    const test::CheckRun run = test::check_bundle(bundle::make_bundle(
        {{"imx35_selda/uImage", bad}, {"imx35_selda/uImage.sig", test::dev_key(1).sign(bad)}}));
    EXPECT_EQ(run.pass, 1);
    EXPECT_EQ(run.authorised, 0);
    EXPECT_PRED2(contains, run.console, "ERROR:UImage:imx35_selda/uImage would not boot: its uImage data CRC is wrong\n");
    EXPECT_PRED2(contains, run.console, "INFO:UImage:Present siglen=128 sigpassed=Yes\n");
    EXPECT_STREQ(run.checks[qm::image_uimage].refusal, "its uImage data CRC is wrong");
}

}  // namespace
