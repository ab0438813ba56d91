// docs/codes.md, installed with the host tools for support, has a row for
// every code the reader shows on its panel or writes in its log, with the
// same words the log gives it.
#include <string>

#include <gtest/gtest.h>

#include "boot/handoff.h"
#include "boot/quillmar.h"
#include "storage/block_check.h"
#include "support/testdir.h"
#include "update/update.h"
#include "update/update_log.h"

namespace {

TEST(PanelCodes, EveryCodeHasItsRowInTheDocument) {
    const std::string doc = test::read_file(std::string(QM_TEST_SOURCE_DIR) + "/../docs/codes.md");
    ASSERT_FALSE(doc.empty());
    for (const int code : {qm::update_ok, qm::update_no_gauge, qm::update_failed, qm::update_too_many_bundles,
                           qm::update_battery_low, qm::update_given_up, qm::update_held,
                           qm::boot_error_unreadable_device, qm::boot_error_handoff_failed,
                           qm::boot_error_reset_unfinished}) {
        char row[16];
        std::snprintf(row, sizeof row, "\n| %04d |", code);
        EXPECT_NE(doc.find(row), std::string::npos) << "no row for code " << code;
        if (code < qm::boot_error_unreadable_device) {
            EXPECT_NE(qm::update_code_words(code), "a code this program does not know") << code;
        }
    }
}

}  // namespace
