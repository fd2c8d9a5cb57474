// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/tfac.h -- the capability calls of the trusted facility.
 *
 * Calls over the calling process's own Linux capability sets and over the
 * alias database; the set and state records are in platform/captypes.h.
 *
 * The capability mechanism counts as in force when the alias database
 * "/etc/tcb/cap/cap_alias_defs" exists under the system root: a host whose
 * administrator installed the capability tables uses them, a stock host falls
 * back to superuser tests.
 *
 * Alias database: text.  A line whose first non-blank byte is "#" is a
 * comment, blank lines are ignored, every other line is an alias name, white
 * space, and a comma-separated list of capability names (as in
 * capabilities(7), case-insensitive, with or without the "cap_" prefix) or
 * decimal bit numbers 0 to 383; blanks around the items are allowed and a
 * "#" ends the list and starts a comment.  Alias names are case-sensitive and
 * unique, at most 127 characters.  A database with a malformed line is refused as a
 * whole, so that a typing error never quietly changes what an alias grants.
 *
 * Results: 0 success, -1 (or non-zero) failure with errno set.
 */
#pragma once

#include "platform/captypes.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

/* The flag of header1 by which the effective set follows a permitted set that
 * is limited; it is bit 0x10 of the record's byte 6 on this little-endian host. */
inline constexpr std::uint32_t CAP_HEADER1_EFFECTIVE_FOLLOWS = 1U << 20;

/* Masks of the sets that zu_getcap and zu_setcap handle. */
inline constexpr int CAP_MASK_EFFECTIVE = 1;
inline constexpr int CAP_MASK_PERMITTED = 2;
inline constexpr int CAP_MASK_INHERITABLE = 4;
inline constexpr int CAP_MASK_FOURTH = 8;
inline constexpr int CAP_MASK_ALL = 15;

/* The only kind of object zu_getcap and zu_setcap accept: a process. */
inline constexpr int CAP_KIND_PROCESS = 1;

/* Handle of a loaded alias database; nullptr until cap_init_alias_database fills it. */
struct cap_alias_db;
using cap_alias_db_t = cap_alias_db *;

/* Non-zero when the capability mechanism is in force: the alias database exists. */
int zu_running_with_cap();

/*
 * Fills the sets selected by `mask` (1 effective, 2 permitted, 4 inheritable,
 * 8 the fourth set, always zero here) of the process *pid, which must be 0 or
 * the caller's own id, and zeroes the header words.  `kind` must be 1.
 * Returns 0, or -1 with errno EINVAL (bad kind or mask) or ESRCH (another
 * process).
 */
int zu_getcap(int kind, const pid_t *pid, int mask, cap_state_t *state);

/*
 * Makes the sets selected by `mask` the calling process's own; the others
 * keep their current value and the fourth set is ignored.  Same arguments as
 * zu_getcap.  Returns 0, or -1 with errno: EINVAL for bits the host cannot
 * hold, EPERM when the kernel refuses the new state.
 */
int zu_setcap(int kind, const pid_t *pid, int mask, const cap_state_t *state);

/*
 * Loads the alias database at `path` (opened as given) into *handle.  On a
 * malformed line *bad_line (when not null) receives its line number, else 0.
 * Returns 0 with the handle filled, or -1 with errno (EINVAL for a malformed
 * line, E2BIG for more aliases than the database holds) and *handle untouched.
 */
int cap_init_alias_database(const char *path, cap_alias_db_t *handle, int *bad_line);

/* Releases a loaded database and zeroes *handle; a null handle is left alone. */
void cap_free_alias_database(cap_alias_db_t *handle);

/* Fills *set with the capabilities of `alias`; 0, or -1 when the alias is unknown. */
int cap_alias_to_set(const char *alias, const cap_alias_db_t *handle, cap_set_t *set);

/*
 * Names the set `set` in a text allocated with malloc (the caller frees it):
 * when `use_alias` is non-zero, the name of the first alias whose set equals
 * it; otherwise, or when none does, the capability names joined by commas
 * (lower case, with the "cap_" prefix when `with_prefix` is non-zero; bits
 * the host has no name for as decimal numbers), an empty text for an empty
 * set.  Returns 0 with *text filled, or -1 (null handle, no memory).
 */
int cap_set_to_alias(const cap_set_t *set, const cap_alias_db_t *handle, int use_alias,
                     int with_prefix, char **text);

/*
 * Parses a comma-separated list of capability names or bit numbers (the
 * list of an alias database line, `len` bytes) into *set.  Returns 0, or -1
 * for an empty item, an unknown name or a number above 383.
 */
int cap_list_to_set(const char *list, std::size_t len, cap_set_t *set);
