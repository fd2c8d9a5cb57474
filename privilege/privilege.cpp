// SPDX-License-Identifier: BSD-2-Clause
/*
 * privilege/privilege.cpp -- capability sets, the event tables and the checks.
 *
 * State: one process-wide record of what has been mapped or loaded: the
 * events text file, the four binary event tables and the alias database
 * handle.  Each is made on first use and kept; a failed first use records
 * nothing, so the next call tries again.
 *
 * The events file is scanned in place on every name lookup.  An entry may
 * start at the very first byte of the file.  An alias longer than 127
 * characters fails the lookup instead of overrunning the caller's buffer, and
 * so does one holding a zero byte, which no text could pass on whole.
 * An event whose alias is "-" needs no capability: the checks pass 2 on, and
 * zu_cap_state_allows_event and zu_cap_set_effective_for_event answer 1
 * without looking at a set.
 */
#include "privilege/privilege.h"

#include "privilege/privilege_internal.h"

#include "platform/root.h"
#include "platform/tfac.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* Bytes of the header of a binary event table. */
inline constexpr std::int64_t EVTAB_HEADER = 48;
/* Bytes of one record of a binary event table: one capability set. */
inline constexpr std::int64_t EVTAB_RECORD = sizeof(cap_set_t);
/* Event numbers at and above this have no table. */
inline constexpr int EVENT_NUMBER_LIMIT = 30000;
/* Login names compared by zu_user_in_list, with their terminator. */
inline constexpr std::size_t LOGIN_NAME_SIZE = 128;

namespace {

struct mapping {
    const unsigned char *data; /* start of the read-only private mapping, or nullptr */
    std::size_t len;           /* its length in bytes */
};

struct priv_state {
    mapping events;         /* "/etc/tcb/cap/events" */
    mapping table[4];       /* sys, isv, kernel, site binary tables */
    cap_alias_db_t aliases; /* alias database handle, nullptr until loaded */
};

priv_state ps;

/* The binary tables: the first number past each range and the file. */
struct table_range {
    int limit;        /* numbers below this belong here (after the earlier ranges) */
    const char *path; /* fixed path of the table */
};
constexpr table_range tables[] = {
    {5000, "/etc/tcb/cap/events.sys.binary"},
    {10000, "/etc/tcb/cap/events.isv.binary"},
    {20000, "/etc/tcb/cap/events.kernel.binary"},
    {EVENT_NUMBER_LIMIT, "/etc/tcb/cap/events.site.binary"},
};
static_assert(std::size(tables) == std::size(priv_state{}.table));

} // namespace

/* White space as the C locale classifies it. */
[[nodiscard]] static bool is_white(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* The user id the uid kind chooses is 0. */
static bool chosen_uid_is_root(int uid_kind)
{
    return (uid_kind == CAP_UID_REAL ? getuid() : geteuid()) == 0;
}

/*
 * Maps the file at fixed path `fixed` whole, read-only and private, into *m.
 * Returns 1, or 0 with *m untouched (no open, no size, empty, no mapping).
 */
[[nodiscard]] static int map_fixed(const char *fixed, mapping *m)
{
    char path[PATH_MAX];
    if (orvix_path(fixed, path, sizeof path) != 0)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        return 0;
    }
    std::size_t len = static_cast<std::size_t>(st.st_size);
    void *p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return 0;
    m->data = static_cast<const unsigned char *>(p);
    m->len = len;
    return 1;
}

/* Loads the alias database if it is not loaded yet; 1, or 0 on failure. */
[[nodiscard]] static int load_aliases()
{
    if (ps.aliases != nullptr)
        return 1;
    char path[PATH_MAX];
    if (orvix_path("/etc/tcb/cap/cap_alias_defs", path, sizeof path) != 0)
        return 0;
    int bad_line = 0;
    return cap_init_alias_database(path, &ps.aliases, &bad_line) == 0 ? 1 : 0;
}

int zu_cap_is_subset(const cap_set_t *a, const cap_set_t *b)
{
    for (int w = 0; w < CAP_SET_WORDS; w++)
        if ((a->word[w] & ~b->word[w]) != 0)
            return 0;
    return 1;
}

int zu_cap_union(cap_set_t *out, const cap_set_t *a, const cap_set_t *b)
{
    for (int w = 0; w < CAP_SET_WORDS; w++)
        out->word[w] = a->word[w] | b->word[w];
    return 1;
}

int zu_cap_intersection(cap_set_t *out, const cap_set_t *a, const cap_set_t *b)
{
    for (int w = 0; w < CAP_SET_WORDS; w++)
        out->word[w] = a->word[w] & b->word[w];
    return 1;
}

int zu_cap_complement(cap_set_t *out, const cap_set_t *a)
{
    for (int w = 0; w < CAP_SET_WORDS; w++)
        out->word[w] = ~a->word[w];
    return 1;
}

int zu_cap_difference(cap_set_t *out, const cap_set_t *a, const cap_set_t *b)
{
    for (int w = 0; w < CAP_SET_WORDS; w++)
        out->word[w] = a->word[w] & ~b->word[w];
    return 1;
}

int zu_cap_copy(cap_set_t *dst, const cap_set_t *src)
{
    for (int w = 0; w < CAP_SET_WORDS; w++)
        dst->word[w] = src->word[w];
    return 1;
}

int zu_cap_clear(cap_set_t *set)
{
    for (int w = 0; w < CAP_SET_WORDS; w++)
        set->word[w] = 0;
    return 1;
}

/*
 * Reads field 5 of the entry whose name ends at `at` into alias_out.
 * Returns 1 or 2 (alias "-"), or 0 when the line ends before field 5, the
 * file ends inside it, it does not fit the buffer or it holds a zero byte.
 */
[[nodiscard]] static int read_alias_field(const unsigned char *m, std::size_t len, std::size_t at,
                                          char *alias_out)
{
    std::size_t i = at;
    for (int field = 1; field < 5; field++) {
        while (i < len && is_white(m[i]) && m[i] != '\n')
            i++;
        if (i >= len || m[i] == '\n')
            return 0;
        if (field == 4)
            break;
        while (i < len && !is_white(m[i]))
            i++;
    }
    std::size_t start = i;
    while (i < len && !is_white(m[i]))
        i++;
    if (i >= len)
        return 0;
    std::size_t n = i - start;
    if (n >= static_cast<std::size_t>(CAP_ALIAS_SIZE) || std::memchr(m + start, '\0', n) != nullptr)
        return 0;
    std::memcpy(alias_out, m + start, n);
    alias_out[n] = '\0';
    return n == 1 && alias_out[0] == '-' ? 2 : 1;
}

int zu_cap_event_alias(const char *name, char *alias_out, int uid_kind)
{
    if (!zu_running_with_cap())
        return chosen_uid_is_root(uid_kind) ? 2 : 0;
    if (name == nullptr || alias_out == nullptr)
        return 0;
    if (ps.events.data == nullptr && !map_fixed("/etc/tcb/cap/events", &ps.events))
        return 0;

    const unsigned char *m = ps.events.data;
    std::size_t len = ps.events.len;
    std::size_t nlen = std::strlen(name);
    std::size_t i = 0;
    for (;;) {
        while (i < len && is_white(m[i]))
            i++;
        if (i >= len)
            return 0;
        if (m[i] != '#' && m[i] != '*') {
            if (len - i <= nlen)
                return 0;
            if (std::memcmp(m + i, name, nlen) == 0 && is_white(m[i + nlen]))
                return read_alias_field(m, len, i + nlen, alias_out);
        }
        const void *nl = std::memchr(m + i, '\n', len - i);
        if (nl == nullptr)
            return 0;
        i = static_cast<std::size_t>(static_cast<const unsigned char *>(nl) - m) + 1;
    }
}

int zu_cap_event_name_to_set(const char *name, cap_set_t *set)
{
    char alias[CAP_ALIAS_SIZE];
    int r = zu_cap_event_alias(name, alias, CAP_UID_EFFECTIVE);
    if (r != 1)
        return r;
    if (set == nullptr || !load_aliases())
        return 0;
    return cap_alias_to_set(alias, &ps.aliases, set) == 0 ? 1 : 0;
}

int zu_cap_event_number_to_set(int n, cap_set_t *set)
{
    if (n >= EVENT_NUMBER_LIMIT || set == nullptr)
        return 0;
    int t = 0;
    while (n >= tables[t].limit)
        t++;
    mapping &m = ps.table[t];
    if (m.data == nullptr && !map_fixed(tables[t].path, &m))
        return 0;
    if (m.len < 4)
        return 0;
    std::int32_t first = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(m.data[0]) | static_cast<std::uint32_t>(m.data[1]) << 8 |
        static_cast<std::uint32_t>(m.data[2]) << 16 | static_cast<std::uint32_t>(m.data[3]) << 24);
    std::int64_t index = static_cast<std::int64_t>(n) - first;
    if (index < 0)
        return 0;
    std::int64_t end = EVTAB_HEADER + EVTAB_RECORD * (index + 1);
    if (end > static_cast<std::int64_t>(m.len))
        return 0;
    std::memcpy(set, m.data + (end - EVTAB_RECORD), sizeof *set);
    return 1;
}

char *zu_cap_event_number_to_alias(int n)
{
    char *empty = static_cast<char *>(std::malloc(1));
    if (empty == nullptr)
        return nullptr;
    empty[0] = '\0';
    cap_set_t set;
    if (!zu_cap_event_number_to_set(n, &set) || !load_aliases())
        return empty;
    char *text = nullptr;
    if (cap_set_to_alias(&set, &ps.aliases, 1, 0, &text) == -1 || text == nullptr)
        return empty;
    std::free(empty);
    return text;
}

/*
 * 1 if the effective set of the calling process, asked for as `pid` (0 or
 * its own id), holds `need`; 0 if not or when the state cannot be read.
 */
[[nodiscard]] static int effective_holds(const cap_set_t *need, pid_t pid)
{
    cap_state_t st;
    if (zu_getcap(CAP_KIND_PROCESS, &pid, CAP_MASK_EFFECTIVE, &st) != 0)
        return 0;
    return zu_cap_is_subset(need, &st.effective);
}

int zu_event_privilege_check(const char *name, int uid_kind)
{
    if (!zu_running_with_cap())
        return chosen_uid_is_root(uid_kind) ? 2 : 0;
    cap_set_t need;
    int r = zu_cap_event_name_to_set(name, &need);
    if (r != 1)
        return r;
    return effective_holds(&need, getpid());
}

int zu_event_privilege_check_euid(const char *name)
{
    return zu_event_privilege_check(name, CAP_UID_EFFECTIVE);
}

int zu_event_privilege_check_ruid(const char *name)
{
    return zu_event_privilege_check(name, CAP_UID_REAL);
}

int zu_has_priv_credentials(const char *name, const void *cred)
{
    if (cred == nullptr)
        return 0;
    const auto *rec = static_cast<const unsigned char *>(cred);
    const void *user = nullptr;
    const void *caps = nullptr;
    std::memcpy(&user, rec + CRED_USER_PTR_OFFSET, sizeof user);
    std::memcpy(&caps, rec + CRED_CAPS_PTR_OFFSET, sizeof caps);
    if (user == nullptr)
        return 0;
    std::uint32_t uid = 0;
    std::memcpy(&uid, static_cast<const unsigned char *>(user) + CRED_USER_UID_OFFSET, sizeof uid);

    if (!zu_running_with_cap())
        return uid == 0 ? 2 : 0;
    if (caps == nullptr)
        return 0;
    cap_set_t held;
    std::memcpy(&held, static_cast<const unsigned char *>(caps) + offsetof(cap_state_t, effective),
                sizeof held);
    cap_set_t need;
    int r = zu_cap_event_name_to_set(name, &need);
    if (r != 1)
        return r;
    return zu_cap_is_subset(&need, &held);
}

int zu_event_number_privilege_check(int n)
{
    if (!zu_running_with_cap())
        return 0;
    cap_set_t need;
    if (!zu_cap_event_number_to_set(n, &need))
        return 0;
    return effective_holds(&need, 0);
}

int zu_cap_state_allows_event(const char *name, const cap_state_t *state)
{
    cap_set_t need;
    int r = zu_cap_event_name_to_set(name, &need);
    if (r == 0)
        return -1;
    if (r == 2)
        return 1;
    if (state == nullptr)
        return 0;
    return zu_cap_is_subset(&need, &state->effective);
}

int zu_cap_state_permits_event_number(int n, const cap_state_t *state)
{
    cap_set_t need;
    if (!zu_cap_event_number_to_set(n, &need))
        return -1;
    if (state == nullptr)
        return 0;
    return zu_cap_is_subset(&need, &state->permitted);
}

int zu_cap_set_effective_for_event(const char *name)
{
    cap_set_t need;
    int r = zu_cap_event_name_to_set(name, &need);
    if (r == 0)
        return -1;
    if (r == 2)
        return 1;
    pid_t pid = 0;
    cap_state_t st;
    if (zu_getcap(CAP_KIND_PROCESS, &pid, CAP_MASK_ALL, &st) != 0)
        return -1;
    zu_cap_copy(&st.effective, &need);
    return zu_setcap(CAP_KIND_PROCESS, &pid, CAP_MASK_EFFECTIVE, &st) == 0 ? 1 : 0;
}

int zu_cap_limit_permitted_by_inheritable(void)
{
    if (!zu_running_with_cap())
        return 0;
    pid_t pid = 0;
    cap_state_t st;
    if (zu_getcap(CAP_KIND_PROCESS, &pid, CAP_MASK_ALL, &st) != 0)
        return -1;
    zu_cap_intersection(&st.permitted, &st.permitted, &st.inheritable);
    if (st.header1 & CAP_HEADER1_EFFECTIVE_FOLLOWS)
        zu_cap_copy(&st.effective, &st.permitted);
    else
        zu_cap_clear(&st.effective);
    return zu_setcap(CAP_KIND_PROCESS, &pid, CAP_MASK_ALL, &st) == -1 ? -1 : 0;
}

int zu_user_in_list(char *list, uid_t uid)
{
    if (list == nullptr)
        return 0;
    const passwd *pw = getpwuid(uid);
    if (pw == nullptr || pw->pw_name == nullptr)
        return 0;
    char login[LOGIN_NAME_SIZE];
    std::size_t n = std::strlen(pw->pw_name);
    if (n >= sizeof login)
        return 0;
    std::memcpy(login, pw->pw_name, n + 1);
    char *save = nullptr;
    for (char *item = strtok_r(list, ",", &save); item != nullptr;
         item = strtok_r(nullptr, ",", &save))
        if (std::strcmp(item, login) == 0)
            return 1;
    return 0;
}

void zu_privilege_reset_for_tests()
{
    if (ps.events.data != nullptr)
        munmap(const_cast<unsigned char *>(ps.events.data), ps.events.len);
    for (mapping &m : ps.table)
        if (m.data != nullptr)
            munmap(const_cast<unsigned char *>(m.data), m.len);
    cap_free_alias_database(&ps.aliases);
    ps = {};
}
