// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/annald/confline_fuzz.cpp -- the fuzz harness of the configuration line parser.
 *
 * Built into the unit tests, which replay its corpus (confline_corpus/) and
 * mutations of it; built with clang -fsanitize=fuzzer, LLVMFuzzerTestOneInput
 * drives it from libFuzzer in a scratch root of its own.  Everything from
 * the line's first slash on is rewritten to a file name in the root's "f"
 * directory (its slashes and dots made underscores), wherever the action
 * starts (after TABs or blanks, after a "-"), so that the parser opens
 * nothing else; a slash inside a selector makes it bad either way.  The two
 * console names stay, since they already name the root's console.
 *
 * The whole input is then read as a configuration file as well (continued
 * lines, includes, the table's end), each physical line confined alike and
 * every forwarding target made the loopback's discard port, so that the
 * restart notice the reading logs reaches nothing that listens.
 */
#include "tests/unit/annald/confline_fuzz.h"

#include "annald/state.h"
#include "annald/config.h"
#include "annald/dispatch.h"
#include "annald/stream.h"
#include "tests/lib/fuzz_entry.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* Sets the daemon up once for `root`: host "h", configured, an empty table. */
[[nodiscard]] bool setup(const char *root)
{
    static std::string done;
    if (done == root)
        return true;
    setenv("ORVIX_ROOT", root, 1);
    if (annald_reset() != 0)
        return false;
    std::snprintf(ann.myhost, sizeof ann.myhost, "h");
    ann.configured = 1;
    ann.udpport = htons(514);
    mkdir((std::string(root) + "/f").c_str(), 0755);
    mkdir((std::string(root) + "/dev").c_str(), 0755);
    done = root;
    return true;
}

/* The line with whatever follows its first slash moved under `root`/f/; the
 * console names stay when `console` is set (they name the root's console as
 * an action, but the host's device as an include). */
std::string confined(const std::string &line, const char *root, bool console = true)
{
    std::size_t act = line.find('/');
    if (act == std::string::npos)
        return line;
    std::string path = line.substr(act);
    if (console && (path == "/dev/console" || path == "/dev/syscon"))
        return line;
    for (char &c : path)
        if (c == '/' || c == '.')
            c = '_';
    return line.substr(0, act) + root + "/f/" + path;
}

/*
 * Is the rest of a line after an "@" a target the resolver answers without
 * the name service: a dotted IPv4 address, or an IPv6 address (bare, or in
 * brackets), with an optional ":digits" port after the IPv4 address or the
 * brackets?  Nothing else may follow, not even a blank.
 */
[[nodiscard]] bool numeric(const std::string &target)
{
    std::string addr = target;
    std::string port;
    int family = AF_INET;
    if (!target.empty() && target[0] == '[') {
        std::size_t close = target.find(']');
        if (close == std::string::npos)
            return false;
        addr = target.substr(1, close - 1);
        port = target.substr(close + 1);
        family = AF_INET6;
    } else if (std::count(target.begin(), target.end(), ':') > 1) {
        family = AF_INET6;
    } else if (std::size_t colon = target.find(':'); colon != std::string::npos) {
        addr = target.substr(0, colon);
        port = target.substr(colon);
    }
    if (!port.empty() && (port[0] != ':' || port.size() == 1 ||
                          port.find_first_not_of("0123456789", 1) != std::string::npos))
        return false;
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(family, addr.c_str(), buf) == 1;
}

/* Is a TCP or TLS target "host[:port]" named by an address, in brackets for IPv6? */
[[nodiscard]] bool numericstream(const std::string &target)
{
    std::string host = target;
    if (!host.empty() && host[0] == '[') {
        host = host.substr(1, host.find(']') == std::string::npos ? 0 : host.find(']') - 1);
        struct in6_addr a6;
        return inet_pton(AF_INET6, host.c_str(), &a6) == 1;
    }
    host = host.substr(0, host.find(':'));
    return numeric(host);
}

/* Removes what the last line created under `root`/f/. */
void sweep(const char *root)
{
    std::string dir = std::string(root) + "/f";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
}

[[nodiscard]] bool terminated(const char *field, std::size_t size)
{
    return std::memchr(field, '\0', size) != nullptr;
}

/*
 * The entry's output checked; the number of broken rules.  `port` is the
 * port every forwarding target must have (a whole file's are all made
 * 127.0.0.1:9), or 0 for any port but 0: a target without one gets the
 * syslog port, one with a port that port.
 */
int checkentry(const logent *f, const char *root, unsigned short port)
{
    int broken = 0;
    const int kind = static_cast<int>(f->kind);
    broken += kind < 0 || kind > static_cast<int>(logkind::STREAM);
    switch (f->kind) {
    case logkind::FILE:
    case logkind::TTY:
    case logkind::CONSOLE:
        broken += f->fd < 0;
        broken += !terminated(f->path, sizeof f->path);
        broken += std::strncmp(f->path, root, std::strlen(root)) != 0;
        break;
    case logkind::FORW: {
        /* The port sits in the same place for both families. */
        const unsigned short got =
            reinterpret_cast<const struct sockaddr_in *>(&f->fwd.fwdaddr)->sin_port;
        broken += f->fd < 0;
        broken += !terminated(f->fwd.fwdhost, sizeof f->fwd.fwdhost);
        broken += port != 0 ? got != htons(port) : got == 0;
        break;
    }
    case logkind::USERS:
        for (int u = 0; u < USERSLOTS; u++)
            broken +=
                strnlen(f->users[u], sizeof f->users[u]) > static_cast<std::size_t>(USERNAMELEN);
        break;
    case logkind::UNUSED:
        broken += f->fd != -1;
        break;
    case logkind::STREAM:
        broken += f->target < 0 || f->target >= STREAMTARGETMAX;
        broken += f->fd != -1;
        break;
    case logkind::WALL:
        break;
    }
    return broken;
}

/*
 * Reads `data` (up to its first NUL) as a whole configuration file under
 * `root`, every physical line confined and every target after an "@" made
 * "127.0.0.1:9", and checks each entry of the table.  Returns the number of
 * broken rules.
 */
int filecheck(const char *root, const std::uint8_t *data, std::size_t size)
{
    std::string in = size > 0 ? std::string(reinterpret_cast<const char *>(data), size) : "";
    in = in.substr(0, in.find('\0'));
    std::string text;
    for (std::size_t at = 0; at <= in.size();) {
        std::size_t nl = in.find('\n', at);
        std::string line = in.substr(at, nl == std::string::npos ? nl : nl - at);
        line = confined(line, root, line.rfind("include", 0) != 0);
        if (std::size_t target = line.find('@'); target != std::string::npos)
            line.replace(target + 1, std::string::npos, "127.0.0.1:9");
        text += line;
        if (nl == std::string::npos)
            break;
        text += '\n';
        at = nl + 1;
    }
    static std::string conf;
    conf = std::string(root) + "/conf.fuzz";
    FILE *f = std::fopen(conf.c_str(), "w");
    if (f == nullptr)
        return 1;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !written)
        return 1;
    /* The line's check left a guard pattern in the entry after its own. */
    emptylogtab();
    const char *saved = ann.confpath;
    ann.confpath = conf.c_str();
    init(0);
    ann.confpath = saved;
    int broken = ann.logtabtop > LOGTABSIZE;
    for (const auto &e : ann.logtab)
        broken += checkentry(&e, root, 9);
    closelogtab();
    /* Every entry is unused again: the line check's guard entry after its
     * own must lie beyond the table walk, as before this reading. */
    ann.logtabtop = 0;
    sweep(root);
    return broken;
}

} // namespace

int confline_fuzz_one(const char *root, const std::uint8_t *data, std::size_t size)
{
    if (!setup(root))
        return 1;
    std::string line = size > 0 ? std::string(reinterpret_cast<const char *>(data), size) : "";
    line = line.substr(0, line.find('\0'));
    line = line.substr(0, line.find('\n'));
    line = confined(line, root);
    /* A forwarding action starts at an "@"; whatever follows the line's
     * first one is made a numeric target unless it is one already, so that
     * no "@" later in the line can reach the name service either. */
    std::size_t at = line.find('@');
    std::string host = at == std::string::npos ? "" : line.substr(at + 1);
    /* A TCP or TLS target is set up only when it is named by an address; any
     * other target would be asked of the name service: it stands for the
     * loopback address instead. */
    bool streamnumeric = false;
    for (const char *form : {"tcp://", "tls://", "@"})
        if (host.rfind(form, 0) == 0)
            streamnumeric = numericstream(host.substr(std::strlen(form)));
    if (at != std::string::npos && !numeric(host) && !streamnumeric)
        line.replace(at + 1, std::string::npos, "127.0.0.1");

    static logent guard;
    std::memset(static_cast<void *>(&ann.logtab[1]), 0x5a, sizeof ann.logtab[1]);
    guard = ann.logtab[1];
    streamconfbegin();
    cfline(line.c_str(), &ann.logtab[0]);
    logent *f = &ann.logtab[0];

    int broken = 0;
    broken += std::memcmp(&guard, &ann.logtab[1], sizeof guard) != 0;
    broken += checkentry(f, root, 0);
    closelogtab();
    streamconfbegin();
    streamconfend();
    sweep(root);
    return broken + filecheck(root, data, size);
}

ORVIX_FUZZ_ENTRY_IN_ROOT(confline_fuzz_one, "/tmp/orvix-fuzz-XXXXXX")
