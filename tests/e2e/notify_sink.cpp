// notify_sink: stands in for the service manager's notification socket.
//
//   notify_sink SOCKET LOG
//
// Binds a unix datagram socket at SOCKET, a file system path (which must not
// exist) or, when it begins with "@", the rest of it as a name in the
// abstract namespace, exactly as long as it is; then creates LOG (a caller
// waits for LOG to appear) and appends one line per datagram to it: the
// sender's process id as the kernel reports it, a blank, and the message's
// bytes, each one that is no printable ASCII character written as "\xNN"
// and a backslash as "\\", so that a zero byte or a terminator shows.
// For each datagram it also appends to LOG.senders what the sender was when
// the datagram came: "PID PPID EXE PARENT-EXE", the executables as the
// device and inode numbers of their files ("DEV:INODE", "-" when unknown),
// which tells the daemon's main process from a process it started.
// Runs until SIGINT or SIGTERM, then removes a path SOCKET and exits 0.
// Exit status 1, with one sentence on standard error, when it cannot start.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static volatile sig_atomic_t stop_requested = 0;

static void on_stop(int)
{
    stop_requested = 1;
}

// The process id in the datagram's credentials, or -1 when there are none.
static pid_t sender_pid(struct msghdr *msg)
{
    for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            struct ucred cred;
            memcpy(&cred, CMSG_DATA(c), sizeof cred);
            return cred.pid;
        }
    }
    return -1;
}

// Writes "PID MESSAGE\n" to fd as one write, so a reader never sees half a line.
static int log_message(int fd, pid_t pid, const char *text, size_t len)
{
    char line[4 * 4096 + 32];
    int used = snprintf(line, sizeof line, "%d ", (int)pid);
    for (size_t i = 0; i < len; i++) {
        const unsigned char byte = (unsigned char)text[i];
        if (byte == '\\')
            used += snprintf(line + used, sizeof line - (size_t)used, "\\\\");
        else if (byte < 0x20 || byte > 0x7e)
            used += snprintf(line + used, sizeof line - (size_t)used, "\\x%02x", byte);
        else
            line[used++] = (char)byte;
    }
    line[used++] = '\n';
    return write(fd, line, (size_t)used) == (ssize_t)used ? 0 : -1;
}

// The parent of process pid, or -1 when it cannot be read.
static pid_t parent_pid(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE *status = fopen(path, "re");
    if (!status)
        return -1;
    char line[256];
    pid_t parent = -1;
    while (fgets(line, sizeof line, status)) {
        if (strncmp(line, "PPid:", 5) == 0) {
            parent = (pid_t)strtol(line + 5, NULL, 10);
            break;
        }
    }
    fclose(status);
    return parent;
}

// "DEV:INODE" of the file that process pid runs, or "-".
static void executable_id(pid_t pid, char *out, size_t size)
{
    char path[64];
    struct stat file;
    snprintf(path, sizeof path, "/proc/%d/exe", (int)pid);
    if (pid <= 0 || stat(path, &file) != 0)
        snprintf(out, size, "-");
    else
        snprintf(out, size, "%lu:%lu", (unsigned long)file.st_dev, (unsigned long)file.st_ino);
}

// Appends "PID PPID EXE PARENT-EXE\n" for the sender pid to fd.
static int log_sender(int fd, pid_t pid)
{
    const pid_t parent = pid > 0 ? parent_pid(pid) : -1;
    char exe[64], parent_exe[64], line[192];
    executable_id(pid, exe, sizeof exe);
    executable_id(parent, parent_exe, sizeof parent_exe);
    int used = snprintf(line, sizeof line, "%d %d %s %s\n", (int)pid, (int)parent, exe, parent_exe);
    return write(fd, line, (size_t)used) == (ssize_t)used ? 0 : -1;
}

// Logs one waiting datagram: 1 when there was one, 0 when none waits, -1
// (reported) on a failure.
static int receive_one(int sock, int log, int senders)
{
    char text[4096];
    union {
        struct cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(struct ucred))];
    } control;
    struct iovec iov = {text, sizeof text};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return 0;
        fprintf(stderr, "notify_sink: recvmsg failed: %s.\n", strerror(errno));
        return -1;
    }
    const pid_t pid = sender_pid(&msg);
    if (log_sender(senders, pid) != 0 || log_message(log, pid, text, (size_t)n) != 0) {
        fprintf(stderr, "notify_sink: cannot write the log: %s.\n", strerror(errno));
        return -1;
    }
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: notify_sink SOCKET LOG\n");
        return 2;
    }
    const char *name = argv[1];
    const bool abstract = name[0] == '@';
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // An abstract name is as long as its address says: one bound with
    // trailing zero bytes would be another name, which a sender that counts
    // the name's bytes alone could not reach.
    size_t length = strlen(name);
    if (length >= sizeof addr.sun_path) {
        fprintf(stderr, "notify_sink: the socket name %s is too long.\n", name);
        return 1;
    }
    memcpy(addr.sun_path, name, length);
    socklen_t addr_len = sizeof addr;
    if (abstract) {
        addr.sun_path[0] = '\0';
        addr_len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length);
    }

    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (sock < 0 || setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(sock, (struct sockaddr *)&addr, addr_len) != 0) {
        fprintf(stderr, "notify_sink: cannot bind a datagram socket at %s: %s.\n", name,
                strerror(errno));
        return 1;
    }
    // The senders' log first: a caller that sees LOG finds both.
    char senders_path[4096];
    snprintf(senders_path, sizeof senders_path, "%s.senders", argv[2]);
    int senders = open(senders_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int log = senders < 0 ? -1 : open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
        fprintf(stderr, "notify_sink: cannot open %s or %s: %s.\n", argv[2], senders_path, strerror(errno));
        return 1;
    }

    // The stop signals are let in only while ppoll waits, so that one that
    // comes between the check and the wait cannot be missed.
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGTERM);

    int status = 0;
    while (!stop_requested && status == 0) {
        struct pollfd wait_for = {sock, POLLIN, 0};
        if (ppoll(&wait_for, 1, NULL, &waiting) < 0 && errno != EINTR) {
            fprintf(stderr, "notify_sink: ppoll failed: %s.\n", strerror(errno));
            status = 1;
        }
        // Everything that waits, also after a stop signal.
        int got;
        while ((got = receive_one(sock, log, senders)) == 1)
            continue;
        if (got < 0)
            status = 1;
    }
    if (!abstract)
        unlink(name);
    return status;
}
