/*
 * privilege/privilege.h -- capability sets and the privilege check of events.
 * (Declarations completed by the privilege library.)
 */
#pragma once

/* May the calling process, judged by its real user id, perform the event `name`?
 * 0 denied or failed, 1 granted, 2 no capability needed or superuser. */
[[nodiscard]] int zu_event_privilege_check_ruid(const char *name);
