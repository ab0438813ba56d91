#include "update/update_log.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/boardid.h"
#include "sys/console.h"
#include "sys/kernel.h"
#include "sys/read_full.h"
#include "sys/unique_fd.h"
#include "update/replace_file.h"
#include "update/system_versions.h"
#include "update/update.h"

namespace qm {

namespace {

constexpr const char* store_dir = "/mnt-us";
// The most of a log the menu shows: a log of ours is far smaller; one that
// is not (edited on a computer) is shown up to here.
constexpr size_t most_shown = 2 * update_log_console_bytes;

// The first line of every log; the history is split at it.
constexpr const char* log_marker = "quillmar update log\r\n";
// The most of a log file of ours that is read back for the history.
constexpr size_t most_read = 1024 * 1024;

// A name as the head shows it: nothing that could break a line.
[[nodiscard]] std::string plain(std::string_view text) {
    std::string shown(text);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return shown;
}

[[nodiscard]] std::string names_of(uint32_t images) {
    std::string names;
    for (int type = 0; type < image_type_count; ++type)
        if (images & (1u << type)) names += std::string(names.empty() ? "" : ", ") + bundle_info_name(type);
    return names;
}

}  // namespace

std::string update_code_words(int code) {
    switch (code) {
        case update_ok: return "nothing to report";
        case update_no_gauge: return "the battery gauge could not be read";
        case update_failed: return "the bundle could not be verified or installed, or its journal not written";
        case update_too_many_bundles: return "more than one update*.bin on the user store";
        case update_battery_low: return "the battery charge is too low for an update";
        case update_given_up: return "the update did not finish in the boots it may take";
        case update_held: return "an update that began writing cannot finish: the reader is held in recovery";
        default: return "a code this program does not know";
    }
}

namespace {

[[nodiscard]] std::string outcome_words(const update_ending& ending, unsigned boots) {
    const std::string used =
        " (" + std::to_string(boots) + " of " + std::to_string(install_most_boots) + " boots used)";
    if (ending.installed > 0)
        return ending.bundle_left ? "installed; the last steps are tried again at the next boot" : "installed";
    switch (ending.code) {
        case update_held:
            return ending.bundle_left
                       ? "held in recovery: the system on the device is not whole; the next power-up tries again"
                       : "held in recovery: the system on the device is not whole; only a new bundle can end it";
        case update_given_up:
            return "given up: " + std::to_string(boots) + " boots began it and none finished; the bundle was removed";
        case update_too_many_bundles: return "refused: more than one update*.bin; nothing was removed";
        case update_battery_low: return "refused: the battery charge is too low; the bundle stays for a later boot";
        case update_no_gauge: return "refused: the battery gauge could not be read; the bundle stays for a later boot";
        default: break;
    }
    if (ending.installed == 0 && ending.code == update_failed)  // the journal was not written
        return "not begun: the install journal could not be written; the bundle stays for a boot that finds room";
    if (ending.bundle_left && ending.installed < 0) return "failed, kept for the next boot" + used;
    if (ending.bundle_left)
        return "not finished: the images are in place, the last steps are tried again at the next boot" + used;
    return ending.installed < 0 ? "refused: the bundle failed its check and was removed"
                                : "ended without installing; the bundle is gone";
}

[[nodiscard]] std::string clock_text() {
    const time_t now = sys::kernel().time(nullptr);
    tm parts {};
    char text[64];
    if (gmtime_r(&now, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return "unknown";
    return std::string(text) + " (the reader's clock)";
}

[[nodiscard]] std::string family_text() {
    if (is_orvik_platform()) return "NOR-boot";
    if (is_selda_platform()) return "MMC-boot";
    return "unknown";
}

[[nodiscard]] bool regular_file(const char* path, struct stat* status) {
    return sys::kernel().stat(path, status) == 0 && S_ISREG(status->st_mode);
}

// Whether the store has room for bytes more and what it must keep free.
// Asked before anything is written: a full store gets nothing at all.
[[nodiscard]] bool room_for(size_t bytes) {
    struct statfs status {};
    if (sys::kernel().statfs(store_dir, &status) != 0) {
        report_errno(store_dir, errno);
        return false;
    }
    const auto block = static_cast<long long>(status.f_bsize);
    const auto free = static_cast<long long>(status.f_bavail) * block;
    // Its clusters, rounded up, and one for the folder's entries.
    const long long needed = (static_cast<long long>(bytes) + block - 1) / block * block + block;
    return free >= needed + update_log_room_to_leave;
}

// A log file of ours as it is (at most most_read bytes of it); empty when
// there is none or it cannot be read (reported).
[[nodiscard]] std::string read_log(const char* path) {
    auto& k = sys::kernel();
    sys::unique_fd fd(k.open(path, O_RDONLY));
    if (!fd.valid()) {
        if (errno != ENOENT) report_errno(path, errno);
        return "";
    }
    std::string text(most_read, '\0');
    const ssize_t got = sys::read_full(fd.get(), text.data(), text.size());
    if (got < 0) {
        report_errno(path, errno);
        return "";
    }
    text.resize(static_cast<size_t>(got));
    return text;
}

// Whether each of our names is free or holds a file (of ours): a folder or
// anything else of the owner's by one of them stops the write, so that it
// is never renamed or replaced.
[[nodiscard]] bool names_are_ours() {
    for (const char* path : {update_log_path, update_log_before_path, update_log_new_path, update_log_before_new_path}) {
        struct stat status {};
        if (sys::kernel().lstat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
            err("WARNING:%s is not a file; not writing the update log\n", path);
            return false;
        }
    }
    return true;
}

}  // namespace

std::string update_log_text(const update_attempt& attempt, const update_ending& ending) {
    const install_journal& journal = attempt.session.journal;
    std::string head = "quillmar update log\n";
    head += "written:  " + clock_text() + "\n";
    if (!attempt.bundle.empty()) {
        struct stat status {};
        const std::string path = std::string(store_dir) + "/" + attempt.bundle;
        long long size = journal.boots > 0 ? journal.bundle_size : -1;
        if (size < 0 && regular_file(path.c_str(), &status)) size = static_cast<long long>(status.st_size);
        head += "bundle:   " + plain(attempt.bundle) +
                (size >= 0 ? ", " + std::to_string(size) + " bytes" : std::string(", size not known")) + "\n";
    } else {
        head += ending.code == update_too_many_bundles ? "bundle:   several (none taken)\n" : "bundle:   none\n";
    }
    if (journal.verified == 0) head += "SHA-256:  not known (no image passed the signature check)\n";
    for (int type = 0; type < image_type_count; ++type) {
        if ((journal.verified & (1u << type)) == 0) continue;
        head += std::string("SHA-256:  ") + bundle_info_name(type) + " ";
        char pair[3];
        for (const uint8_t byte : journal.sha256[type]) {
            std::snprintf(pair, sizeof pair, "%02x", byte);
            head += pair;
        }
        head += " (as the signature check accepted it)\n";
    }
    head += "family:   " + family_text() + "\n";
    head += "board:    " + std::string(*boardid_get() != '\0' ? plain(boardid_get()) : "unknown") + "\n";
    head += "program:  quillmar " QM_VERSION "\n";
    const bool not_begun = ending.installed == 0 && ending.code == update_failed;
    const std::string tries = std::to_string(journal.boots) + " of " + std::to_string(install_most_boots);
    if (not_begun)
        head += "journal:  could not be written\n";
    else if (journal.boots > 0 && ending.journal_left)
        head += "journal:  " + tries + " tries counted\n";
    else if (journal.boots > 0)
        head += "journal:  removed at the end (" + tries + " tries were counted)\n";
    else
        head += "journal:  none written\n";
    const update_config& config = attempt.config;
    // An attempt begins when its bundle goes to the check: refusals before
    // (two bundles, a low battery, a journal that cannot be written) begin
    // nothing, and never push the log of one that began out of the history.
    const bool begun = attempt.before.read || config.written_images != 0 || ending.installed > 0;
    head += begun ? "attempt:  begun (the bundle went to the check)\n" : "attempt:  nothing begun\n";
    head += config.written_images != 0 ? "storage:  written: " + names_of(config.written_images) + "\n"
                                       : std::string("storage:  nothing written\n");
    if (attempt.before.read) {
        // What the check pass found: the images this reader installs, and
        // the members it installs nowhere.
        const std::string ignored =
            config.ignored_members == 0
                ? ""
                : std::to_string(config.ignored_members) +
                      (config.ignored_members == 1 ? " member" : " members") + " this reader installs nowhere";
        head += "images:   " +
                (config.checked_images != 0 ? names_of(config.checked_images) : std::string("none this reader installs")) +
                (ignored.empty() ? "" : "; " + ignored) + "\n";
        const bool after = attempt.after.read;
        head += "kernel:   " + attempt.before.kernel + " before" +
                (after ? ", " + attempt.after.kernel + " after" : std::string(", not written")) + "\n";
        head += "rootfs:   " + attempt.before.rootfs + " before" +
                (after ? ", " + attempt.after.rootfs + " after" : std::string(", not written")) + "\n";
    }
    if (journal.unfinished != 0) {
        head += "unfinished:";
        for (int type = 0; type < image_type_count; ++type)
            if (journal.unfinished & (1u << type)) head += std::string(" ") + bundle_info_name(type);
        if (journal.unfinished & journal_unknown_images) head += " (and images a damaged journal cannot name)";
        head += " (may be neither old nor new)\n";
    }
    head += "outcome:  " + outcome_words(ending, journal.boots) + "\n";
    head += "code:     " + std::to_string(ending.code) + " (" + update_code_words(ending.code) + ")\n";
    head += "advice:   " + update_log_advice(ending) + "\n";

    std::string console = attempt.console.lines();
    std::string crlf;
    crlf.reserve(console.size() + console.size() / 16);
    for (const char c : console) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const size_t left_out = attempt.console.left_out() + keep_last_lines(crlf, update_log_console_bytes);
    head += "console:  the last " + std::to_string(update_log_console_bytes) +
            " bytes at most of this attempt's console lines, each after the seconds since power-up at which it "
            "began" +
            (left_out > 0 ? "; " + std::to_string(left_out) + " earlier lines left out" : std::string()) + "\n\n";
    std::string text;
    for (const char c : head) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return text + crlf;
}

int update_log_write(update_attempt& attempt, int installed, int code) {
    // Without a bundle no update was tried: also a boot that only holds the
    // reader again, so that the log of the attempt that failed stays.
    if (attempt.bundle.empty() && code != update_too_many_bundles) return 0;
    auto& k = sys::kernel();
    struct stat status {};
    const std::string bundle = std::string(store_dir) + "/" + attempt.bundle;
    const update_ending ending {installed, code, !attempt.bundle.empty() && regular_file(bundle.c_str(), &status),
                               regular_file(attempt.session.path, &status)};
    // What the places hold after an attempt that wrote them.
    if (attempt.before.read && attempt.config.written_images != 0) attempt.after = read_system_versions(attempt.config);
    const std::string text = update_log_text(attempt, ending);
    k.alarm(15);
    int written = 0;
    if (names_are_ours()) {
        const std::string history = update_log_history(read_log(update_log_path), read_log(update_log_before_path));
        if (!room_for(text.size() + history.size()))
            err("INFO:The user store has no room for %s; not writing it\n", update_log_path);
        // The history first: a cut between the two leaves the last log in
        // both, never in neither.
        else if (history.empty() || replace_file(update_log_before_path, history))
            written = replace_file(update_log_path, text);
    }
    k.alarm(0);
    if (written) err("INFO:This update's log is %s\n", update_log_path);
    return written;
}

void update_log_note_before(update_attempt& attempt) { attempt.before = read_system_versions(attempt.config); }

std::string update_log_advice(const update_ending& ending) {
    if (ending.installed > 0)
        return ending.bundle_left ? "nothing to do: the next start of the reader finishes the update by itself"
                                  : "nothing to do: the reader runs the new system";
    switch (ending.code) {
        case update_held:
            return ending.bundle_left
                       ? "charge the reader and restart it (R); if it is held again, copy a freshly downloaded "
                         "bundle onto its user store over USB"
                       : "connect the reader to a computer over USB and copy a good bundle onto its user store; it "
                         "restarts and installs it";
        case update_given_up:
            return "the system was left as it was: copy a freshly downloaded bundle onto the user store";
        case update_too_many_bundles: return "leave one update*.bin on the user store and restart the reader";
        case update_battery_low: return "charge the reader above 15 % and restart it";
        case update_no_gauge:
            return "restart the reader; if the charge still cannot be read, the battery or its gauge needs service";
        default: break;
    }
    if (ending.installed == 0 && ending.code == update_failed)
        return "free a few MiB on the user store and restart the reader";
    if (ending.bundle_left && ending.installed < 0)
        return "restart the reader (R) to try again; if it fails again, copy a freshly downloaded bundle onto the "
               "user store";
    if (ending.bundle_left) return "restart the reader; if this comes back, delete update*.bin from the user store";
    return ending.installed < 0 ? "copy a bundle signed for this reader's family onto the user store; this one can "
                                  "never be installed"
                                : "nothing to do";
}

std::string update_log_history(const std::string& last, const std::string& history) {
    std::string kept;
    unsigned writing = 0, idle = 0;
    const auto take = [&](std::string entry) {
        // A log that does not say that nothing was begun counts as one that
        // began: it is never pushed out by boots that began nothing.
        if (entry.find("\r\nattempt:  nothing begun\r\n") == std::string::npos) {
            if (++writing > update_log_kept_writing) return;
        } else {
            if (++idle > update_log_kept_idle) return;
            const size_t blank = entry.find("\r\n\r\n");
            if (blank != std::string::npos) {
                std::string console = entry.substr(blank + 4);
                (void)keep_last_lines(console, update_log_idle_console_bytes);  // the head says how much it keeps
                entry.resize(blank + 4);
                entry += console;
            }
        }
        kept += entry;
    };
    if (!last.empty()) take(last);
    for (size_t at = 0; at < history.size();) {
        // Each log begins with its first line; whatever else is there (an
        // older form, an edit on a computer) is one entry as it stands.
        size_t next = history.find(log_marker, at + 1);
        while (next != std::string::npos && history[next - 1] != '\n') next = history.find(log_marker, next + 1);
        if (next == std::string::npos) next = history.size();
        take(history.substr(at, next - at));
        at = next;
    }
    return kept;
}

void update_log_show() {
    auto& k = sys::kernel();
    sys::unique_fd fd(k.open(update_log_path, O_RDONLY));
    if (!fd.valid()) {
        if (errno == ENOENT)
            err("INFO:No update log on the user store (%s)\n", update_log_path);
        else
            report_errno(update_log_path, errno);
        return;
    }
    std::string text(most_shown + 1, '\0');
    const ssize_t got = sys::read_full(fd.get(), text.data(), text.size());
    if (got < 0) {
        report_errno(update_log_path, errno);
        return;
    }
    text.resize(static_cast<size_t>(got));
    const bool cut = text.size() > most_shown;
    if (cut) text.resize(most_shown);
    // A file from a computer may hold anything: only text reaches the
    // console, with line feeds for its line ends.
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n' || c == '\t' || (byte >= 0x20 && byte != 0x7f)) shown += c;
    }
    out("=== %s ===\n", update_log_path);
    (void)write_all(1, shown);  // the console shows what it can
    if (!shown.empty() && shown.back() != '\n') out("\n");
    if (cut) out("=== the first %zu bytes shown ===\n", most_shown);
    out("=== end of %s ===\n", update_log_path);
}

}  // namespace qm
