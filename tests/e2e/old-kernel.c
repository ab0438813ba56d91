// Runs a program with the system calls of the reader's kernel, Linux
// 2.6.35 on ARM EABI, and no later ones (docs/arm.md, "The oldest kernel"):
// a seccomp filter answers ENOSYS to every system call that kernel did not
// have, as it would, and then this process becomes the program, so that it
// stays process 1.
//
//   old-kernel [--log PROC] PROGRAM [ARGUMENT...]
//
// --log: a child process traces this one and every process it starts and,
// each time one of them calls reboot, prints every system call made so far,
// once for each program and number:
//
//   SYSCALL <program> <number> <calls> ok|ENOSYS
//
// PROC is where the kernel's own /proc is mounted; the program is the name
// of the file its process runs (/PROC/PID/exe).
//
// Which calls 2.6.35 had: the generic ones numbered up to 365 (recvmmsg;
// 2.6.36 added accept4, fanotify_init, fanotify_mark and prlimit64 as
// 366 to 369) and the ARM-private ones from breakpoint (0xf0001) to set_tls
// (0xf0005); get_tls (0xf0006) is later. The numbers in between that the
// EABI table leaves empty or obsolete answer ENOSYS on every kernel.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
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
    LAST_GENERIC = 365,           // recvmmsg
    FIRST_PRIVATE = 0x0f0001,     // breakpoint
    LAST_PRIVATE = 0x0f0005,      // set_tls
    LOGGED_NEWER = 1,             // SECCOMP_RET_TRACE data of a later call
};

static void die(const char* what) {
    fprintf(stderr, "old-kernel: %s: %s\n", what, strerror(errno));
    exit(127);
}

static int too_new(long nr) {
    return nr > LAST_GENERIC && (nr < FIRST_PRIVATE || nr > LAST_PRIVATE);
}

static void install_filter(int log) {
    const unsigned allowed = log ? SECCOMP_RET_TRACE : SECCOMP_RET_ALLOW;
    const unsigned newer = log ? SECCOMP_RET_TRACE | LOGGED_NEWER : SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_ARM, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, LAST_GENERIC, 0, 3),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, FIRST_PRIVATE, 0, 1),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, LAST_PRIVATE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, newer),
        BPF_STMT(BPF_RET | BPF_K, allowed),
    };
    struct sock_fprog program = {.len = sizeof code / sizeof code[0], .filter = code};
    // Process 1 runs as root with every capability, which lets it install
    // a filter without no_new_privs: the program keeps what a reader gives it.
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) die("seccomp filter");
}

// The filter must answer as 2.6.35 would, or the boot that follows proves
// nothing: a later call (clock_gettime64, the ARM-private get_tls) gets
// ENOSYS, an old one (clock_gettime) works.
static void check_filter(void) {
    struct timespec now;
    long long now64[2];
    errno = 0;
    if (syscall(403, CLOCK_MONOTONIC, now64) != -1 || errno != ENOSYS) die("clock_gettime64 was not refused");
    errno = 0;
    if (syscall(0x0f0006) != -1 || errno != ENOSYS) die("get_tls was not refused");
    if (syscall(263, CLOCK_MONOTONIC, &now) != 0) die("clock_gettime was refused");
}

// --- The log ---------------------------------------------------------------

struct call {
    char program[32];
    long nr;
    unsigned long count;
};

static struct call calls[1024];
static size_t call_count;

struct process {
    pid_t pid;
    char program[32];
};

static struct process processes[256];

static struct process* process_of(pid_t pid, const char* proc) {
    struct process* free_slot = NULL;
    for (size_t i = 0; i < sizeof processes / sizeof processes[0]; i++) {
        if (processes[i].pid == pid) return &processes[i];
        if (processes[i].pid == 0 && free_slot == NULL) free_slot = &processes[i];
    }
    if (free_slot == NULL) {
        fprintf(stderr, "old-kernel: too many processes to log\n");
        exit(127);
    }
    char path[64], target[256];
    snprintf(path, sizeof path, "%s/%d/exe", proc, (int)pid);
    ssize_t length = readlink(path, target, sizeof target - 1);
    target[length > 0 ? length : 0] = '\0';
    const char* name = strrchr(target, '/');
    snprintf(free_slot->program, sizeof free_slot->program, "%s", name != NULL ? name + 1 : "?");
    free_slot->pid = pid;
    return free_slot;
}

static void forget(pid_t pid) {
    for (size_t i = 0; i < sizeof processes / sizeof processes[0]; i++)
        if (processes[i].pid == pid) processes[i].pid = 0;
}

static void count(const char* program, long nr) {
    for (size_t i = 0; i < call_count; i++) {
        if (calls[i].nr == nr && strcmp(calls[i].program, program) == 0) {
            calls[i].count++;
            return;
        }
    }
    if (call_count == sizeof calls / sizeof calls[0]) return;
    snprintf(calls[call_count].program, sizeof calls[call_count].program, "%s", program);
    calls[call_count].nr = nr;
    calls[call_count].count = 1;
    call_count++;
}

static void print_log(void) {
    char line[128];
    for (size_t i = 0; i < call_count; i++) {
        int length = snprintf(line, sizeof line, "SYSCALL %s %ld %lu %s\n", calls[i].program, calls[i].nr,
                              calls[i].count, too_new(calls[i].nr) ? "ENOSYS" : "ok");
        if (write(STDOUT_FILENO, line, (size_t)length) < 0) return;
    }
}

// A seccomp stop: counts the call; a later one is skipped and answers
// ENOSYS (what the filter answers by itself when nothing traces it).
static void on_syscall(pid_t pid, const char* proc) {
    struct user_regs regs;
    if (ptrace(PTRACE_GETREGS, pid, NULL, &regs) != 0) return;  // killed meanwhile
    long nr = (long)regs.uregs[7];  // the EABI passes the number in r7
    count(process_of(pid, proc)->program, nr);
    unsigned long data = 0;
    if (ptrace(PTRACE_GETEVENTMSG, pid, NULL, &data) == 0 && data == LOGGED_NEWER) {
        regs.uregs[0] = (unsigned long)-ENOSYS;
        if (ptrace(PTRACE_SETREGS, pid, NULL, &regs) != 0 || ptrace(PTRACE_SET_SYSCALL, pid, NULL, (void*)-1L) != 0)
            die("skipping a later system call");
    }
    if (nr == SYS_reboot) print_log();
}

static void trace(const char* proc) {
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
        case PTRACE_EVENT_SECCOMP: on_syscall(pid, proc); break;
        case PTRACE_EVENT_EXEC: forget(pid); break;
        case 0: signal = WSTOPSIG(status); break;  // a signal on its way: delivered
        default: break;  // a new process, or fork, vfork, clone: it goes on
        }
        (void)ptrace(PTRACE_CONT, pid, NULL, (void*)(long)signal);
    }
}

// Starts the tracer and returns once it traces this process.
static void start_log(const char* proc) {
    int ready[2];
    if (pipe(ready) != 0) die("pipe");
    pid_t traced = getpid();
    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        close(ready[0]);
        long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                       PTRACE_O_TRACECLONE;
        if (ptrace(PTRACE_SEIZE, traced, NULL, (void*)options) != 0) die("ptrace");
        if (write(ready[1], "", 1) != 1) die("write");
        close(ready[1]);
        trace(proc);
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
    int first = 1;
    const char* proc = NULL;
    if (argc > 2 && strcmp(argv[1], "--log") == 0) {
        proc = argv[2];
        first = 3;
    }
    if (first >= argc) {
        fprintf(stderr, "usage: old-kernel [--log PROC] PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    if (proc != NULL) start_log(proc);
    install_filter(proc != NULL);
    check_filter();
    execv(argv[first], argv + first);
    die(argv[first]);
}
