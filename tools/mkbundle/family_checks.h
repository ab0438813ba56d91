// What a release engineer signs is what the readers install: the families a
// bundle is for, what each does with a member name, and what `create` and
// `verify` refuse. Each image file is checked with the device's own checks:
// a kernel and a boot loader must be images that would boot
// (update/boot_image_check.h), a root file system one whole gzip stream
// (and a diagnostics image, when it is gzip), and each must fit where the
// family puts it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bundle_writer.h"
#include "update/signing.h"

namespace mkbundle {

// The families a bundle is made or checked for.
enum class families { selda, orvik, both };
[[nodiscard]] bool families_from_name(std::string_view name, families& out);
[[nodiscard]] const char* families_name(families f);
[[nodiscard]] std::vector<bundle::family> each_family(families f);
[[nodiscard]] const char* family_name(bundle::family f);

// What a family's reader does with a member of a name.
enum class member_use {
    image,              // installs it as an image of its type
    text,               // shows it on the console (update*.dat)
    signature,          // takes it as the signature of an image type
    ignored_signature,  // a signature it pairs with no image type
    nowhere,            // installs it nowhere
};
[[nodiscard]] member_use use_of(bundle::family f, const std::string& name);

// The families the names are for: the one whose reader alone installs some
// of them (a kernel or boot loader under that family's names), else both.
// Names in allowed and names no family installs decide nothing. False with
// the reason when some names are one family's own and some the other's.
[[nodiscard]] bool families_of_names(const std::vector<std::string>& names, const std::set<std::string>& allowed,
                                     families& out, std::string& error);

// Something create or verify refuses: the member it is about (empty for the
// bundle as a whole) and why.
struct finding {
    std::string family;  // the family it holds for
    std::string member;
    std::string reason;
};

// Adds a finding unless it is there already (both families can find the
// same of one file).
void add_finding(std::vector<finding>& findings, finding f);

// A finding as one line: "REFUSED (FAMILY): MEMBER: REASON".
[[nodiscard]] std::string finding_text(const finding& f);

// A member name on a line of its own: nothing in it can end the line or a
// tab-separated field, and the escapes (\\, \n, \t, \r, \xHH) tell its
// bytes back.
[[nodiscard]] std::string escaped(std::string_view name);

// The NOR flash partitions of the orvik family's readers: a tool has no
// device to ask, so it is told, or takes the family's usual sizes.
struct nor_sizes {
    uint64_t kernel = 3 << 20;
    uint64_t bootloader = 256 << 10;
};

// Bytes the destination of an image type holds on a family, 0 when no tool
// can know.
[[nodiscard]] uint64_t image_room(bundle::family f, int type, const nor_sizes& nor);

// A member name as the families see it: refused unless allowed when a
// family installs it nowhere or pairs it with no image, and an empty image.
void check_member_name(bundle::family f, const std::string& name, uint64_t size, const std::set<std::string>& allowed,
                       std::vector<finding>& findings);

// The bundle installs no image on the family.
void check_something_to_install(bundle::family f, uint32_t images, std::vector<finding>& findings);

// The file an image member is made of (create): whether the reader can
// install it whole and whether it would boot. Stops early when a cancel is
// asked for (cancel.h); false then.
[[nodiscard]] bool check_image_file(const std::vector<bundle::family>& families, const nor_sizes& nor,
                                    const std::string& name, const std::string& path, std::vector<finding>& findings);

// The images the check pass of a family refused, and the signatures that
// did not verify (verify). signed_by as check_verdict gives it.
void check_pass_findings(bundle::family f, const qm::image_check (&checks)[qm::image_type_count],
                         const int (&signed_by)[qm::image_type_count], std::vector<finding>& findings);

}  // namespace mkbundle
