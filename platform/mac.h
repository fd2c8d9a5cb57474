// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/mac.h -- the MAC (mandatory access control) calls of the trusted
 * facility.
 *
 * Linux offers no MAC labels of this kind: zu_running_with_mac answers 0 and
 * the alias lookups answer -1, so callers skip their label and range steps
 * exactly as on a platform where those steps fail.
 */
#pragma once

using mac_label_t = void *; /* opaque label handle */
using mac_range_t = void *; /* opaque range handle */

/* Non-zero when the MAC mechanism is in force for the process; always 0 here. */
int zu_running_with_mac();

/* Resolves a label alias; 0 with *label filled, -1 when unknown (always here). */
int mac_alias_to_label(mac_label_t *label, const char *alias);

/* Sets the MAC label of an object (kind 2: a path name); 0 or -1 (always -1 here). */
int zu_setomac(int kind, const char *path, mac_label_t label, int flags, int arg1, int arg2);

/* Resolves a range alias such as "-L USER_LO -H USER_HI"; 0, or -1 (always here). */
int range_alias_to_range(mac_range_t *range, const char *alias);

/* Sets the MAC range of an object (kind 2: a path name); 0 or -1 (always -1 here). */
int zu_setorange(int kind, const char *path, mac_range_t range, int flags, const char *alias,
                 int alias_len);
