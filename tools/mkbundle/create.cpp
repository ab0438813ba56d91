// mkbundle create: a signed bundle of the images given, refused before
// anything is signed or written when a reader would not install what it
// signs (family_checks.h).
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "bundle_writer.h"
#include "cancel.h"
#include "command_line.h"
#include "command_signer.h"
#include "commands.h"
#include "family_checks.h"
#include "messages.h"
#include "signer.h"
#include "sys/console.h"
#include "update/unbundle_common.h"

namespace mkbundle {

namespace {

namespace fs = std::filesystem;

constexpr const char* create_help =
    "usage: mkbundle create [OPTION]... --out FILE NAME=PATH...\n"
    "Writes the update bundle FILE: each NAME=PATH a member NAME with the bytes of the file PATH, each image\n"
    "followed by its signature. Nothing is signed or written when a reader would not install what is\n"
    "signed: a member name the family does not install, no image to install, an empty image, a kernel\n"
    "that is not an intact uImage, a boot loader without an intact descriptor, a root file system (or a\n"
    "gzip diagnostics image) that is not one whole gzip stream, an image larger than its place.\n"
    "  -o, --out FILE            the bundle; written beside it and renamed over it when complete\n"
    "  -f, --family FAMILY       selda, orvik or both: whose readers install it (from the member names\n"
    "                            when not given)\n"
    "  -a, --allow-other NAME    packs the member NAME though no family installs it (once per name)\n"
    "  -k, --key KEY             signs with a private key file, or a key in a PKCS#11 module given as\n"
    "                            'pkcs11:token=T;object=K' (quoted)\n"
    "      --pkcs11-module PATH  the module of the PKCS#11 keys; the PIN from MKBUNDLE_PKCS11_PIN\n"
    "      --pin-file FILE       or from the first line of FILE\n"
    "      --sign-command CMD    signs with a command (/bin/sh -c CMD) reading the image's SHA-256 digest\n"
    "                            on its standard input and writing the raw signature\n"
    "      --sign-pubkey FILE    the public key the n-th --sign-command signs for (required)\n"
    "      --sign-input WHAT     digest (the default) or data: the command reads the image itself\n"
    "      --sign-timeout SECS   the longest a command may take for one image (300)\n"
    "      --nor-kernel BYTES    the orvik family's NOR partition of the kernel (3M; K and M suffixes)\n"
    "      --nor-bootloader BYTES  the same for the boot loader (256K)\n"
    "      --ota                 the over-the-air magic, which readers refuse (for tests)\n"
    "  -h, --help                this text\n"
    "At most two signers; they take turns over the images. Only the mkbundle of a build tree signs with\n"
    "the development key 1 when no signer is given; an installed one asks for a signer.\n"
    "SIGINT, SIGTERM and SIGHUP cancel: the temporary file is removed and a signing command ended.\n"
    "Exit status: 0 written, 1 refused or failed, 2 usage error.\n";

constexpr option_spec create_options[] = {
    {"out", 'o', true},         {"family", 'f', true},        {"allow-other", 'a', true}, {"key", 'k', true},
    {"pkcs11-module", 0, true}, {"pin-file", 0, true},        {"sign-command", 0, true},  {"sign-pubkey", 0, true},
    {"sign-input", 0, true},    {"sign-timeout", 0, true},    {"nor-kernel", 0, true},    {"nor-bootloader", 0, true},
    {"ota", 0, false},
};

// Bytes with an optional K or M suffix; false for anything else or 0.
bool parse_bytes(const std::string& text, uint64_t& bytes) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || errno != 0 || value == 0) return false;
    const std::string suffix = end;
    const unsigned shift = suffix.empty() ? 0 : suffix == "K" ? 10 : suffix == "M" ? 20 : 64;
    if (shift == 64 || value > (UINT64_MAX >> shift)) return false;
    bytes = value << shift;
    return true;
}

bool parse_seconds(const std::string& text, unsigned& seconds) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value == 0 || value > 86400) return false;
    seconds = static_cast<unsigned>(value);
    return true;
}

// A signer as given: --key KEY or --sign-command CMD.
struct signer_choice {
    bool command = false;
    std::string text;
};

// The signers of create, opened in the order given; commands take the
// public keys in the order of their --sign-pubkey options.
int open_signers(const std::vector<signer_choice>& choices, const std::vector<std::string>& command_keys,
                 signer_options& options, std::vector<std::unique_ptr<signer>>& signers) {
    std::string error;
    size_t next_key = 0;
    for (const signer_choice& choice : choices) {
        std::unique_ptr<signer> s = choice.command
                                        ? open_command_signer(choice.text, command_keys[next_key++], options, error)
                                        : open_key(choice.text, options, error);
        if (s == nullptr) return fail(error);
        signers.push_back(std::move(s));
    }
    return 0;
}

// The development key is a convenience of the build tree: an installed
// mkbundle is told which key signs, even where a source tree is at hand.
bool run_from_build_tree() {
    std::error_code ec;
    const fs::path running = fs::read_symlink("/proc/self/exe", ec);
    return !ec && fs::equivalent(running, QM_BUILD_TREE_MKBUNDLE, ec);
}

// What create was asked to do.
struct create_request {
    std::string out;
    families family = families::both;
    bool family_given = false;
    std::set<std::string> allowed;
    std::vector<signer_choice> signers;
    std::vector<std::string> command_keys;
    signer_options options;
    bool ota = false;
    nor_sizes nor;
    bool nor_given = false;
    std::vector<std::pair<std::string, std::string>> members;
};

int read_request(const args& a, create_request& r) {
    command_line line;
    std::string error;
    if (!read_command_line("create", a, create_options, line, error)) return usage_error("create", error);
    if (line.help) return -1;
    for (const given_option& o : line.options) {
        const std::string& v = o.value;
        if (o.name == "out") {
            r.out = v;
        } else if (o.name == "family") {
            if (!families_from_name(v, r.family)) return usage_error("create", "--family takes selda, orvik or both");
            r.family_given = true;
        } else if (o.name == "allow-other") {
            r.allowed.insert(v);
        } else if (o.name == "key") {
            r.signers.push_back({false, v});
        } else if (o.name == "sign-command") {
            r.signers.push_back({true, v});
        } else if (o.name == "sign-pubkey") {
            r.command_keys.push_back(v);
        } else if (o.name == "sign-input") {
            if (v != "digest" && v != "data") return usage_error("create", "--sign-input takes digest or data");
            r.options.command_gets_data = v == "data";
        } else if (o.name == "sign-timeout") {
            if (!parse_seconds(v, r.options.command_timeout))
                return usage_error("create", "--sign-timeout takes a number of seconds from 1 to 86400");
        } else if (o.name == "pkcs11-module") {
            r.options.module_path = v;
        } else if (o.name == "pin-file") {
            r.options.pin_file = v;
        } else if (o.name == "nor-kernel" || o.name == "nor-bootloader") {
            if (!parse_bytes(v, o.name == "nor-kernel" ? r.nor.kernel : r.nor.bootloader))
                return usage_error("create", "--" + o.name + " takes a size in bytes (K and M suffixes allowed)");
            r.nor_given = true;
        } else if (o.name == "ota") {
            r.ota = true;
        }
    }
    for (const std::string& operand : line.operands) {
        const size_t eq = operand.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == operand.size())
            return usage_error("create", "members are given as NAME=PATH, not '" + operand + "'");
        r.members.emplace_back(operand.substr(0, eq), operand.substr(eq + 1));
    }
    if (r.out.empty()) return usage_error("create", "create needs --out FILE");
    if (r.members.empty()) return usage_error("create", "create needs at least one NAME=PATH");
    if (r.signers.size() > 2) return usage_error("create", "--key and --sign-command may be given twice in all");
    const size_t commands = static_cast<size_t>(
        std::count_if(r.signers.begin(), r.signers.end(), [](const signer_choice& s) { return s.command; }));
    if (r.command_keys.size() != commands)
        return usage_error("create", "each --sign-command needs one --sign-pubkey with the public key it signs for");
    return 0;
}

// Refusals that need no family: what the archive itself cannot hold, or a
// later extract could not write back.
int check_names(const create_request& r) {
    std::set<std::string> names;
    for (const auto& [name, path] : r.members) {
        if (name.size() > bundle::max_name_length) return fail(name + ": member names are at most 100 bytes long");
        if (!bundle::safe_member_name(name) || name.ends_with('/'))
            return fail(name + ": not a member name that stays inside the bundle");
        if (fnmatch("*.sig", name.c_str(), 0) == 0) return fail(name + ": signature members are made by mkbundle itself");
        if (!names.insert(name).second) return fail(name + ": given twice");
    }
    return 0;
}

// What the family's readers would refuse or install nothing of; false when
// a cancel was asked for on the way.
bool check_members(const create_request& r, const std::vector<bundle::family>& families,
                   std::vector<finding>& findings) {
    for (const bundle::family f : families) {
        uint32_t images = 0;
        for (const auto& [name, path] : r.members) {
            struct stat status {};
            const uint64_t size = ::stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 1;
            check_member_name(f, name, size, r.allowed, findings);
            const int type = bundle::image_type_of(f, name);
            if (type != qm::image_none && size > 0) images |= 1u << type;
        }
        check_something_to_install(f, images, findings);
    }
    std::string kinds[qm::image_type_count];
    for (const auto& [name, path] : r.members) {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0 || ::access(path.c_str(), R_OK) != 0) {
            add_finding(findings, {"", name, path + ": " + std::strerror(errno)});
            continue;
        }
        if (!S_ISREG(status.st_mode)) {
            add_finding(findings, {"", name, path + ": not a regular file"});
            continue;
        }
        const int type = bundle::image_type_of(families.front(), name);
        if (type == qm::image_none) continue;
        if (!kinds[type].empty())
            add_finding(findings, {"", name,
                                std::string("a second ") + qm::bundle_info_name(type) + " image (after " + kinds[type] +
                                    "); the reader refuses such a bundle"});
        kinds[type] = name;
        if (!check_image_file(families, r.nor, name, path, findings)) return false;
    }
    return true;
}

int cancelled() {
    return fail(std::string("cancelled (") + strsignal(cancel_requested()) + "); nothing was written");
}

}  // namespace

int create(const args& a) {
    // Held from the start: whatever is begun below ends through its own
    // failure path, never half-way.
    const cancel_point cancel;
    create_request r;
    if (const int status = read_request(a, r)) return status < 0 ? help(create_help) : status;
    if (const int status = check_names(r)) return status;

    if (!r.family_given) {
        std::vector<std::string> names;
        for (const auto& member : r.members) names.push_back(member.first);
        std::string error;
        if (!families_of_names(names, r.allowed, r.family, error)) return fail(error);
        qm::out("mkbundle: %s (from the member names)\n",
                r.family == families::both ? "for both families"
                                           : (std::string("for the ") + families_name(r.family) + " family").c_str());
    }
    if (r.nor_given && r.family == families::selda)
        return usage_error("create", "--nor-kernel and --nor-bootloader are sizes of the orvik family's NOR flash");
    if (r.signers.empty()) {
        if (!run_from_build_tree() || ::access(QM_DEV_KEY1, R_OK) != 0)
            return usage_error("create", "name a signing key with --key or --sign-command");
        r.signers.push_back({false, QM_DEV_KEY1});
        qm::err("mkbundle: NOTE: signing with the development key %s\n", QM_DEV_KEY1);
    }
    std::vector<std::unique_ptr<signer>> signers;
    if (const int status = open_signers(r.signers, r.command_keys, r.options, signers)) return status;

    const std::vector<bundle::family> families = each_family(r.family);
    std::vector<finding> findings;
    if (!check_members(r, families, findings)) return cancelled();
    for (const finding& f : findings) qm::err("mkbundle: %s\n", finding_text(f).c_str());
    if (!findings.empty())
        return fail("nothing written: " + std::to_string(findings.size()) + (findings.size() == 1 ? " refusal" : " refusals"));
    for (const auto& [name, path] : r.members)
        if (r.allowed.contains(name) && use_of(families.front(), name) == member_use::nowhere)
            qm::err("mkbundle: NOTE: %s is packed though no reader installs it (--allow-other)\n", name.c_str());

    std::string error;
    bundle::bundle_file file;
    file.stop_when([] { return cancel_requested() != 0; });
    if (!file.open(r.out, r.ota, error)) return fail(error);
    size_t signed_count = 0;
    for (const auto& [name, path] : r.members) {
        std::string digest;
        if (!file.add_file(name, path, &digest, error)) return cancel_requested() != 0 ? cancelled() : fail(error);
        qm::out("%s <- %s\n", name.c_str(), path.c_str());
        if (bundle::image_type_of(families.front(), name) == qm::image_none) continue;
        // With two keys the images take turns, so one bundle can carry
        // signatures of both.
        const size_t k = signed_count++ % signers.size();
        std::string sig;
        if (!make_signature(*signers[k], {name, path, digest}, sig, error))
            return cancel_requested() != 0 ? cancelled() : fail(name + ": " + error);
        std::string warning;
        const std::string sig_name = bundle::signature_name_for(families.front(), name, warning);
        if (!warning.empty()) qm::err("mkbundle: WARNING: %s\n", warning.c_str());
        if (!file.add(sig_name, sig, error)) return fail(error);
        qm::out("%s: signature of %s with %s (%zu bytes)\n", sig_name.c_str(), name.c_str(), signers[k]->name().c_str(),
                sig.size());
    }
    if (cancel_requested() != 0) return cancelled();
    if (!file.commit(error)) return fail(error);
    return 0;
}

}  // namespace mkbundle
