// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/group.h -- group lookups that honour the system root.
 *
 * With ORVIX_ROOT set and "$ORVIX_ROOT/etc/group" present, groups are looked
 * up in that file (group(5) format); otherwise in the host's group database.
 * This is how tests give a daemon a host with or without a given group.
 */
#pragma once

#include <sys/types.h>

/*
 * The group id of the group `name`: 1 with *gid set when the group exists,
 * 0 when it does not (or its entry cannot be read).
 */
[[nodiscard]] int orvix_group_id(const char *name, gid_t *gid);
