#include "family_checks.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "cancel.h"
#include "sys/kernel.h"
#include "sys/unique_fd.h"
#include "update/boot_image_check.h"
#include "update/gz_source.h"
#include "update/unbundle_common.h"

namespace mkbundle {

namespace {

constexpr size_t read_piece = 1 << 20;

[[nodiscard]] bool gzip_magic(const uint8_t* bytes, size_t length) {
    return length >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
}

// Whether a family installs the name at all: as an image or as a text.
[[nodiscard]] bool installs(bundle::family f, const std::string& name) {
    const member_use use = use_of(f, name);
    return use == member_use::image || use == member_use::text;
}

// The bytes an image puts on its destination, reading the file once: a
// root file system, and a diagnostics image that is gzip, inflated; the
// others as they are. A kernel and a boot loader are proven to boot on the
// way. -1 after a finding (or a cancel).
long long read_image(int type, const std::string& name, const std::string& path, std::vector<finding>& findings) {
    auto& k = sys::kernel();
    sys::unique_fd fd(k.open(path.c_str(), O_RDONLY));
    if (!fd.valid()) {
        add_finding(findings, {"", name, path + ": " + std::strerror(errno)});
        return -1;
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[read_piece]);
    uint8_t head[2] = {};
    const ssize_t head_length = k.read(fd.get(), head, sizeof head);
    if (head_length < 0 || k.lseek(fd.get(), 0, SEEK_SET) != 0) {
        add_finding(findings, {"", name, path + ": " + std::strerror(errno)});
        return -1;
    }
    const bool gzip = gzip_magic(head, static_cast<size_t>(head_length));
    if (type == qm::image_rootfs && !gzip) {
        add_finding(findings, {"", name, "it is not gzip: the reader inflates a root file system onto its partition"});
        return -1;
    }
    if (type == qm::image_rootfs || (type == qm::image_diagsfs && gzip)) {
        qm::GzSource content(fd.get());
        long long total = 0;
        for (long n; (n = content.read(buffer.get(), read_piece)) != 0; total += n) {
            if (cancel_requested() != 0) return -1;
            if (n >= 0) continue;
            const std::string why =
                content.error_number() != 0 ? path + ": " + std::strerror(content.error_number()) : content.message();
            add_finding(findings, {"", name, "it is not one whole gzip stream, so the reader could not install it whole: " + why});
            return -1;
        }
        return total;
    }
    qm::boot_image_check boot{};
    const bool bootable = qm::boot_image_type(type);
    if (bootable) qm::boot_image_check_start(boot, type);
    long long total = 0;
    for (ssize_t n; (n = k.read(fd.get(), buffer.get(), read_piece)) != 0; total += n) {
        if (cancel_requested() != 0) return -1;
        if (n < 0) {
            add_finding(findings, {"", name, path + ": " + std::strerror(errno)});
            return -1;
        }
        if (bootable) qm::boot_image_check_feed(boot, {buffer.get(), static_cast<size_t>(n)});
    }
    if (const char* refusal = bootable ? qm::boot_image_check_end(boot) : nullptr) {
        add_finding(findings, {"", name, std::string("it would not boot: ") + refusal});
        return -1;
    }
    return total;
}

}  // namespace

std::string escaped(std::string_view name) {
    std::string shown;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') shown += "\\\\";
        else if (c == '\n') shown += "\\n";
        else if (c == '\t') shown += "\\t";
        else if (c == '\r') shown += "\\r";
        else if (byte < 0x20 || byte == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            shown += hex;
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string finding_text(const finding& f) {
    std::string text = "REFUSED";
    if (!f.family.empty()) text += " (" + f.family + ")";
    if (!f.member.empty()) text += ": " + escaped(f.member);
    return text + ": " + f.reason;
}

void add_finding(std::vector<finding>& findings, finding f) {
    for (const finding& known : findings)
        if (known.family == f.family && known.member == f.member && known.reason == f.reason) return;
    findings.push_back(std::move(f));
}

bool families_from_name(std::string_view name, families& out) {
    if (name == "selda") out = families::selda;
    else if (name == "orvik") out = families::orvik;
    else if (name == "both") out = families::both;
    else return false;
    return true;
}

const char* families_name(families f) {
    switch (f) {
        case families::selda: return "selda";
        case families::orvik: return "orvik";
        case families::both: return "both";
    }
    return "both";
}

std::vector<bundle::family> each_family(families f) {
    switch (f) {
        case families::selda: return {bundle::family::selda};
        case families::orvik: return {bundle::family::orvik};
        case families::both: return {bundle::family::selda, bundle::family::orvik};
    }
    return {};
}

const char* family_name(bundle::family f) { return f == bundle::family::selda ? "selda" : "orvik"; }

member_use use_of(bundle::family f, const std::string& name) {
    const qm::check_rules& rules = bundle::family_rules(f);
    if (fnmatch("*.sig", name.c_str(), 0) == 0)
        return qm::member_rule_find(rules.signatures, name.c_str()).image_type == qm::image_none
                   ? member_use::ignored_signature
                   : member_use::signature;
    const qm::member_rule& rule = qm::member_rule_find(rules.images, name.c_str());
    if (rule.image_type != qm::image_none) return member_use::image;
    return rule.data == qm::updatedat_file_data ? member_use::text : member_use::nowhere;
}

bool families_of_names(const std::vector<std::string>& names, const std::set<std::string>& allowed, families& out,
                       std::string& error) {
    std::string selda_own, orvik_own;
    for (const std::string& name : names) {
        if (allowed.contains(name)) continue;
        const bool selda = installs(bundle::family::selda, name);
        const bool orvik = installs(bundle::family::orvik, name);
        if (selda && !orvik && selda_own.empty()) selda_own = name;
        if (orvik && !selda && orvik_own.empty()) orvik_own = name;
    }
    if (!selda_own.empty() && !orvik_own.empty()) {
        error = "the member names are of both families ('" + selda_own + "' only the selda family installs, '" +
                orvik_own + "' only the orvik family): give --family";
        return false;
    }
    out = !selda_own.empty() ? families::selda : !orvik_own.empty() ? families::orvik : families::both;
    return true;
}

uint64_t image_room(bundle::family f, int type, const nor_sizes& nor) {
    if (f == bundle::family::orvik && type == qm::image_uimage) return nor.kernel;
    if (f == bundle::family::orvik && type == qm::image_uboot) return nor.bootloader;
    return bundle::family_rules(f).room(type, nullptr);
}

void check_member_name(bundle::family f, const std::string& name, uint64_t size, const std::set<std::string>& allowed,
                       std::vector<finding>& findings) {
    const std::string family = family_name(f);
    switch (use_of(f, name)) {
        case member_use::nowhere:
            if (!allowed.contains(name))
                add_finding(findings, {family, name,
                                    "the " + family + " family installs no member of this name (--allow-other " +
                                        name + " packs it all the same)"});
            break;
        case member_use::ignored_signature:
            if (!allowed.contains(name))
                add_finding(findings, {family, name, "the " + family + " family pairs this signature with no image"});
            break;
        case member_use::image:
            if (size == 0)
                add_finding(findings, {"", name, "an empty image: the reader takes it as missing and installs nothing"});
            break;
        case member_use::text:
        case member_use::signature: break;
    }
}

void check_something_to_install(bundle::family f, uint32_t images, std::vector<finding>& findings) {
    if (images != 0) return;
    const std::string family = family_name(f);
    add_finding(findings, {family, "", "nothing to install: no member is an image the " + family + " family installs"});
}

bool check_image_file(const std::vector<bundle::family>& families, const nor_sizes& nor, const std::string& name,
                      const std::string& path, std::vector<finding>& findings) {
    if (families.empty()) return true;
    const int type = bundle::image_type_of(families.front(), name);
    if (type == qm::image_none) return true;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && status.st_size == 0) return true;  // the name's finding
    const long long size = read_image(type, name, path, findings);
    if (size < 0) return cancel_requested() == 0;
    const bool inflated = static_cast<uint64_t>(size) != static_cast<uint64_t>(status.st_size);
    for (const bundle::family f : families) {
        const uint64_t room = image_room(f, type, nor);
        if (room == 0 || static_cast<uint64_t>(size) <= room) continue;
        add_finding(findings, {family_name(f), name,
                            std::to_string(size) + " bytes" + (inflated ? " once inflated" : "") +
                                " do not fit in the " + std::to_string(room) +
                                " bytes of its destination; the reader refuses such a bundle"});
    }
    return true;
}

void check_pass_findings(bundle::family f, const qm::image_check (&checks)[qm::image_type_count],
                         const int (&signed_by)[qm::image_type_count], std::vector<finding>& findings) {
    const std::string family = family_name(f);
    for (int type = 0; type < qm::image_type_count; ++type) {
        const qm::image_check& check = checks[type];
        const std::string type_name = qm::bundle_info_name(type);
        if (check.members > 1)
            add_finding(findings, {family, check.name,
                                "one of " + std::to_string(check.members) + " " + type_name +
                                    " images; the reader refuses a bundle with more than one"});
        if (check.incomplete) add_finding(findings, {family, check.name, "it ends before its data"});
        if (check.refusal != nullptr)
            add_finding(findings, {family, check.name,
                                std::string(check.unbootable ? "it would not boot: "
                                            : check.damaged  ? "it cannot be installed whole: "
                                                             : "") +
                                    check.refusal});
        if (check.present && signed_by[type] == 0)
            add_finding(findings, {family, check.name, "its signature does not verify under the keys checked against"});
    }
}

}  // namespace mkbundle
