// What a release engineer signs is what the readers install: create refuses,
// before it signs or writes anything, what a reader would not install, and
// verify reports the same findings (in JSON too, each with its reason),
// with "nothing to install" for a bundle that installs nothing.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle_fixture.h"
#include "support/command_run.h"
#include "support/json_query.h"
#include "support/param_name.h"

namespace {

using test::contains;
using test::run_in;
using test::write_file;

const std::string mkbundle = QM_MKBUNDLE;

// Images of both families, good and bad, in a fresh directory.
struct Images {
    test::TempDir dir;
    Images() {
        const std::string plain = test::image_bytes(200000, 3);
        const std::string gz = bundle::gzip(plain);
        write_file(dir / "k.img", test::kernel_bytes(90000, 1));
        write_file(dir / "ub.bin", test::bootloader_bytes(30000, 2));
        write_file(dir / "rootfs.img.gz", gz);
        write_file(dir / "notes.txt", "notes\n");
        write_file(dir / "empty", "");
        write_file(dir / "random", test::image_bytes(90000, 4));
        write_file(dir / "cut.gz", gz.substr(0, gz.size() - 100));
        write_file(dir / "diags.img", plain);
    }
    size_t files() const {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) n += entry.is_regular_file();
        return n;
    }
};

struct CreateCase {
    const char* name;
    std::string args;
    std::string refusal;  // a line of the standard error stream; empty when the bundle is made
};

class CreateChecks : public testing::TestWithParam<CreateCase> {};

TEST_P(CreateChecks, RefusesWhatAReaderWouldNotInstallAndWritesNothing) {
    const CreateCase& c = GetParam();
    Images images;
    const size_t before = images.files();
    const test::CommandRun r = run_in(images.dir, mkbundle + " create --out u.bin " + c.args);
    if (c.refusal.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::filesystem::exists(images.dir / "u.bin"));
        // What create made, verify authorises (a member allowed to one is
        // allowed to the other).
        const test::CommandRun v = run_in(images.dir, mkbundle + " verify --allow-other README u.bin");
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        return;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_PRED2(contains, r.err, "mkbundle: " + c.refusal + "\n");
    EXPECT_PRED2(contains, r.err, "mkbundle: nothing written: ");
    EXPECT_EQ(images.files(), before) << "a file was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Members, CreateChecks,
    testing::Values(
        CreateCase{"name_in_the_wrong_case", "imx35_selda/uImage=k.img Rootfs.img.gz=rootfs.img.gz",
                   "REFUSED (selda): Rootfs.img.gz: the selda family installs no member of this name "
                   "(--allow-other Rootfs.img.gz packs it all the same)"},
        CreateCase{"kernel_name_in_the_wrong_case", "imx35_selda/uimage=k.img rootfs.img.gz=rootfs.img.gz",
                   "REFUSED (orvik): imx35_selda/uimage: the orvik family installs no member of this name "
                   "(--allow-other imx35_selda/uimage packs it all the same)"},
        CreateCase{"top_level_kernel_on_the_mmc_boot_family", "--family selda uImage=k.img rootfs.img.gz=rootfs.img.gz",
                   "REFUSED (selda): uImage: the selda family installs no member of this name "
                   "(--allow-other uImage packs it all the same)"},
        CreateCase{"only_a_text", "update-notes.dat=notes.txt",
                   "REFUSED (selda): nothing to install: no member is an image the selda family installs"},
        CreateCase{"only_other_members_allowed", "--allow-other README README=notes.txt",
                   "REFUSED (orvik): nothing to install: no member is an image the orvik family installs"},
        CreateCase{"empty_image", "imx35_selda/uImage=k.img rootfs.img.gz=empty",
                   "REFUSED: rootfs.img.gz: an empty image: the reader takes it as missing and installs nothing"},
        CreateCase{"random_bytes_as_kernel", "imx35_selda/uImage=random",
                   "REFUSED: imx35_selda/uImage: it would not boot: it is not a uImage (no uImage magic)"},
        CreateCase{"boot_loader_without_descriptor", "u-boot.bin=random",
                   "REFUSED: u-boot.bin: it would not boot: it has no boot-loader descriptor (no \"BMGK\" at byte 40)"},
        CreateCase{"kernel_as_boot_loader", "imx35_selda/u-boot.bin=k.img",
                   "REFUSED: imx35_selda/u-boot.bin: it would not boot: it has no boot-loader descriptor (no \"BMGK\" "
                   "at byte 40)"},
        CreateCase{"root_file_system_that_is_not_gzip", "rootfs.img.gz=diags.img",
                   "REFUSED: rootfs.img.gz: it is not gzip: the reader inflates a root file system onto its partition"},
        CreateCase{"root_file_system_cut_short", "rootfs.img.gz=cut.gz",
                   "REFUSED: rootfs.img.gz: it is not one whole gzip stream, so the reader could not install it "
                   "whole: unexpected end of file"},
        CreateCase{"gzip_diagnostics_image_cut_short", "diagsfs.img=cut.gz",
                   "REFUSED: diagsfs.img: it is not one whole gzip stream, so the reader could not install it "
                   "whole: unexpected end of file"},
        CreateCase{"other_member_allowed", "--allow-other README imx35_selda/uImage=k.img README=notes.txt", ""},
        CreateCase{"plain_diagnostics_image", "diagsfs.img=diags.img", ""},
        CreateCase{"every_image_of_the_mmc_boot_family",
                   "imx35_selda/uImage=k.img imx35_selda/u-boot.bin=ub.bin rootfs.img.gz=rootfs.img.gz "
                   "update-notes.dat=notes.txt",
                   ""},
        CreateCase{"every_image_of_the_nor_boot_family",
                   "uImage=k.img u-boot.bin=ub.bin rootfs.img.gz=rootfs.img.gz diagsfs.img=diags.img", ""}),
    test::ParamName());

// Names only one family installs, of both families in one bundle: create
// cannot tell which readers it is for and asks.
TEST(CreateChecks, NamesOfBothFamiliesNeedTheFamily) {
    Images images;
    const test::CommandRun r = run_in(images.dir, mkbundle + " create --out u.bin imx35_selda/u-boot.bin=ub.bin "
                                                             "u-boot.bin=ub.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_PRED2(contains, r.err,
                 "mkbundle: the member names are of both families ('imx35_selda/u-boot.bin' only the selda family "
                 "installs, 'u-boot.bin' only the orvik family): give --family\n");
    EXPECT_FALSE(std::filesystem::exists(images.dir / "u.bin"));
}

// ---- verify ------------------------------------------------------------------

std::vector<bundle::member> signed_members(const std::vector<bundle::member>& images) {
    std::vector<bundle::member> members;
    for (const bundle::member& m : images) {
        members.push_back(m);
        std::string warning;
        const std::string sig = bundle::signature_name_for(bundle::family::selda, m.name, warning);
        if (bundle::image_type_of(bundle::family::selda, m.name) != qm::image_none && !m.data.empty())
            members.push_back({sig, test::dev_key(1).sign(m.data)});
    }
    return members;
}

struct VerifyCase {
    const char* name;
    std::vector<bundle::member> members;  // signed as the selda family pairs them
    std::string options;
    int status;
    std::string verdict;  // JSON "verdict"
    std::string line;     // of the standard output
    std::string finding;  // the first finding as JSON [family, member, reason]; empty: none
};

class VerifyChecks : public testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyChecks, ReportsTheFindingsOfCreateWithTheirReasons) {
    const VerifyCase& c = GetParam();
    test::TempDir dir;
    write_file(dir / "u.bin", bundle::make_bundle(signed_members(c.members)));
    const test::CommandRun text = run_in(dir, mkbundle + " verify " + c.options + " u.bin");
    EXPECT_EQ(text.status, c.status) << text.out << text.err;
    EXPECT_PRED2(contains, text.out, c.line);
    const test::CommandRun json = run_in(dir, mkbundle + " verify --json " + c.options + " u.bin");
    EXPECT_EQ(json.status, c.status);
    const std::vector<std::string> got = test::json_values(
        json.out, {"d['verdict']", "[[f['family'], f['member'], f['reason']] for f in d['findings']][:1]",
                   "d['authorised']", "d['error']"});
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "\"" + c.verdict + "\"");
    EXPECT_EQ(got[1], c.finding.empty() ? "[]" : "[[" + c.finding + "]]");
    EXPECT_EQ(got[2], c.status == 0 ? "true" : "false");
    EXPECT_EQ(got[3], "null") << "a verdict was made";
}

const std::string kernel = test::kernel_bytes(70000, 5);
const std::string loader = test::bootloader_bytes(20000, 6);
const std::string rootfs = bundle::gzip(test::image_bytes(100000, 7));

INSTANTIATE_TEST_SUITE_P(
    Bundles, VerifyChecks,
    testing::Values(
        VerifyCase{"mmc_boot_bundle",
                   {{"imx35_selda/uImage", kernel}, {"imx35_selda/u-boot.bin", loader}, {"rootfs.img.gz", rootfs}},
                   "",
                   0,
                   "authorised",
                   "mkbundle: u.bin is authorised to install on the selda family\n",
                   ""},
        // A NOR-boot reader would install the kernel and the root file
        // system and skip the boot loader it does not know.
        VerifyCase{"mmc_boot_bundle_for_the_nor_boot_family",
                   {{"imx35_selda/uImage", kernel}, {"imx35_selda/u-boot.bin", loader}, {"rootfs.img.gz", rootfs}},
                   "--family orvik",
                   1,
                   "not authorised",
                   "mkbundle: u.bin is NOT authorised to install on the orvik family\n",
                   R"j("orvik", "imx35_selda/u-boot.bin", "the orvik family installs no member of this name )j"
                   R"j((--allow-other imx35_selda/u-boot.bin packs it all the same)")j"},
        VerifyCase{"only_unknown_names",
                   {{"Rootfs.img.gz", rootfs}, {"imx35_selda/uimage", kernel}},
                   "--family selda",
                   1,
                   "not authorised",
                   "mkbundle: u.bin is NOT authorised to install on the selda family\n",
                   R"j("selda", "Rootfs.img.gz", "the selda family installs no member of this name )j"
                   R"j((--allow-other Rootfs.img.gz packs it all the same)")j"},
        VerifyCase{"nothing_but_a_text",
                   {{"update-notes.dat", "notes\n"}},
                   "",
                   1,
                   "nothing to install",
                   "mkbundle: u.bin has nothing to install on the selda family\n",
                   R"j("selda", null, "nothing to install: no member is an image the selda family installs")j"},
        VerifyCase{"other_member_allowed",
                   {{"imx35_selda/uImage", kernel}, {"README", "x"}},
                   "--family selda --allow-other README",
                   0,
                   "authorised",
                   "mkbundle: u.bin is authorised to install on the selda family\n",
                   ""},
        VerifyCase{"empty_image",
                   {{"imx35_selda/uImage", kernel}, {"rootfs.img.gz", ""}},
                   "--family selda",
                   1,
                   "not authorised",
                   "mkbundle: u.bin is NOT authorised to install on the selda family\n",
                   R"j(null, "rootfs.img.gz", "an empty image: the reader takes it as missing and installs nothing")j"},
        VerifyCase{"signed_random_bytes_as_kernel",
                   {{"imx35_selda/uImage", test::image_bytes(70000, 8)}},
                   "--family selda",
                   1,
                   "not authorised",
                   "mkbundle: u.bin is NOT authorised to install on the selda family\n",
                   R"j("selda", "imx35_selda/uImage", "it would not boot: it is not a uImage (no uImage magic)")j"},
        VerifyCase{"signed_root_file_system_that_is_not_gzip",
                   {{"rootfs.img.gz", test::image_bytes(70000, 9)}},
                   "--family selda",
                   1,
                   "not authorised",
                   "mkbundle: u.bin is NOT authorised to install on the selda family\n",
                   R"j("selda", "rootfs.img.gz", "it cannot be installed whole: incorrect header check")j"}),
    test::ParamName());

}  // namespace
