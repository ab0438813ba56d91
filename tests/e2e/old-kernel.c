// Runs a program as on the reader's kernel, Linux 2.6.35 on ARM EABI, as
// far as its system calls go (docs/arm.md, "The oldest kernel"), and lists
// the calls it made. This process becomes the program, so that it stays
// process 1.
//
//   old-kernel PROC PROGRAM [ARGUMENT...]
//
// A seccomp filter answers ENOSYS, as 2.6.35 did, to every system call that
// kernel did not have: the generic ones numbered after 365 (recvmmsg;
// 2.6.36 added accept4, fanotify_init, fanotify_mark and prlimit64 as 366
// to 369) and the ARM-private ones other than breakpoint (0xf0001) to
// set_tls (0xf0005); get_tls (0xf0006) is later. This holds for every
// process. The numbers below 366 that the EABI table leaves empty answer
// ENOSYS on every kernel.
//
// The filter hands each call to a tracer, a child process started first,
// which counts it, makes a later call answer ENOSYS, and for the program
// itself (and its children until they run another program, and this
// program before it becomes that one) also answers
// its arguments as 2.6.35 did, where the calls it makes differ:
// - open, openat: the flags 2.6.35 did not know (O_PATH, 2.6.39, and
//   later) are ignored: such an open opens the file for reading;
// - fstatat64: a flag other than AT_SYMLINK_NOFOLLOW (AT_NO_AUTOMOUNT,
//   2.6.38, AT_EMPTY_PATH, 2.6.39) gives EINVAL;
// - clock_gettime, clock_getres, clock_nanosleep: a clock after
//   CLOCK_MONOTONIC_COARSE (CLOCK_BOOTTIME, 2.6.39, and later) gives EINVAL.
// The other programs (busybox) stand in for the reader's own, built for
// its kernel. Each time a process calls reboot the tracer prints every call
// made so far, once for each program, number, answer and, for ioctl and
// fcntl64, request:
//
//   SYSCALL <program> <number> <calls> ok|ENOSYS|EINVAL|flags-ignored [0xREQUEST]
//
// PROC is where the kernel's own /proc is mounted; a process's program is
// the name of the file it runs (PROC/PID/exe).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if !defined(__arm__) || !defined(__ARM_EABI__)
#error "the table of old system calls is ARM EABI's"
#endif

enum {
    LAST_GENERIC = 365,        // recvmmsg
    FIRST_PRIVATE = 0x0f0001,  // breakpoint
    LAST_PRIVATE = 0x0f0005,   // set_tls
    NEWER = 1,                 // the filter's mark (SECCOMP_RET_DATA) on a later call
    OPEN_FLAGS_KNOWN = 07777777,        // up to __O_SYNC (2.6.33)
    LAST_CLOCK = CLOCK_MONOTONIC_COARSE,  // 2.6.32
};

enum answer { OK, ENOSYS_ANSWER, EINVAL_ANSWER, FLAGS_IGNORED, ANSWERS };
static const char* const answer_names[ANSWERS] = {"ok", "ENOSYS", "EINVAL", "flags-ignored"};

static void die(const char* what) {
    fprintf(stderr, "old-kernel: %s: %s\n", what, strerror(errno));
    exit(127);
}

static void install_filter(void) {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_ARM, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, LAST_GENERIC, 0, 3),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, FIRST_PRIVATE, 0, 1),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, LAST_PRIVATE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | NEWER),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
    };
    struct sock_fprog program = {.len = sizeof code / sizeof code[0], .filter = code};
    // Process 1 runs as root with every capability, which lets it install
    // a filter without no_new_privs: the program keeps what a reader gives it.
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) die("seccomp filter");
}

// Filter and tracer must answer as 2.6.35 would, or the boot that follows
// proves nothing: later calls (clock_gettime64, the ARM-private get_tls)
// get ENOSYS, an old one (clock_gettime) works, and for this program (the
// one that runs next) AT_EMPTY_PATH gives EINVAL.
static void check_answers(void) {
    struct timespec now;
    long long now64[2];
    errno = 0;
    if (syscall(SYS_clock_gettime64, CLOCK_MONOTONIC, now64) != -1 || errno != ENOSYS)
        die("clock_gettime64 was not refused");
    errno = 0;
    if (syscall(0x0f0006) != -1 || errno != ENOSYS) die("get_tls was not refused");
    if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) != 0) die("clock_gettime was refused");
    char record[128];
    errno = 0;
    if (syscall(SYS_fstatat64, STDIN_FILENO, "", record, AT_EMPTY_PATH) != -1 || errno != EINVAL)
        die("fstatat64 with AT_EMPTY_PATH was not refused");
}

// --- The tracer ----------------------------------------------------------------

struct call {
    char program[32];
    long nr;
    enum answer answer;
    int has_request;  // ioctl and fcntl64
    unsigned long request;
    unsigned long count;
};

static struct call calls[1024];
static size_t call_count;

struct process {
    pid_t pid;
    char program[32];
};

static struct process processes[256];

static const char* program_of(pid_t pid, const char* proc) {
    struct process* free_slot = NULL;
    for (size_t i = 0; i < sizeof processes / sizeof processes[0]; i++) {
        if (processes[i].pid == pid) return processes[i].program;
        if (processes[i].pid == 0 && free_slot == NULL) free_slot = &processes[i];
    }
    if (free_slot == NULL) {
        fprintf(stderr, "old-kernel: too many processes to trace\n");
        exit(127);
    }
    char path[64], target[256];
    snprintf(path, sizeof path, "%s/%d/exe", proc, (int)pid);
    ssize_t length = readlink(path, target, sizeof target - 1);
    target[length > 0 ? length : 0] = '\0';
    const char* name = strrchr(target, '/');
    snprintf(free_slot->program, sizeof free_slot->program, "%s", name != NULL ? name + 1 : "?");
    free_slot->pid = pid;
    return free_slot->program;
}

static void forget(pid_t pid) {
    for (size_t i = 0; i < sizeof processes / sizeof processes[0]; i++)
        if (processes[i].pid == pid) processes[i].pid = 0;
}

static void count(const char* program, long nr, enum answer answer, int has_request, unsigned long request) {
    for (size_t i = 0; i < call_count; i++) {
        if (calls[i].nr == nr && calls[i].answer == answer && calls[i].request == request && calls[i].has_request == has_request &&
            strcmp(calls[i].program, program) == 0) {
            calls[i].count++;
            return;
        }
    }
    if (call_count == sizeof calls / sizeof calls[0]) return;
    struct call* entry = &calls[call_count++];
    snprintf(entry->program, sizeof entry->program, "%s", program);
    entry->nr = nr;
    entry->answer = answer;
    entry->has_request = has_request;
    entry->request = request;
    entry->count = 1;
}

static void print_log(void) {
    char line[128], request[16] = "";
    for (size_t i = 0; i < call_count; i++) {
        if (calls[i].has_request) snprintf(request, sizeof request, " 0x%lx", calls[i].request);
        int length = snprintf(line, sizeof line, "SYSCALL %s %ld %lu %s%s\n", calls[i].program, calls[i].nr,
                              calls[i].count, answer_names[calls[i].answer], calls[i].has_request ? request : "");
        if (write(STDOUT_FILENO, line, (size_t)length) < 0) return;
    }
}

// How 2.6.35 answers the arguments of an old call (the registers r0 to r5
// hold them); flags it did not know are taken out of REGS.
static enum answer old_arguments(long nr, struct user_regs* regs) {
    unsigned long* flags = NULL;
    switch (nr) {
    case SYS_open: flags = &regs->uregs[1]; break;
    case SYS_openat: flags = &regs->uregs[2]; break;
    case SYS_fstatat64: return (regs->uregs[3] & ~(unsigned long)AT_SYMLINK_NOFOLLOW) != 0 ? EINVAL_ANSWER : OK;
    case SYS_clock_gettime:
    case SYS_clock_getres:
    case SYS_clock_nanosleep:
        // Negative clocks are those of processes and threads.
        return (long)regs->uregs[0] > LAST_CLOCK ? EINVAL_ANSWER : OK;
    default: return OK;
    }
    if ((*flags & ~(unsigned long)OPEN_FLAGS_KNOWN) == 0) return OK;
    *flags &= OPEN_FLAGS_KNOWN;
    return FLAGS_IGNORED;
}

// A seccomp stop: the call is counted, and answered as 2.6.35 would.
static void on_syscall(pid_t pid, const char* proc, const char* const traced[2]) {
    struct user_regs regs;
    if (ptrace(PTRACE_GETREGS, pid, NULL, &regs) != 0) return;  // killed meanwhile
    long nr = (long)regs.uregs[7];                                // the EABI passes the number in r7
    const char* program = program_of(pid, proc);
    unsigned long mark = 0;
    if (ptrace(PTRACE_GETEVENTMSG, pid, NULL, &mark) != 0) return;
    const int ours = strcmp(program, traced[0]) == 0 || strcmp(program, traced[1]) == 0;
    enum answer answer = mark == NEWER ? ENOSYS_ANSWER : ours ? old_arguments(nr, &regs) : OK;
    const int has_request = nr == SYS_ioctl || nr == SYS_fcntl64;
    count(program, nr, answer, has_request, has_request ? regs.uregs[1] : 0);
    if (answer == ENOSYS_ANSWER || answer == EINVAL_ANSWER) {
        regs.uregs[0] = (unsigned long)-(answer == ENOSYS_ANSWER ? ENOSYS : EINVAL);
        if (ptrace(PTRACE_SETREGS, pid, NULL, &regs) != 0 || ptrace(PTRACE_SET_SYSCALL, pid, NULL, (void*)-1L) != 0)
            die("answering for the kernel");
    } else if (answer == FLAGS_IGNORED) {
        if (ptrace(PTRACE_SETREGS, pid, NULL, &regs) != 0) die("taking flags out");
    }
    if (nr == SYS_reboot) print_log();
}

static void trace(const char* proc, const char* const traced[2]) {
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR) continue;
            exit(0);  // nothing left to trace
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            forget(pid);
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        int signal = 0;
        switch ((unsigned)status >> 16) {
        case PTRACE_EVENT_SECCOMP: on_syscall(pid, proc, traced); break;
        case PTRACE_EVENT_EXEC: forget(pid); break;
        case 0: signal = WSTOPSIG(status); break;  // a signal on its way: delivered
        default: break;  // a new process, or fork, vfork, clone: it goes on
        }
        (void)ptrace(PTRACE_CONT, pid, NULL, (void*)(long)signal);
    }
}

// Starts the tracer and returns once it traces this process. TRACED: the
// names of this program and the one it runs, whose arguments are answered.
static void start_tracer(const char* proc, const char* const traced[2]) {
    int ready[2];
    if (pipe(ready) != 0) die("pipe");
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        close(ready[0]);
        long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                       PTRACE_O_TRACECLONE;
        if (ptrace(PTRACE_SEIZE, parent, NULL, (void*)options) != 0) die("ptrace");
        if (write(ready[1], "", 1) != 1) die("write");
        close(ready[1]);
        trace(proc, traced);
    }
    close(ready[1]);
    char byte;
    if (read(ready[0], &byte, 1) != 1) {
        fprintf(stderr, "old-kernel: the tracer did not start\n");
        exit(127);
    }
    close(ready[0]);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: old-kernel PROC PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    // The tracer knows a process's program by the name of its file.
    const char* traced[2];
    for (int i = 0; i < 2; i++) {
        const char* name = strrchr(argv[i * 2], '/');
        traced[i] = name != NULL ? name + 1 : argv[i * 2];
    }
    start_tracer(argv[1], traced);
    install_filter();
    check_answers();
    execv(argv[2], argv + 2);
    die(argv[2]);
}
