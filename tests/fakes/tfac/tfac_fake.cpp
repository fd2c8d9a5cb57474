// SPDX-License-Identifier: BSD-2-Clause
/*
 * tests/fakes/tfac/tfac_fake.cpp -- the capability calls answered from tfac_fake.
 *
 * The alias database handle the fake hands out points at tfac_fake itself;
 * releasing it frees nothing.
 */
#include "tests/fakes/tfac/tfac_fake.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Answers the platform's capability calls out of one global record, which holds both the results a
// test sets beforehand and the arguments the calls were given. The calls that keep their arguments
// do so before they look at the result, so a call told to fail can still be inspected. The alias
// lookups also need a handle from cap_init_alias_database that has not been released.
tfac_fake_state tfac_fake;

void tfac_fake_reset()
{
    // Zero also clears the first alias name, leaving an empty table, and sets the recorded pids to
    // 0 rather than FAKE_NO_PID.
    tfac_fake = {};
}

// dst must hold FAKE_TEXT_SIZE bytes; longer text is cut to 511 characters.
static void record(char *dst, const char *src)
{
    std::snprintf(dst, FAKE_TEXT_SIZE, "%s", src ? src : "(null)");
}

int zu_running_with_cap()
{
    return tfac_fake.running;
}

int zu_getcap(int kind, const pid_t *pid, int mask, cap_state_t *state)
{
    tfac_fake.getcap_calls++;
    tfac_fake.getcap_kind = kind;
    tfac_fake.getcap_pid = pid ? *pid : FAKE_NO_PID;
    tfac_fake.getcap_mask = mask;
    if (tfac_fake.getcap_result != 0)
        return tfac_fake.getcap_result;
    const cap_state_t &s = tfac_fake.getcap_state;
    state->header0 = s.header0;
    state->header1 = s.header1;
    // Sets outside the mask keep whatever the caller had in them.
    if (mask & CAP_MASK_EFFECTIVE)
        state->effective = s.effective;
    if (mask & CAP_MASK_PERMITTED)
        state->permitted = s.permitted;
    if (mask & CAP_MASK_INHERITABLE)
        state->inheritable = s.inheritable;
    if (mask & CAP_MASK_FOURTH)
        state->fourth = s.fourth;
    return 0;
}

int zu_setcap(int kind, const pid_t *pid, int mask, const cap_state_t *state)
{
    tfac_fake.setcap_calls++;
    tfac_fake.setcap_kind = kind;
    tfac_fake.setcap_pid = pid ? *pid : FAKE_NO_PID;
    tfac_fake.setcap_mask = mask;
    // The whole record is kept, whatever the mask selects.
    tfac_fake.setcap_state = *state;
    return tfac_fake.setcap_result;
}

int cap_init_alias_database(const char *path, cap_alias_db_t *handle, int *)
{
    tfac_fake.init_calls++;
    record(tfac_fake.init_path, path);
    if (tfac_fake.init_result != 0)
        return tfac_fake.init_result;
    *handle = reinterpret_cast<cap_alias_db_t>(&tfac_fake);
    return 0;
}

void cap_free_alias_database(cap_alias_db_t *handle)
{
    if (handle != nullptr)
        *handle = nullptr;
}

int cap_alias_to_set(const char *alias, const cap_alias_db_t *handle, cap_set_t *set)
{
    tfac_fake.alias_calls++;
    record(tfac_fake.alias_asked, alias);
    if (handle == nullptr || *handle == nullptr)
        return -1;
    for (const fake_alias &a : tfac_fake.alias) {
        // A full table has no end marker; the array bound stops the loop.
        if (a.name == nullptr)
            break;
        if (std::strcmp(a.name, alias) == 0) {
            *set = a.set;
            return 0;
        }
    }
    return -1;
}

int cap_set_to_alias(const cap_set_t *set, const cap_alias_db_t *handle, int use_alias,
                     int with_prefix, char **text)
{
    tfac_fake.to_alias_set = *set;
    tfac_fake.to_alias_args[0] = use_alias;
    tfac_fake.to_alias_args[1] = with_prefix;
    // Any nonzero to_alias_result comes back as -1, and *text stays unset.
    if (handle == nullptr || *handle == nullptr || tfac_fake.to_alias_result != 0)
        return -1;
    const char *t = tfac_fake.to_alias_text ? tfac_fake.to_alias_text : "";
    *text = static_cast<char *>(std::malloc(std::strlen(t) + 1));
    std::strcpy(*text, t);
    return 0;
}

int cap_list_to_set(const char *, std::size_t, cap_set_t *)
{
    return -1;
}
