// mkbundle's command line as the ecosystem's tools read theirs: --help on
// every command, --opt=value, "--", short options run together, errors that
// name the file and the cause, and with --json always one document, with
// an "error" field when the command could not do its work.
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

struct LineCase {
    const char* name;
    std::string args;
    int status;
    std::string out;  // a part of the standard output ("" for none)
    std::string err;  // a part of the standard error stream ("" for none)
};

class CommandLine : public testing::TestWithParam<LineCase> {};

// Each case runs in a directory with images and a bundle u.bin of them.
TEST_P(CommandLine, AsTheEcosystemReadsIt) {
    const LineCase& c = GetParam();
    test::TempDir dir;
    write_file(dir / "k.img", test::kernel_bytes(30000, 1));
    write_file(dir / "notes.txt", "notes\n");
    write_file(dir / "u.bin", bundle::make_bundle({{"imx35_selda/uImage", test::kernel_bytes(30000, 1)},
                                                    {"imx35_selda/uImage.sig",
                                                     test::dev_key(1).sign(test::kernel_bytes(30000, 1))},
                                                    {"odd\nname\tof\\a member", "x"}}));
    const test::CommandRun r = run_in(dir, mkbundle + " " + c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_PRED2(contains, r.out, c.out);
    EXPECT_PRED2(contains, r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(
        LineCase{"create_help", "create --help", 0, "usage: mkbundle create [OPTION]... --out FILE NAME=PATH...\n", ""},
        LineCase{"verify_help", "verify --help", 0, "usage: mkbundle verify [OPTION]... FILE\n", ""},
        LineCase{"list_help", "list -h", 0, "usage: mkbundle list [OPTION]... FILE\n", ""},
        LineCase{"extract_help", "extract --help", 0, "usage: mkbundle extract FILE DIR\n", ""},
        LineCase{"keygen_help", "keygen --help", 0, "usage: mkbundle keygen --bits 1024|2048 --out KEY.pem\n", ""},
        // The help says what the tool does, and promises no default it
        // does not keep.
        LineCase{"tool_help", "--help", 0, "Makes, signs, lists, verifies and extracts the update bundles", ""},
        LineCase{"development_key_only_in_the_build_tree", "create --help", 0,
                 "Only the mkbundle of a build tree signs with\nthe development key 1", ""},
        LineCase{"option_with_equals", "create --out=v.bin --family=selda imx35_selda/uImage=k.img", 0,
                 "imx35_selda/uImage.sig: signature of imx35_selda/uImage", ""},
        LineCase{"short_options_together", "verify -jf selda u.bin", 1, "\"verdict\": \"not authorised\"", ""},
        LineCase{"short_option_with_its_value_attached", "verify -fselda --allow-other='odd\nname\tof\\a member' u.bin",
                 0, "u.bin is authorised to install on the selda family", ""},
        // After "--" a member may begin with a dash.
        LineCase{"operands_after_double_dash",
                 "create -o v.bin --allow-other -notes -- imx35_selda/uImage=k.img -notes=notes.txt", 0,
                 "-notes <- notes.txt", ""},
        LineCase{"double_dash_ends_the_options", "verify -- --json", 1, "", "mkbundle: --json: No such file or directory"},
        LineCase{"option_without_its_value", "create --out", 2, "", "mkbundle: option --out needs a value"},
        LineCase{"value_to_an_option_without_one", "verify --json=yes u.bin", 2, "",
                 "mkbundle: option --json takes no value (see mkbundle verify --help)"},
        LineCase{"unknown_option", "verify --frobnicate u.bin", 2, "", "mkbundle: unknown option --frobnicate"},
        LineCase{"unknown_short_option", "list -x u.bin", 2, "", "mkbundle: unknown option -x"},
        LineCase{"missing_key_file", "create -o v.bin --key nokey.pem imx35_selda/uImage=k.img", 1, "",
                 "mkbundle: nokey.pem: cannot read the private key: No such file or directory\n"},
        LineCase{"missing_public_key_file", "verify --pubkey nokey.pub.pem u.bin", 1, "",
                 "mkbundle: nokey.pub.pem: cannot read the key: No such file or directory\n"},
        // A name with a line feed, a tab and a backslash stays on one line
        // and in one field, and tells its bytes back.
        LineCase{"list_escapes_member_names", "list --family selda u.bin", 0,
                 "\nodd\\nname\\tof\\\\a member\t1\tother\t", ""}),
    test::ParamName());

struct JsonFailure {
    const char* name;
    std::string args;
    int status;
    std::string error;
};

class JsonOnFailure : public testing::TestWithParam<JsonFailure> {};

TEST_P(JsonOnFailure, IsADocumentWithTheError) {
    const JsonFailure& c = GetParam();
    test::TempDir dir;
    write_file(dir / "not-a-bundle", "hello\n");
    const test::CommandRun r = run_in(dir, mkbundle + " " + c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(test::json_value(r.out, "d['error']"), "\"" + c.error + "\"") << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonOnFailure,
    testing::Values(JsonFailure{"unreadable_bundle_verify", "verify --json absent.bin", 1,
                                "absent.bin: No such file or directory"},
                    JsonFailure{"unreadable_bundle_list", "list --json absent.bin", 1,
                                "absent.bin: No such file or directory"},
                    JsonFailure{"not_a_bundle", "verify --json not-a-bundle", 1, "not-a-bundle: not a readable bundle"},
                    JsonFailure{"bad_public_key", "verify --json --pubkey not-a-bundle not-a-bundle", 1,
                                "not-a-bundle: cannot read the key: PK - Invalid key tag or value"},
                    JsonFailure{"usage_error", "verify -j --frobnicate x.bin", 2, "unknown option --frobnicate"}),
    test::ParamName());

}  // namespace
