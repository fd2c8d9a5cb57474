// SPDX-License-Identifier: BSD-2-Clause
/*
 * vexd/session.h -- the state of a vexd process, the sizes of its areas and
 * its trace and message writers.
 *
 * A session process serves exactly one client, so its variables live in one
 * process-wide record, `sess`.  The launcher and the listener use only the
 * daemon settings in it (debug_level, max_cache_size and the options);
 * everything else is set up anew in each session process.  This unit sits
 * below every other unit of the daemon, so that each can use the record
 * without reaching up into the unit that holds the program's entry.
 *
 * Area sizes: every text area holds its longest value plus the NUL.  The RMT
 * command area has room for the longest open command ("O", a 1024-character
 * device path, a newline, the one-digit open mode and its newline), so no
 * device path from the tape host table is ever refused or cut.  Reply areas
 * hold the longest reply the remote link reads (64 bytes, of which 63 form an
 * accepted reply) and the NUL.  Sizes that depend on each other are tied by
 * static_assert below.  The protocol's numbers (vexd/proto.h) come with this
 * header.
 */
#pragma once

#include "vexd/proto.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

inline constexpr std::size_t vexd_reply_read = 64; /* most reply bytes rmtd_reply reads */
inline constexpr std::size_t vexd_reply_area = vexd_reply_read + 1;
inline constexpr std::size_t vexd_unit_max = 64;     /* unit name in the tape host table */
inline constexpr std::size_t vexd_host_max = 64;     /* remote host name */
inline constexpr std::size_t vexd_vendor_max = 32;   /* vendor name (both tables) */
inline constexpr std::size_t vexd_device_max = 1024; /* remote device path */
inline constexpr std::size_t vexd_dir_max = 64;      /* remote directory of rmt */
inline constexpr std::size_t vexd_field_max = 64;    /* record size and optimize words */
inline constexpr std::size_t vexd_rmt_cmd_area = vexd_dir_max + 4 + 1; /* dir + "/rmt" */
inline constexpr std::size_t vexd_rmt_ctrl_area = 1 + vexd_device_max + 1 + 2 + 1;
inline constexpr std::uint32_t vexd_min_cache = 1048576;     /* smallest data buffer */
inline constexpr std::uint32_t vexd_min_ahead = 2048;        /* fewest cache entries */
inline constexpr std::uint32_t vexd_min_cached_record = 512; /* smallest record size cached */
inline constexpr int vexd_vendors = 8;                       /* columns of the error map */
inline constexpr int vexd_err_rows = 511;                    /* rows of the error map */
inline constexpr int vexd_default_sessions = 32;             /* sessions at once without -n */
inline constexpr int vexd_most_sessions = 256;  /* -n bound: each session holds a reserved port */
inline constexpr int vexd_default_idle = 60;    /* seconds for a first request without -i */
inline constexpr int vexd_longest_idle = 3600;  /* -i bound */
inline constexpr int vexd_longest_wait = 86400; /* -t bound: one wait for the remote */
inline constexpr int vexd_flush_grace = 60;     /* seconds a wait of a flush lasts once its client
                                                   has gone, without -t */
inline constexpr int malformed_told = 5;  /* malformed requests of an open put on the console */
inline constexpr int malformed_most = 10; /* malformed requests an open survives */

static_assert(vexd_reply_area > vex_pkt_len,
              "a reply formed for the client's packet fits the reply area of its entry");
static_assert(vexd_rmt_ctrl_area >= sizeof "O" - 1 + vexd_device_max + sizeof "\n0\n",
              "the open command with the longest device path fits the control area");
static_assert(vexd_rmt_cmd_area == vexd_dir_max + sizeof "/rmt",
              "the remote command is the directory of rmt and \"/rmt\"");
static_assert(vexd_min_cache / vexd_min_cached_record == vexd_min_ahead,
              "the read-ahead window of the smallest records spans the smallest buffer");

/* An answer of the remote, taken apart once as it arrives (or as the cache
 * forms one): its status letter and the number after it. */
struct vexd_answer {
    char status;         /* 'A' success, 'E' failure, 0 none or not well formed */
    std::int64_t number; /* A: the count or result; E: the remote's error number */
};

/* One request, cached record or gathered write. */
struct vexd_cache_ctrl {
    unsigned char *databuf;         /* start of this entry's data in cache_data */
    int bufsize;                    /* data bytes; read cache: bytes to the end of the cache */
    char ctrlbuf[vex_pkt_len];      /* the client's control text */
    char replybuf[vexd_reply_area]; /* the reply in RMT form: "A" count or "E" errno, text */
    vexd_answer answer;             /* replybuf taken apart */
};

/* The client's commands. */
enum class vexd_cmd_code : unsigned char { none, read, write, ioctl, open, close, sleep, status };

/* How a success reply is formed: "OK" and the count with the data after
 * it; "OK" and the answer's line; a bare "OK"; or by the command's step
 * itself (a reply with a text after it). */
enum class vexd_ok_form : unsigned char { data, line, bare, own };

/* How an error reply is formed: with the translated error number, or bare. */
enum class vexd_err_form : unsigned char { number, bare };

/* A client request, taken apart once by the request reader. */
struct vexd_request {
    int count;     /* read or write: the byte count asked for */
    int op;        /* tape operation, local numbering */
    int op_count;  /* its count */
    int open_mode; /* open: the mode asked for */
};

/* One row of the client command table: the command's name, its remote
 * operation letter, and its behaviour. */
struct vexd_cmd {
    const char *name;                 /* two-character command name */
    vexd_cmd_code code;               /* the command */
    char letter;                      /* remote operation letter, 0 for none */
    int (*check)(vexd_cache_ctrl *e); /* checks the request in e, composes rmt_ctrlbuf: 1 or 0 */
    int (*step)();                    /* the remote step: 1 answered, 0 with reply_errno */
    vexd_ok_form ok_form;             /* the success reply */
    vexd_err_form err_form;           /* the error reply */
};

/* One vendor column of the error map. */
struct vexd_vendor {
    char name[vexd_vendor_max + 1]; /* vendor name from the heading */
    int column;                     /* its column */
};

struct vexd_state {
    /* Daemon settings, inherited by every process. */
    int debug_level;              /* 0 daemon, 1..9 foreground with traces */
    std::uint32_t max_cache_size; /* bytes of cache_data */
    const char *rmt_program;      /* remote shell program (-r), null for rcmd */
    int rmt_timeout;              /* seconds one wait for the remote may last, 0 none */
    long socket_group;            /* group of the client socket, -1 the starter's own */
    int max_sessions;             /* sessions at once; further clients wait to be accepted */
    int idle_limit;               /* seconds a new client has for its first request */
    unsigned char foreground;     /* -F: no fork, no console, readiness to NOTIFY_SOCKET */
    int ready_fd;                 /* the listener's pipe to the launcher until it has
                                     reported its start, else -1 */

    /* The session. */
    unsigned char errno_maps_loaded;         /* error replies are translated */
    int client_fd;                           /* connection to the client */
    long client_uid;                         /* its user, -1 unknown */
    long client_pid;                         /* its process, -1 unknown */
    std::int64_t bytes_read;                 /* data bytes the client read in this open */
    std::int64_t bytes_written;              /* data bytes acknowledged to the client */
    unsigned char client_gone;               /* the client hung up: no more watching it */
    int rmt_fd;                              /* connection to the remote RMT server, -1 none */
    unsigned char rmt_tcp;                   /* rmt_fd is a TCP link from rcmd */
    pid_t rmt_pid;                           /* remote shell program on rmt_fd, 0 none */
    volatile sig_atomic_t rmt_ended;         /* it has ended and was reaped */
    volatile sig_atomic_t rmt_status;        /* then its wait status */
    volatile sig_atomic_t relay_pid;         /* relay of its error output, 0 none */
    unsigned char *cache_data;               /* data buffer of max_cache_size bytes */
    int datapipe[2];                         /* the data pipe (xfer.h), -1 when none */
    std::uint32_t datapipe_room;             /* bytes it is sure to hold */
    std::uint32_t cache_held;                /* bytes of cache_data still in the data pipe */
    vexd_cache_ctrl *cache_ctrl;             /* the cache control entries */
    std::uint32_t record_size;               /* record length of the unit, 0 variable */
    unsigned char fixed_records;             /* record_size is not 0 */
    std::uint32_t do_ahead_amt;              /* entries in cache_ctrl that are in use */
    int open_mode;                           /* 0 read-only, 1 write-only, 2 read-write */
    unsigned char optimize_default;          /* should_optimize after a repositioning operation */
    unsigned char should_optimize;           /* the record cache is in use */
    const vexd_cmd *cur_cmd;                 /* command table row of the current request */
    vexd_cmd_code cmd;                       /* its command */
    vexd_request req;                        /* its numbers */
    char rmtd_dispatch_code;                 /* operation letter of the current request */
    char prev_dispatch_code;                 /* that of the previous request */
    vexd_cache_ctrl *cur_cache_ctrl;         /* entry of the current request */
    vexd_cache_ctrl *max_cache_ctrl;         /* last valid entry of the read cache */
    std::uint32_t cache_size;                /* bytes held in cache_data */
    std::uint32_t ahead_pending;             /* bytes of a read-ahead sent, not yet taken */
    std::uint32_t ahead_failed;              /* its error, for the next read */
    unsigned char write_streaming;           /* a write command is under way on the link */
    std::uint32_t write_sent;                /* bytes of a sent write command, answer due */
    unsigned char device_open;               /* the remote device is open */
    unsigned char pseudo_at_bot;             /* client's view: beginning of tape */
    unsigned char pseudo_at_bof;             /* client's view: beginning of file */
    unsigned char pseudo_at_eof;             /* client's view: a read came back short */
    unsigned char pseudo_past_eof;           /* client's view: a read came back empty */
    unsigned char real_at_bot;               /* drive: beginning of tape */
    unsigned char real_at_bof;               /* drive: beginning of file */
    unsigned char real_at_eof;               /* drive: a read came back short */
    std::int64_t pseudo_pos;                 /* bytes handed to the client in this file */
    std::int64_t pseudo_records;             /* records handed to the client in this file */
    std::int64_t real_pos;                   /* bytes read from the drive in this file */
    int mt_op;                               /* last accepted tape operation, 7 = none */
    int mt_count;                            /* its count */
    std::uint32_t reply_errno;               /* number of the next internal error reply */
    int reply_sent;                          /* data bytes the last read reply carried */
    char remote_vendor[vexd_vendor_max + 1]; /* vendor of the remote host */
    char host[vexd_host_max + 1];            /* remote host name */
    char remote_device[vexd_device_max + 1]; /* device path on the remote host */
    char rmt_ctrlbuf[vexd_rmt_ctrl_area];    /* the next RMT command */
    char unit_name[vexd_unit_max + 1];       /* unit as found in the tape host table */
    char rmt_command[vexd_rmt_cmd_area];     /* remote command that starts rmt */
    vexd_vendor vendor_tab[vexd_vendors];    /* error map heading */
    int errno_map[vexd_err_rows][vexd_vendors]; /* error map rows */
    int op_maps;                                /* state of the operation map (errmap.h) */
    unsigned char op_notice_given;              /* the missing map was reported */
    int malformed_seen;                         /* malformed requests since the open */
    unsigned char flushing;                     /* dump_cache is writing acknowledged data */
    unsigned char idle_timer_on;                /* the first-request timer runs */
    vexd_vendor op_vendor_tab[vexd_vendors];    /* operation map heading */
    int op_map[vexd_err_rows][vexd_vendors];    /* operation map rows */
};

extern vexd_state sess;

/* Gives every field of `sess` its first value: the daemon settings their
 * defaults (the program's options then change them), the session fields
 * those of a process that has no client and no remote link yet.  The
 * program and the tests' fixtures both start from here. */
void session_defaults();

/* Gives the session's own fields (connections, the two views of the tape,
 * the last tape operation) their values at the start of a session; the
 * daemon settings, the tables and the cache are left alone. */
void session_clear();

/* The first-request timer of a session process: started before the
 * session reads any table or anything from its client, stopped once the
 * open has read its tables and turns to the remote (whose waits -t bounds).
 * When idle_limit seconds pass first, the session ends at once (exit 1),
 * wherever it waits.  Stopping a timer that was never started does
 * nothing. */
void session_idle_timer_start();
void session_idle_timer_stop();

/* Trace output: prints when debug_level is above `above`, flushes stdout. */
void vexd_trace(int above, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* A pointer as the traces print it: a signed decimal number. */
long vexd_trace_addr(const void *p);

/* A message on standard error, flushed at once.  Without -d it also goes
 * to the system log (facility daemon, tag "vexd"): a "NOTICE" as a notice,
 * a "WARNING" as a warning, everything else as an error. */
void vexd_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* A record for the system log only (level info), without -d: the opens and
 * closes of units. */
void vexd_record(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
