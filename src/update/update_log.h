// update-log.txt: what the last update attempt did, left at the root of the
// user store for whoever supports the reader (its owner sees only a code on
// the panel, and nobody has a serial line attached). A plain text file with
// CR LF line ends, so that any computer opens it: a short head (the bundle,
// its size and the SHA-256 of each image the verdict accepted, the family,
// board and program version, the kernel and root file system before and
// after, the boots the install journal counted, whether the storage was
// written, the outcome, its code in words and what to do), then the console
// lines of the attempt, each with the seconds since power-up at which it
// began, the last update_log_console_bytes of them.
//
// The attempts before it are kept in update-log.1.txt, newest first: the
// last update_log_kept_writing attempts that began (their bundle went to
// the check, and perhaps wrote) and the last update_log_kept_idle that
// began nothing (refusals before the check: a low battery, two bundles),
// each kind in its own count, so that boots that begin nothing never push
// out the log of an attempt that began. Those that began nothing keep only
// the last update_log_idle_console_bytes of their console lines there.
//
// They are written once per attempt, at its end, as every write of ours to
// the user store is: a new file beside the old one, flushed, renamed over
// it, then the folder flushed; a power cut leaves the old logs or the new
// ones (the history first: a cut between the two writes leaves the last
// attempt in both), never a torn one over the owner's files. Nothing is
// written when the user store lacks room for them and
// update_log_room_to_leave more: an update's own journal and the owner's
// files come first. None of the names matches "update*.bin", and nothing
// but these names is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sys/console_tail.h"
#include "update/install_journal.h"
#include "update/system_versions.h"
#include "update/update.h"

namespace qm {

inline constexpr const char* update_log_path = "/mnt-us/update-log.txt";
inline constexpr const char* update_log_before_path = "/mnt-us/update-log.1.txt";
// The new log until it is renamed into place (update/replace_file.h).
inline constexpr const char* update_log_new_path = "/mnt-us/update-log.txt.new";
inline constexpr const char* update_log_before_new_path = "/mnt-us/update-log.1.txt.new";
// The console lines a log keeps at most (line ends included): the last ones.
inline constexpr size_t update_log_console_bytes = 64 * 1024;
// The history: attempts of each kind it keeps (begun, nothing begun), and
// the console lines an attempt that began nothing keeps there. At most about 3 x 68 + 4 x 20 KiB,
// and the last log beside it.
inline constexpr unsigned update_log_kept_writing = 3;
inline constexpr unsigned update_log_kept_idle = 4;
inline constexpr size_t update_log_idle_console_bytes = 16 * 1024;
// Free space the logs leave on the user store at the least.
inline constexpr long long update_log_room_to_leave = 1024 * 1024;

// One update attempt, made when it begins: from then on the console lines
// are kept for its log. update_os fills in what it learns.
struct update_attempt {
    update_attempt() : console(update_log_console_bytes, true) {}

    console_tail console;
    std::string bundle;  // entry name in /mnt-us/ of the bundle taken, "" when none
    // The install journal of the attempt: the boots it counted and the
    // digests the verdict accepted.
    install_journal_session session {install_journal_path, {}};
    // Where the attempt writes, and what the check pass found and the
    // install pass wrote (update.h).
    update_config config {};
    system_versions before, after;
};

// What the log tells of an attempt's end.
struct update_ending {
    int installed;     // what update_os returns: 1, 0 or -1
    int code;          // its result code
    bool bundle_left;  // whether the bundle is still on the user store
    bool journal_left;  // whether its install journal is still there
};

// Notes what the kernel's and the root file system's places hold before
// the update may write them; the log tells it beside what they hold after.
void update_log_note_before(update_attempt& attempt);

// The whole text of the log.
[[nodiscard]] std::string update_log_text(const update_attempt& attempt, const update_ending& ending);

// The history after an attempt: the log that was the last one (may be
// empty) put in front of the history there was (may be empty), with no
// more than the bound of each kind.
[[nodiscard]] std::string update_log_history(const std::string& last, const std::string& history);

// A result code of update_os in words, as the log and the report page
// show it.
[[nodiscard]] std::string update_code_words(int code);

// What to do after an attempt that ended so, in one line.
[[nodiscard]] std::string update_log_advice(const update_ending& ending);

// Writes the log of an attempt that ended so (nothing when no bundle was
// found, or the reader is only held again without one), and puts the log
// it replaces in the history; 1 written, 0 not (reported). The attempt
// goes on either way.
[[nodiscard]] int update_log_write(update_attempt& attempt, int installed, int code);

// Prints update-log.txt of the mounted user store on the console.
void update_log_show();

}  // namespace qm
