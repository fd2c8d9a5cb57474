// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/tfac.cpp -- capability calls over the process's Linux capability sets.
 *
 * zu_getcap and zu_setcap speak the kernel's capget/capset interface
 * (version 3: two 32-bit words per set) directly, so no library is needed.
 * The kernel keeps only the capabilities it defines and drops any other bit
 * without a word; zu_setcap refuses a set with a bit past the host's last
 * capability instead, because a state the kernel cannot hold is not the
 * state the caller asked for.
 *
 * The alias database is read once by cap_init_alias_database into one block
 * allocated with malloc, which its handle owns: a fixed table of aliases,
 * each with a name of at most 127 characters.
 */
#include "platform/tfac.h"

#include "platform/root.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <linux/capability.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Aliases one database holds; a site defines a few dozen at most. */
inline constexpr int ALIAS_MAX = 256;
/* An alias name with its terminator; the events lookup hands aliases over in 128 bytes. */
inline constexpr std::size_t ALIAS_NAME_SIZE = 128;
/* Largest alias database read; a file beyond it is refused, never read in part. */
inline constexpr std::size_t ALIAS_FILE_MAX = std::size_t{256} * 1024;
/* Bits of a capability set. */
inline constexpr int CAP_BITS = CAP_SET_WORDS * 32;
/* Words of a set the kernel holds: two of 32 bits each. */
inline constexpr int KERNEL_CAP_WORDS = 2;

struct cap_alias_entry {
    char name[ALIAS_NAME_SIZE]; /* alias name, zero-terminated */
    cap_set_t set;              /* the capabilities it stands for */
};

struct cap_alias_db {
    int count;                        /* entries in use */
    cap_alias_entry entry[ALIAS_MAX]; /* in the order of the file */
};

/* Capability names in bit order, as capabilities(7) gives them without "CAP_". */
static constexpr const char *cap_names[] = {
    "chown",
    "dac_override",
    "dac_read_search",
    "fowner",
    "fsetid",
    "kill",
    "setgid",
    "setuid",
    "setpcap",
    "linux_immutable",
    "net_bind_service",
    "net_broadcast",
    "net_admin",
    "net_raw",
    "ipc_lock",
    "ipc_owner",
    "sys_module",
    "sys_rawio",
    "sys_chroot",
    "sys_ptrace",
    "sys_pacct",
    "sys_admin",
    "sys_boot",
    "sys_nice",
    "sys_resource",
    "sys_time",
    "sys_tty_config",
    "mknod",
    "lease",
    "audit_write",
    "audit_control",
    "setfcap",
    "mac_override",
    "mac_admin",
    "syslog",
    "wake_alarm",
    "block_suspend",
    "audit_read",
    "perfmon",
    "bpf",
    "checkpoint_restore",
};
inline constexpr int CAP_NAMED = static_cast<int>(std::size(cap_names));

/* White space as the C locale classifies it. */
[[nodiscard]] static bool is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* The text without the white space at either end. */
[[nodiscard]] static std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_white(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_white(s.back()))
        s.remove_suffix(1);
    return s;
}

/* Equal texts when ASCII letters are compared without their case. */
[[nodiscard]] static bool same_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); i++) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

/* The bit of one list item (a name or a decimal number), or -1. */
[[nodiscard]] static int cap_item_bit(std::string_view item)
{
    if (item.empty())
        return -1;
    if (item.front() >= '0' && item.front() <= '9') {
        int bit = 0;
        auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), bit);
        if (ec != std::errc() || end != item.data() + item.size() || bit >= CAP_BITS)
            return -1;
        return bit;
    }
    if (item.size() > 4 && same_nocase(item.substr(0, 4), "cap_"))
        item.remove_prefix(4);
    for (int i = 0; i < CAP_NAMED; i++)
        if (same_nocase(item, cap_names[i]))
            return i;
    return -1;
}

int cap_list_to_set(const char *list, std::size_t len, cap_set_t *set)
{
    if (list == nullptr || set == nullptr) {
        errno = EINVAL;
        return -1;
    }
    cap_set_t out = {};
    std::string_view rest(list, len);
    for (;;) {
        std::size_t comma = rest.find(',');
        int bit = cap_item_bit(trim(rest.substr(0, comma)));
        if (bit < 0) {
            errno = EINVAL;
            return -1;
        }
        out.word[bit / 32] |= 1U << (bit % 32);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    *set = out;
    return 0;
}

int zu_running_with_cap()
{
    char path[PATH_MAX];
    if (orvix_path("/etc/tcb/cap/cap_alias_defs", path, sizeof path) != 0)
        return 0;
    /* stat, not access: existence as the process's effective ids see it. */
    struct stat st;
    return stat(path, &st) == 0 ? 1 : 0;
}

/* Checks the arguments zu_getcap and zu_setcap share; 0 or -1 with errno. */
[[nodiscard]] static int check_target(int kind, const pid_t *pid, int mask, const void *state)
{
    if (kind != CAP_KIND_PROCESS || pid == nullptr || state == nullptr || mask <= 0 ||
        (mask & ~CAP_MASK_ALL) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (*pid != 0 && *pid != getpid()) {
        errno = ESRCH;
        return -1;
    }
    return 0;
}

/* Reads the calling process's sets from the kernel; 0, or -1 with errno. */
[[nodiscard]] static int kernel_get(__user_cap_data_struct data[KERNEL_CAP_WORDS])
{
    __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    return static_cast<int>(syscall(SYS_capget, &hdr, data));
}

int zu_getcap(int kind, const pid_t *pid, int mask, cap_state_t *state)
{
    if (check_target(kind, pid, mask, state) != 0)
        return -1;
    __user_cap_data_struct data[KERNEL_CAP_WORDS] = {};
    if (kernel_get(data) != 0)
        return -1;
    state->header0 = 0;
    state->header1 = 0;
    if (mask & CAP_MASK_EFFECTIVE)
        state->effective = {};
    if (mask & CAP_MASK_PERMITTED)
        state->permitted = {};
    if (mask & CAP_MASK_INHERITABLE)
        state->inheritable = {};
    if (mask & CAP_MASK_FOURTH)
        state->fourth = {};
    for (int w = 0; w < KERNEL_CAP_WORDS; w++) {
        if (mask & CAP_MASK_EFFECTIVE)
            state->effective.word[w] = data[w].effective;
        if (mask & CAP_MASK_PERMITTED)
            state->permitted.word[w] = data[w].permitted;
        if (mask & CAP_MASK_INHERITABLE)
            state->inheritable.word[w] = data[w].inheritable;
    }
    return 0;
}

/*
 * The bits of the capabilities the running kernel defines, found once by
 * asking for each one's bounding-set bit (the kernel answers EINVAL for a
 * capability it does not know).
 */
[[nodiscard]] static std::uint64_t kernel_cap_mask()
{
    static std::uint64_t mask = 0;
    static bool known = false;
    if (!known) {
        int last = 63;
        while (last >= 0 && prctl(PR_CAPBSET_READ, static_cast<unsigned long>(last), 0, 0, 0) < 0)
            last--;
        /* A kernel that answers for none leaves the check to capset itself. */
        mask = last < 0 || last >= 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (last + 1)) - 1;
        known = true;
    }
    return mask;
}

/* True when the set has a bit the kernel cannot hold. */
[[nodiscard]] static bool beyond_kernel(const cap_set_t &set)
{
    std::uint64_t low = static_cast<std::uint64_t>(set.word[1]) << 32 | set.word[0];
    if ((low & ~kernel_cap_mask()) != 0)
        return true;
    for (int w = KERNEL_CAP_WORDS; w < CAP_SET_WORDS; w++)
        if (set.word[w] != 0)
            return true;
    return false;
}

int zu_setcap(int kind, const pid_t *pid, int mask, const cap_state_t *state)
{
    if (check_target(kind, pid, mask, state) != 0)
        return -1;
    if (((mask & CAP_MASK_EFFECTIVE) && beyond_kernel(state->effective)) ||
        ((mask & CAP_MASK_PERMITTED) && beyond_kernel(state->permitted)) ||
        ((mask & CAP_MASK_INHERITABLE) && beyond_kernel(state->inheritable))) {
        errno = EINVAL;
        return -1;
    }
    __user_cap_data_struct data[KERNEL_CAP_WORDS] = {};
    if (kernel_get(data) != 0)
        return -1;
    for (int w = 0; w < KERNEL_CAP_WORDS; w++) {
        if (mask & CAP_MASK_EFFECTIVE)
            data[w].effective = state->effective.word[w];
        if (mask & CAP_MASK_PERMITTED)
            data[w].permitted = state->permitted.word[w];
        if (mask & CAP_MASK_INHERITABLE)
            data[w].inheritable = state->inheritable.word[w];
    }
    __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &hdr, data) == 0 ? 0 : -1;
}

/* Reads the whole file into a malloc'ed buffer; 0, or -1 with errno. */
[[nodiscard]] static int read_whole(const char *path, char **text, std::size_t *len)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > ALIAS_FILE_MAX) {
        close(fd);
        errno = S_ISREG(st.st_mode) ? EFBIG : EINVAL;
        return -1;
    }
    std::size_t size = static_cast<std::size_t>(st.st_size);
    char *buf = static_cast<char *>(std::malloc(size + 1));
    if (buf == nullptr) {
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            /* A database read in part would quietly lose its later aliases. */
            int e = errno;
            std::free(buf);
            close(fd);
            errno = e;
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    *text = buf;
    *len = got;
    return 0;
}

/* Parses one line into the database; 1 added, 0 nothing on it, -1 malformed (errno). */
[[nodiscard]] static int parse_alias_line(std::string_view line, cap_alias_db *db)
{
    line = trim(line);
    if (line.empty() || line.front() == '#')
        return 0;
    std::size_t name_len = 0;
    while (name_len < line.size() && !is_white(line[name_len]))
        name_len++;
    std::string_view name = line.substr(0, name_len);
    std::string_view list = line.substr(name_len);
    std::size_t hash = list.find('#');
    list = trim(list.substr(0, hash));
    if (list.empty() || name.size() >= ALIAS_NAME_SIZE) {
        errno = EINVAL;
        return -1;
    }
    for (int i = 0; i < db->count; i++) {
        if (name == db->entry[i].name) {
            errno = EINVAL;
            return -1;
        }
    }
    if (db->count >= ALIAS_MAX) {
        errno = E2BIG;
        return -1;
    }
    cap_alias_entry &e = db->entry[db->count];
    if (cap_list_to_set(list.data(), list.size(), &e.set) != 0)
        return -1;
    std::memcpy(e.name, name.data(), name.size());
    e.name[name.size()] = '\0';
    db->count++;
    return 1;
}

int cap_init_alias_database(const char *path, cap_alias_db_t *handle, int *bad_line)
{
    if (bad_line != nullptr)
        *bad_line = 0;
    if (path == nullptr || handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    char *text = nullptr;
    std::size_t len = 0;
    if (read_whole(path, &text, &len) != 0)
        return -1;
    auto *db = static_cast<cap_alias_db *>(std::calloc(1, sizeof(cap_alias_db)));
    if (db == nullptr) {
        std::free(text);
        errno = ENOMEM;
        return -1;
    }
    std::string_view rest(text, len);
    int lineno = 0;
    while (!rest.empty()) {
        lineno++;
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        /* A zero byte has no place in a text database. */
        int e = EINVAL;
        if (line.find('\0') == std::string_view::npos) {
            if (parse_alias_line(line, db) >= 0)
                continue;
            e = errno;
        }
        std::free(db);
        std::free(text);
        if (bad_line != nullptr)
            *bad_line = lineno;
        errno = e;
        return -1;
    }
    std::free(text);
    *handle = db;
    return 0;
}

void cap_free_alias_database(cap_alias_db_t *handle)
{
    if (handle == nullptr || *handle == nullptr)
        return;
    std::free(*handle);
    *handle = nullptr;
}

int cap_alias_to_set(const char *alias, const cap_alias_db_t *handle, cap_set_t *set)
{
    if (alias == nullptr || handle == nullptr || *handle == nullptr || set == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const cap_alias_db *db = *handle;
    for (int i = 0; i < db->count; i++) {
        if (std::strcmp(alias, db->entry[i].name) == 0) {
            *set = db->entry[i].set;
            return 0;
        }
    }
    errno = ENOENT;
    return -1;
}

/* Whether two sets hold the same bits in all their words. */
[[nodiscard]] static bool same_set(const cap_set_t &a, const cap_set_t &b)
{
    return std::memcmp(a.word, b.word, sizeof a.word) == 0;
}

int cap_set_to_alias(const cap_set_t *set, const cap_alias_db_t *handle, int use_alias,
                     int with_prefix, char **text)
{
    if (set == nullptr || handle == nullptr || *handle == nullptr || text == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const cap_alias_db *db = *handle;
    if (use_alias) {
        for (int i = 0; i < db->count; i++) {
            if (same_set(*set, db->entry[i].set)) {
                char *t = strdup(db->entry[i].name);
                if (t == nullptr) {
                    errno = ENOMEM;
                    return -1;
                }
                *text = t;
                return 0;
            }
        }
    }
    /* Every bit costs at most its name, the prefix and a comma. */
    constexpr std::size_t item_max = sizeof "cap_checkpoint_restore,";
    char *t = static_cast<char *>(std::malloc(CAP_BITS * item_max + 1));
    if (t == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    std::size_t used = 0;
    for (int bit = 0; bit < CAP_BITS; bit++) {
        if ((set->word[bit / 32] & (1U << (bit % 32))) == 0)
            continue;
        if (used > 0)
            t[used++] = ',';
        if (bit < CAP_NAMED) {
            if (with_prefix) {
                std::memcpy(t + used, "cap_", 4);
                used += 4;
            }
            std::size_t n = std::strlen(cap_names[bit]);
            std::memcpy(t + used, cap_names[bit], n);
            used += n;
        } else {
            auto [end, ec] = std::to_chars(t + used, t + used + item_max, bit);
            (void)ec;
            used = static_cast<std::size_t>(end - t);
        }
    }
    t[used] = '\0';
    *text = t;
    return 0;
}
