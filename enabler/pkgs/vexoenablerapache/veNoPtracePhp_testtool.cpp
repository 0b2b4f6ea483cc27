// Runs php-cgi under a seccomp filter that makes ptrace, process_vm_readv
// and process_vm_writev fail with EPERM, as container profiles often do:
// nothing in the process may then read its own or another's memory by
// them. The filter stays through exec and every fork. Takes no arguments,
// like php-cgi as a pool starts it.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr const char* PhpCgi = "/usr/bin/php-cgi8.2";

#define VE_REFUSE(nr)                                                                                                  \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA))

} // namespace

int main(int, char** argv)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        VE_REFUSE(__NR_ptrace),
        VE_REFUSE(__NR_process_vm_readv),
        VE_REFUSE(__NR_process_vm_writev),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
        || ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        std::fprintf(stderr, "%s: cannot install the seccomp filter: %s\n", argv[0], std::strerror(errno));
        return 126;
    }
    char* const arguments[] = {const_cast<char*>(PhpCgi), nullptr};
    ::execv(PhpCgi, arguments);
    std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], PhpCgi, std::strerror(errno));
    return 127;
}
