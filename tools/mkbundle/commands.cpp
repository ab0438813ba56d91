#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "bundle_writer.h"
#include "command_line.h"
#include "device_keys.h"
#include "family_checks.h"
#include "json_report.h"
#include "member_walk.h"
#include "messages.h"
#include "sys/console.h"
#include "update/signing.h"
#include "update/unbundle_common.h"

namespace mkbundle {

namespace {

namespace fs = std::filesystem;

constexpr const char* keygen_help =
    "usage: mkbundle keygen --bits 1024|2048 --out KEY.pem\n"
    "Makes a new RSA key pair (exponent 65537) as a PEM private key file of mode 0600; an existing\n"
    "file is never replaced. The public half: openssl rsa -in KEY.pem -pubout -out KEY.pub.pem\n"
    "  -b, --bits BITS   1024 (a build's key 1) or 2048 (its key 2)\n"
    "  -o, --out FILE    the key file to make\n"
    "  -h, --help        this text\n";

constexpr const char* list_help =
    "usage: mkbundle list [OPTION]... FILE\n"
    "Lists the members of the bundle FILE, one line each: name, size in bytes, what the family's readers\n"
    "make of it (an image type, a signature, text or other), SHA-256, separated by tabs. Control\n"
    "characters and backslashes in a name are written as escapes (\\n, \\t, \\\\, \\xHH).\n"
    "  -f, --family FAMILY  selda, orvik or both (from the member names when not given)\n"
    "  -j, --json           one JSON document on the standard output (docs/mkbundle.md)\n"
    "  -h, --help           this text\n"
    "Exit status: 0 listed, 1 not a readable bundle, 2 usage error.\n";

constexpr const char* verify_help =
    "usage: mkbundle verify [OPTION]... FILE\n"
    "Checks the bundle FILE as the readers of the family do (the device's own check pass and verdict) and\n"
    "as create does: authorised only when the readers install it and every member is one they install,\n"
    "with an image to install, each image whole and signed. Every refusal is named with its reason.\n"
    "  -f, --family FAMILY       selda, orvik or both (from the member names when not given)\n"
    "  -p, --pubkey KEY.pub.pem  checks against the keys of another device build (once or twice)\n"
    "  -a, --allow-other NAME    a member NAME that no family installs is no refusal\n"
    "  -j, --json                one JSON document on the standard output, the device's transcript on\n"
    "                            the standard error stream (docs/mkbundle.md)\n"
    "  -h, --help                this text\n"
    "Exit status: 0 authorised, 1 not authorised, nothing to install or not readable, 2 usage error.\n";

constexpr const char* extract_help =
    "usage: mkbundle extract FILE DIR\n"
    "Writes every member of the bundle FILE under DIR at its path in the archive, signatures included,\n"
    "and only once the whole bundle has been read without error.\n"
    "  -h, --help  this text\n";

// The bundle opened for one walk, closed on every path.
struct open_bundle {
    int fd = -1;
    ~open_bundle() {
        if (fd >= 0) ::close(fd);
    }
};

bool open_for_walk(const std::string& path, open_bundle& b, std::string& error) {
    if (b.fd >= 0) ::close(b.fd);
    b.fd = ::open(path.c_str(), O_RDONLY);
    if (b.fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(b.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    return true;
}

// What a reading command was asked, and where its JSON document goes.
struct reading {
    std::string command;
    bool json = false;
    bool family_given = false;
    families family = families::selda;
    std::set<std::string> allowed;
    std::vector<std::string> pubkeys;
    std::string file;
};

constexpr option_spec list_options[] = {{"family", 'f', true}, {"json", 'j', false}};
constexpr option_spec verify_options[] = {
    {"family", 'f', true}, {"json", 'j', false}, {"pubkey", 'p', true}, {"allow-other", 'a', true}};

// 0 to go on, -1 after the help, else the exit status of a usage error
// (with its document when --json was asked for).
int read_reading(const std::string& command, const args& arguments, std::span<const option_spec> accepted,
                 const char* help_text, reading& r) {
    r.command = command;
    command_line line;
    std::string error;
    bool ok = read_command_line(command.c_str(), arguments, accepted, line, error);
    if (ok && line.help) {
        (void)help(help_text);
        return -1;
    }
    for (const given_option& o : line.options) {
        if (!ok) break;
        if (o.name == "json") r.json = true;
        else if (o.name == "pubkey") r.pubkeys.push_back(o.value);
        else if (o.name == "allow-other") r.allowed.insert(o.value);
        else if (o.name == "family") {
            r.family_given = true;
            if (!families_from_name(o.value, r.family)) {
                error = "--family takes selda, orvik or both";
                ok = false;
            }
        }
    }
    if (ok && line.operands.size() != 1) {
        error = command + " takes one FILE";
        ok = false;
    }
    if (ok) {
        r.file = line.operands[0];
        return 0;
    }
    const int status = usage_error(command, error);
    if (option_present(arguments, 'j', "json")) {
        json_output json;
        (void)json.write(usage_error_json(command, error));
    }
    return status;
}

// The families of the bundle's member names, when not given: one walk that
// only lists them. False with the reason.
bool find_families(reading& r, open_bundle& b, bundle_report& report) {
    if (!r.family_given) {
        qm::image_check checks[qm::image_type_count]{};
        std::vector<listed_member> members;
        if (!walk_members(r.file.c_str(), b.fd, bundle::family::selda, nullptr, checks, members)) {
            report.error = r.file + ": not a readable bundle";
            report.members = std::move(members);  // those read whole before the failure
            return false;
        }
        std::vector<std::string> names;
        for (const listed_member& m : members) names.push_back(m.name);
        if (!families_of_names(names, r.allowed, r.family, report.error)) return false;
        if (::lseek(b.fd, 0, SEEK_SET) != 0) {
            report.error = r.file + ": " + std::strerror(errno);
            return false;
        }
    }
    report.family = families_name(r.family);
    return true;
}

// The findings of one family's check pass and its outcome.
void judge(family_verdict& verdict, const bundle_report& report, const std::set<std::string>& allowed,
           std::vector<finding>& findings) {
    const size_t before = findings.size();
    if (!verdict.made) {
        verdict.outcome = "not authorised";
        return;
    }
    for (const listed_member& m : report.members) check_member_name(verdict.family, m.name, m.size, allowed, findings);
    check_pass_findings(verdict.family, verdict.checks, verdict.signed_by, findings);
    const uint32_t images = qm::checked_images(verdict.checks);
    check_something_to_install(verdict.family, images, findings);
    if (!verdict.authorised || findings.size() - before > (images == 0 ? 1u : 0u))
        verdict.outcome = "not authorised";
    else
        verdict.outcome = images == 0 ? "nothing to install" : "authorised";
}

// --- extract ----------------------------------------------------------------

struct extract_walk {
    fs::path staging;
    std::vector<std::string> files;  // in archive order, as staged
    std::set<std::string> dirs;
    bool refused = false;
    int fd = -1;
};
extract_walk* current_extract = nullptr;

int extract_data(void*, qm::untar_stream* stream, qm::tar_header* header, uint64_t offset,
                  uint32_t length, const uint8_t* bytes) {
    extract_walk& w = *current_extract;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(w.fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fail(std::string(header->name) + ": " + std::strerror(errno));
            w.refused = true;
            ::close(std::exchange(w.fd, -1));
            qm::untar_set_file_data(stream, qm::ignore_file_data);
            return 1;
        }
        done += static_cast<size_t>(n);
    }
    if (qm::member_complete(header, offset, length)) ::close(std::exchange(w.fd, -1));
    return 1;
}

int extract_new(void*, qm::untar_stream* stream, qm::tar_header* header) {
    extract_walk& w = *current_extract;
    if (w.fd >= 0) ::close(std::exchange(w.fd, -1));
    qm::untar_set_file_data(stream, qm::ignore_file_data);
    std::string name = header->name;
    if (!bundle::safe_member_name(name)) {
        fail("refusing member '" + escaped(header->name) + "': it would leave the directory");
        w.refused = true;
        return 1;
    }
    if (header->typeflag == '5') {
        while (name.ends_with('/')) name.pop_back();
        if (!name.empty()) w.dirs.insert(name);
        return 1;
    }
    if (header->typeflag != '0' && header->typeflag != '\0') {
        qm::err("mkbundle: WARNING: skipping '%s': not a regular file (type %c)\n", header->name,
                header->typeflag);
        return 1;
    }
    if (name.ends_with('/')) {
        fail("refusing member '" + name + "': not a file name");
        w.refused = true;
        return 1;
    }
    const fs::path staged = w.staging / name;
    std::error_code ec;
    fs::create_directories(staged.parent_path(), ec);
    w.fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (w.fd < 0) {
        fail(name + ": " + std::strerror(errno));
        w.refused = true;
        return 1;
    }
    w.files.push_back(name);
    if (header->size == 0) ::close(std::exchange(w.fd, -1));
    else qm::untar_set_file_data(stream, extract_data);
    return 1;
}

// Creates the folders of relative under root, refusing to pass through
// anything that is not a real directory (a symbolic link could lead out).
bool make_parents(const fs::path& root, const fs::path& relative) {
    fs::path at = root;
    for (const fs::path& part : relative.parent_path()) {
        if (part == ".") continue;
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (::mkdir(at.c_str(), 0755) != 0) return false;
        } else if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
    }
    return true;
}


}  // namespace

int keygen(const args& arguments) {
    static constexpr option_spec options[] = {{"bits", 'b', true}, {"out", 'o', true}};
    command_line line;
    std::string error;
    if (!read_command_line("keygen", arguments, options, line, error)) return usage_error("keygen", error);
    if (line.help) return help(keygen_help);
    unsigned bits = 0;
    std::string out;
    for (const given_option& o : line.options) {
        if (o.name == "bits") {
            bits = o.value == "1024" ? 1024 : o.value == "2048" ? 2048 : 0;
            if (bits == 0) return usage_error("keygen", "--bits takes 1024 or 2048");
        } else if (o.name == "out") {
            out = o.value;
        }
    }
    if (!line.operands.empty()) return usage_error("keygen", "unexpected argument " + line.operands[0]);
    if (bits == 0 || out.empty()) return usage_error("keygen", "keygen needs --bits and --out");
    if (!bundle::generate_key(bits, out, error)) return fail(error);
    qm::out("%s: new %u-bit RSA key\n", out.c_str(), bits);
    return 0;
}

int list(const args& arguments) {
    reading r;
    if (const int status = read_reading("list", arguments, list_options, list_help, r)) return status < 0 ? 0 : status;
    std::optional<json_output> json;
    if (r.json) json.emplace();
    bundle_report report;
    report.command = "list";
    report.bundle = r.file;
    if (r.family_given) report.family = families_name(r.family);
    open_bundle b;
    if (open_for_walk(r.file, b, report.error)) {
        qm::image_check checks[qm::image_type_count]{};
        report.complete = walk_members(r.file.c_str(), b.fd, bundle::family::selda, nullptr, checks, report.members);
        if (!report.complete) report.error = r.file + ": not a readable bundle";
    }
    // The types as the family's readers see them; both families see a name
    // that both install alike. Names of both families' own are listed as
    // the selda family sees them, with no family named.
    std::vector<std::string> names;
    for (const listed_member& m : report.members) names.push_back(m.name);
    std::string mixed;
    if (r.family_given || (report.complete && families_of_names(names, {}, r.family, mixed)))
        report.family = families_name(r.family);
    else
        r.family = families::selda;
    for (listed_member& m : report.members) m.type = member_type(each_family(r.family).front(), m.name.c_str());
    if (!report.error.empty()) fail(report.error);
    if (json) {
        (void)json->write(list_json(report));
    } else {
        for (const listed_member& m : report.members) {
            if (m.sha256.empty()) continue;  // cut short by the failure reported above
            qm::out("%s\t%llu\t%s\t%s\n", escaped(m.name).c_str(), static_cast<unsigned long long>(m.size),
                    m.type.c_str(), m.sha256.c_str());
        }
    }
    return report.error.empty() ? 0 : 1;
}

int verify(const args& arguments) {
    reading r;
    if (const int status = read_reading("verify", arguments, verify_options, verify_help, r))
        return status < 0 ? 0 : status;
    // The transcript goes to the standard error stream, the document alone
    // to the standard output.
    std::optional<json_output> json;
    if (r.json) json.emplace();
    bundle_report report;
    report.command = "verify";
    report.bundle = r.file;
    if (r.family_given) report.family = families_name(r.family);
    device_keys keys = builtin_device_keys();
    verify_report verdicts;
    verdicts.keys = &keys;
    const auto failed = [&] {
        fail(report.error);
        if (json) (void)json->write(verify_json(report, verdicts));
        return exit_failed;
    };
    if (!r.pubkeys.empty() && !device_keys_from_files(r.pubkeys, keys, report.error)) return failed();
    open_bundle b;
    if (!open_for_walk(r.file, b, report.error) || !find_families(r, b, report)) return failed();
    const char* path = r.file.c_str();
    for (const bundle::family f : each_family(r.family)) {
        if (!verdicts.verdicts.empty() && ::lseek(b.fd, 0, SEEK_SET) != 0) {
            report.error = r.file + ": " + std::strerror(errno);
            return failed();
        }
        family_verdict& verdict = verdicts.verdicts.emplace_back();
        verdict.family = f;
        // A signed image that cannot be inflated whole is refused here,
        // though the device finds out only when it installs it.
        verdict.checks[qm::image_rootfs].inflate_check = verdict.checks[qm::image_diagsfs].inflate_check = 1;
        qm::progress_base = 0;
        if (r.family == families::both) qm::err("mkbundle: as a reader of the %s family checks it:\n", family_name(f));
        qm::err("*** CHECKING %s ***\n", path);
        std::vector<listed_member> members;
        verdict.made = walk_members(path, b.fd, f, bundle::family_check_new_file(f), verdict.checks, members) != 0;
        if (report.members.empty()) report.members = std::move(members);
        report.complete = verdict.made;
        verdict.authorised =
            verdict.made && qm::check_verdict(verdict.checks, keys.view(), &verdict.signed_by) != 0;
        judge(verdict, report, r.allowed, verdicts.findings);
    }
    std::string with_keys;
    for (const std::string& file : r.pubkeys) with_keys += (with_keys.empty() ? " (keys: " : ", ") + file;
    if (!with_keys.empty()) with_keys += ")";
    qm::out("\n");
    for (const finding& f : verdicts.findings) qm::out("mkbundle: %s\n", finding_text(f).c_str());
    verdicts.outcome = "authorised";
    for (const family_verdict& verdict : verdicts.verdicts) {
        const std::string_view outcome = verdict.outcome;
        if (outcome == "not authorised" || (outcome == "nothing to install" && verdicts.outcome[0] == 'a'))
            verdicts.outcome = verdict.outcome;
        if (outcome == "authorised")
            qm::out("mkbundle: %s is authorised to install on the %s family%s\n", path, family_name(verdict.family),
                    with_keys.c_str());
        else if (outcome == "nothing to install")
            qm::out("mkbundle: %s has nothing to install on the %s family\n", path, family_name(verdict.family));
        else
            qm::out("mkbundle: %s is NOT authorised to install on the %s family%s%s\n", path,
                    family_name(verdict.family), with_keys.c_str(), verdict.made ? "" : " (the check pass failed)");
    }
    if (!report.complete) report.error = r.file + ": not a readable bundle";
    if (json) (void)json->write(verify_json(report, verdicts));
    return std::string_view(verdicts.outcome) == "authorised" ? 0 : exit_failed;
}

int extract(const args& arguments) {
    command_line line;
    std::string error;
    if (!read_command_line("extract", arguments, {}, line, error)) return usage_error("extract", error);
    if (line.help) return help(extract_help);
    if (line.operands.size() != 2) return usage_error("extract", "extract takes FILE DIR");
    const std::vector<std::string>& a = line.operands;
    open_bundle b;
    if (!open_for_walk(a[0], b, error)) return fail(error);
    const fs::path dir = a[1];
    // Staged beside the nearest existing folder on the way to DIR, so the
    // files can be renamed into place and nothing shows before the end.
    fs::path parent = dir.parent_path();
    while (!parent.empty() && !fs::is_directory(parent)) parent = parent.parent_path();
    if (parent.empty()) parent = dir.is_absolute() ? fs::path("/") : fs::path(".");
    std::string pattern = (parent / ".mkbundle-extract-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(parent.string() + ": " + std::strerror(errno));
    extract_walk walk;
    walk.staging = pattern;
    current_extract = &walk;
    qm::image_check checks[qm::image_type_count]{};
    const int ok = qm::do_unbundle(a[0].c_str(), b.fd, nullptr, extract_new, checks);
    current_extract = nullptr;
    // A member still open when the walk ends was cut short: never hand out
    // part of a file as the whole.
    const bool cut_short = walk.fd >= 0;
    if (cut_short) ::close(walk.fd);
    int status = 0;
    if (!ok || walk.refused || cut_short) {
        status = fail(a[0] + ": nothing extracted");
    } else {
        std::error_code ec;
        fs::create_directories(dir, ec);
        for (const std::string& d : walk.dirs) {
            if (!make_parents(dir, fs::path(d) / "x")) {
                status = fail((dir / d).string() + ": " + std::strerror(errno));
                break;
            }
        }
        for (size_t i = 0; status == 0 && i < walk.files.size(); ++i) {
            const std::string& name = walk.files[i];
            if (!make_parents(dir, name) ||
                ::rename((walk.staging / name).c_str(), (dir / name).c_str()) != 0) {
                status = fail((dir / name).string() + ": " + std::strerror(errno));
                break;
            }
            qm::out("%s\n", (dir / name).c_str());
        }
    }
    std::error_code ec;
    fs::remove_all(walk.staging, ec);
    return status;
}

}  // namespace mkbundle
