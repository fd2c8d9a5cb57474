// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/unit/vexd/reply_fuzz.cpp -- one RMT answer, whatever its bytes.
 *
 * Built into the unit tests, which replay its corpus (reply_corpus/) and
 * mutations of it; built with clang -fsanitize=fuzzer, LLVMFuzzerTestOneInput
 * drives it from libFuzzer.
 */
#include "tests/unit/vexd/reply_fuzz.h"

#include "tests/lib/fuzz_entry.h"
#include "tests/unit/vexd/fuzz_session.h"
#include "vexd/transaction.h"
#include "vexd/vexd_daemon.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Scenario {
    const char *open; /* the open request; its answer comes from the input when no request */
    const char *request;
    long asked; /* bytes the read asks for, or -1 */
};

const Scenario scenarios[] = {
    {"OPplain\n0\n", nullptr, -1},
    {"OPplain\n0\n", "RD4096\n", 4096},
    {"OPfixed\n0\n", "RD2048\n", 2048},
    {"OPcached\n0\n", "RD3072\n", 3072},
    {"OPplain\n1\n", "WR100\n", -1},
    {"OPcached\n1\n", "CL\n", -1},
    {"OPplain\n0\n", "IO268397825\n5\n1\n", -1},
    {"OPcachedn\n0\n", "IO268397825\n1\n1\n", -1},
    {"OPplain\n0\n", "CL\n", -1},
    {"OPplain\n0\n", "ST\n", static_cast<long>(vex_status_text_max)},
    {"OPlinst\n0\n", "ST\n", static_cast<long>(vex_status_text_max)},
};

constexpr long most_data = 4L << 20; /* bytes of zeros the harness feeds at most */

} // namespace

/* What the remote answers after the input's own answers: an empty success,
 * which every command takes in step. */
constexpr const char *answer_tail = "A0\n";
/* Largest count an answer may carry and still be taken in step by every
 * scenario: no more than any write here sends or any read asks. */
constexpr long plain_count_max = 100;

/*
 * Whether the answers (followed by answer_tail over and over) are all taken
 * in step, so that the session cannot end by exiting and may run in the
 * fuzzer's own process, where its coverage counts: "A" lines of at most 63
 * bytes whose counts are 0 (no data follows), or a count up to 100 that is
 * a multiple of the tail's length on the last line (its data, if any, is
 * whole tails); "E" answers of two lines, 63 bytes at most; no NUL.  Any
 * other input runs in a child.
 */
static bool plain_answers(const std::string &a)
{
    std::string s = a + answer_tail;
    std::size_t at = 0;
    while (at < s.size()) {
        std::size_t nl = s.find('\n', at);
        if (nl == std::string::npos || nl == at || s.find('\0', at) < nl || nl + 1 - at > 63)
            return false;
        if (s[at] == 'E') {
            std::size_t nl2 = s.find('\n', nl + 1);
            if (nl2 == std::string::npos || s.find('\0', nl + 1) < nl2 || nl2 + 1 - at > 63)
                return false;
            at = nl2 + 1;
            continue;
        }
        if (s[at] != 'A' || nl - at > 4)
            return false;
        long n = 0;
        for (std::size_t i = at + 1; i < nl; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return false;
            n = n * 10 + (s[i] - '0');
        }
        bool before_tail = nl + 1 + std::strlen(answer_tail) == s.size();
        if (n != 0 && !(before_tail && n <= plain_count_max &&
                        n % static_cast<long>(std::strlen(answer_tail)) == 0))
            return false;
        at = nl + 1;
    }
    return true;
}

static int run_one(const std::uint8_t *data, std::size_t size);

/* Ends the process with the status given to exit, running no later exit handler. */
static void exit_as_is(int status, void * /*unused*/)
{
    std::_Exit(status);
}

int reply_fuzz_one(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string answer(reinterpret_cast<const char *>(data + 1), size - 1);
    if (plain_answers(answer))
        return run_one(data, size);
    /* Any answer the link cannot frame (a count that cannot be taken in
     * step, another status letter, a line too long, a NUL, a write
     * acknowledged for more than was sent) ends the session by exiting: it
     * runs in a child, whose exit status 1 is that ending and 2 a broken
     * result. */
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return run_one(data, size);
    if (pid == 0) {
        /* The session's own exit must end the child with its status and
         * nothing else: libFuzzer's exit hook would take it for the target
         * exiting and report a crash. */
        on_exit(exit_as_is, nullptr);
        std::_Exit(run_one(data, size) != 0 ? 2 : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1) ? 0 : 1;
}

static int run_one(const std::uint8_t *data, std::size_t size)
{
    const Scenario &sc = scenarios[data[0] % (sizeof scenarios / sizeof scenarios[0])];
    std::string answer(reinterpret_cast<const char *>(data + 1), size - 1);
    /* A count beyond the data buffer ends the session (the child above);
     * the harness passes on counts so large they would only cost time. */
    if (!answer.empty() && answer[0] == 'A' && std::atol(answer.c_str() + 1) > most_data)
        return 0;
    fuzz_session fs;
    fs.client_feed = fuzz_packet(sc.open);
    if (sc.request != nullptr) {
        fs.client_feed += fuzz_packet(sc.request);
        /* A cached write session has gathered a record to flush at close. */
        if (std::string(sc.open) == "OPcached\n1\n")
            fs.client_feed = fuzz_packet(sc.open) + fuzz_packet("WR1024\n") +
                             std::string(1024, 'w') + fuzz_packet(sc.request);
        fs.remote_feed = "A0\n";
    }
    fs.remote_feed += answer;
    fs.remote_tail = answer_tail;
    fuzz_start(fs, nullptr);
    int broken = 0;
    (void)transaction();
    int transactions = sc.request == nullptr ? 0 : std::string(sc.open) == "OPcached\n1\n" ? 2 : 1;
    for (int i = 0; i < transactions && sess.device_open; i++)
        (void)transaction();
    broken += sess.cache_size > sess.max_cache_size;
    broken += sess.cur_cache_ctrl < sess.cache_ctrl ||
              sess.cur_cache_ctrl > sess.cache_ctrl + sess.do_ahead_amt;
    fuzz_finish(fs);
    int read_at = sc.asked >= 0 ? 1 : -1;
    broken += fuzz_check_replies(fs.client_got, read_at, sc.asked);
    return broken;
}

/* Only the fuzz target has the libFuzzer entry: the unit tests link both harnesses. */
#ifdef ORVIX_FUZZ_MAIN
ORVIX_FUZZ_ENTRY(reply_fuzz_one)
#endif
