// SPDX-License-Identifier: BSD-2-Clause
/*
 * platform/services.h -- service lookups that honour the system root.
 *
 * With ORVIX_ROOT set and "$ORVIX_ROOT/etc/services" present, services are
 * looked up in that file (services(5) format); otherwise in the host's
 * services database.  This is how each test gives a daemon its own ports.
 */
#pragma once

#include <netdb.h>

/*
 * Like getservbyname(3): the entry for `name` (or one of its aliases) with
 * protocol `proto`, or nullptr.  The entry lives in static storage that the
 * next call overwrites; s_port is in network byte order.
 */
struct servent *orvix_getservbyname(const char *name, const char *proto);
