// SPDX-License-Identifier: BSD-2-Clause
/*
 * privilege/privilege.h -- capability sets and the privilege check of events.
 *
 * An event is a privileged operation named in the events file
 * "/etc/tcb/cap/events" and numbered in four binary tables under
 * "/etc/tcb/cap/"; each requires a capability set, or nothing.  With the
 * capability mechanism in force a check compares the required set with the
 * process's effective set; without it, it falls back to a superuser test.
 *
 * Results of the lookups and checks: 0 not found, failed or denied; 1 found or
 * granted; 2 no capability needed (the event's alias is "-"), or superuser
 * while the capability mechanism is not in force.  Callers that only ask
 * whether to go on treat non-zero as yes.  Nothing prints; errno is not a
 * result.
 *
 * The tables are mapped on first use, read-only and private, and kept for the
 * life of the process; a failed first use leaves nothing behind.  The module
 * state is unguarded: call from one thread.
 *
 * The header reads as C11 and as C++; the calls have C linkage, and they are
 * all that the shared library exports.
 */
#ifndef ORVIX_PRIVILEGE_PRIVILEGE_H
#define ORVIX_PRIVILEGE_PRIVILEGE_H

#include "platform/captypes.h"

#include <sys/types.h>

#ifdef __cplusplus
/* Bytes of the alias text buffer of zu_cap_event_alias (127 characters and a zero). */
inline constexpr int CAP_ALIAS_SIZE = 128;

/* Uid kind of the lookups: 1 judges by the real user id, any other value by the effective. */
inline constexpr int CAP_UID_REAL = 1;
inline constexpr int CAP_UID_EFFECTIVE = 0;

/* Byte offsets inside the credentials record and its user record (zu_has_priv_credentials). */
inline constexpr int CRED_USER_PTR_OFFSET = 8;
inline constexpr int CRED_CAPS_PTR_OFFSET = 36;
inline constexpr int CRED_USER_UID_OFFSET = 8;

#define ZU_NODISCARD [[nodiscard]]
extern "C" {
#else
#define CAP_ALIAS_SIZE 128
#define CAP_UID_REAL 1
#define CAP_UID_EFFECTIVE 0
#define CRED_USER_PTR_OFFSET 8
#define CRED_CAPS_PTR_OFFSET 36
#define CRED_USER_UID_OFFSET 8
#define ZU_NODISCARD
#endif

/* --- Set operations: word by word over all 12 words; the output may be an input. --- */

/* 1 if every bit of a is also in b, else 0. */
ZU_NODISCARD int zu_cap_is_subset(const cap_set_t *a, const cap_set_t *b);
/* out = a | b; 1. */
int zu_cap_union(cap_set_t *out, const cap_set_t *a, const cap_set_t *b);
/* out = a & b; 1. */
int zu_cap_intersection(cap_set_t *out, const cap_set_t *a, const cap_set_t *b);
/* out = ~a; 1. */
int zu_cap_complement(cap_set_t *out, const cap_set_t *a);
/* out = a & ~b; 1. */
int zu_cap_difference(cap_set_t *out, const cap_set_t *a, const cap_set_t *b);
/* dst = src; 1. */
int zu_cap_copy(cap_set_t *dst, const cap_set_t *src);
/* Clears all 12 words; 1. */
int zu_cap_clear(cap_set_t *set);

/* --- Event lookups. --- */

/*
 * Finds the capability alias of the event `name` in the events file.  Without
 * the capability mechanism no file is read: 2 if the user id of `uid_kind` is
 * 0, else 0.  Otherwise 1 (alias_out holds the alias), 2 (alias "-", in
 * alias_out too) or 0 (not listed, fewer than five fields, an alias longer
 * than 127 characters, or the file is unusable).  alias_out holds
 * CAP_ALIAS_SIZE bytes and is written only on 1 or 2 from the file.
 */
ZU_NODISCARD int zu_cap_event_alias(const char *name, char *alias_out, int uid_kind);

/* The capability set the event `name` requires: 1 with *set filled; 0 or 2 as
 * zu_cap_event_alias (effective user id), *set untouched. */
ZU_NODISCARD int zu_cap_event_name_to_set(const char *name, cap_set_t *set);

/* The capability set of event number n from its binary table: 1 with *set filled, or 0. */
ZU_NODISCARD int zu_cap_event_number_to_set(int n, cap_set_t *set);

/*
 * The alias text of event number n's set, in a string the caller releases
 * with free; an empty string on any failure (nullptr only when not even that
 * could be allocated).
 */
ZU_NODISCARD char *zu_cap_event_number_to_alias(int n);

/* --- Checks. --- */

/* May the calling process perform the event `name`?  0, 1 or 2. */
ZU_NODISCARD int zu_event_privilege_check(const char *name, int uid_kind);
/* zu_event_privilege_check judged by the effective user id. */
ZU_NODISCARD int zu_event_privilege_check_euid(const char *name);

/* May the calling process, judged by its real user id, perform the event `name`?
 * 0 denied or failed, 1 granted, 2 no capability needed or superuser. */
ZU_NODISCARD int zu_event_privilege_check_ruid(const char *name);

/*
 * May the holder of the credentials `cred` perform the event `name`?  0, 1
 * or 2.  The credentials record is the platform's; two things are read from
 * it, both pointers stored unaligned and read byte-wise:
 *   offset 8:  pointer to the user record, whose 32-bit word at offset 8 is
 *              the user id;
 *   offset 36: pointer to a cap_state_t, of which only the effective set is
 *              read (only while the capability mechanism is in force).
 * A null record or a null pointer in it denies.
 */
ZU_NODISCARD int zu_has_priv_credentials(const char *name, const void *cred);

/* Numbered check of the calling process: 1 granted, 0 denied or failed (no superuser fallback). */
ZU_NODISCARD int zu_event_number_privilege_check(int n);

/* 1 if state's effective set holds the event's set (or it needs none), 0 if not,
 * -1 if the event's set cannot be found. */
ZU_NODISCARD int zu_cap_state_allows_event(const char *name, const cap_state_t *state);

/* 1 if state's permitted set holds event n's set, 0 if not, -1 if that set cannot be found. */
ZU_NODISCARD int zu_cap_state_permits_event_number(int n, const cap_state_t *state);

/* --- Changes to the calling process's own sets. --- */

/*
 * Makes the event's set the process's effective set: 1 done (also when the
 * event needs no capability, then nothing changes); 0 the new state was
 * refused; -1 the event's set or the process's state was not obtained.
 */
ZU_NODISCARD int zu_cap_set_effective_for_event(const char *name);

/*
 * Limits the permitted set to the inheritable set; the effective set then
 * follows the new permitted set when the state's flag says so, else it is
 * emptied.  0 done or nothing to do (no capability mechanism); -1 failure.
 */
ZU_NODISCARD int zu_cap_limit_permitted_by_inheritable(void);

/* --- Other. --- */

/*
 * 1 if the login name of `uid` is one of the comma-separated items of
 * `list`, else 0.  The list is cut in place at its commas.
 */
ZU_NODISCARD int zu_user_in_list(char *list, uid_t uid);

#ifdef __cplusplus
}
#endif
#undef ZU_NODISCARD

#endif
