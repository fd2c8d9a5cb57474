// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/account.cpp -- dropping to an ordinary user on Linux.
 *
 * The order matters: supplementary groups and the bounding set can only be
 * changed while the process still has root's capabilities, the gid before
 * the uid for the same reason; the change of uid away from 0 then clears the
 * permitted and effective sets (keep-caps is turned off first), and a last
 * capset empties what is left.  Each step is checked: a process that asked
 * to give up root never goes on holding it.
 */
#include "platform/account.h"

#include <cerrno>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

inline constexpr unsigned long highest_cap = 63; /* capability numbers are below 64 */

/* Empties the effective, permitted and inheritable sets; 0 or -1. */
[[nodiscard]] static int clear_cap_sets()
{
    __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return syscall(SYS_capset, &hdr, data) == 0 ? 0 : -1;
}

/* Drops every capability from the bounding set the kernel knows; 0 or -1. */
[[nodiscard]] static int clear_bounding_set()
{
    for (unsigned long cap = 0; cap <= highest_cap; cap++) {
        if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0)
            break; /* beyond the kernel's last capability */
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
            return -1;
    }
    return 0;
}

int orvix_become_user(const char *user)
{
    if (geteuid() != 0) {
        /* The bounding set needs CAP_SETPCAP; without it, it cannot be
         * used again anyway once the other sets are empty. */
        (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
        if (prctl(PR_CAPBSET_READ, 0, 0, 0, 0) >= 0 && clear_bounding_set() != 0 && errno != EPERM)
            return -1;
        if (clear_cap_sets() != 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            return -1;
        return 1;
    }
    errno = 0;
    struct passwd *pw = getpwnam(user);
    if (pw == nullptr)
        return errno == 0 || errno == ENOENT || errno == ESRCH ? (errno = 0, 0) : -1;
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    if (uid == 0) {
        errno = EPERM; /* a "user" that is root gives up nothing */
        return -1;
    }
    if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
        clear_bounding_set() != 0 || prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0)
        return -1;
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
        return -1;
    if (clear_cap_sets() != 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    /* Proof that root is gone: the way back must be shut. */
    if (setresuid(0, 0, 0) == 0 || geteuid() != uid || getegid() != gid) {
        errno = EPERM;
        return -1;
    }
    return 1;
}
