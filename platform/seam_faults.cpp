// SPDX-License-Identifier: MIT
#include "platform/seam_faults.h"

#include <cstdlib>
#include <cstring>

namespace {

// The next part of `*rest` up to `stop`, which is cut there; nullptr at
// the end.
char* next_part(char** rest, char stop)
{
    if (*rest == nullptr)
        return nullptr;
    char* part = *rest;
    char* end = std::strchr(part, stop);
    // With no `stop` left, `*rest` becomes nullptr and ends the callers' loops; a `stop` at the
    // very end still yields one more, empty part.
    if (end != nullptr)
        *end++ = '\0';
    *rest = end;
    return part;
}

bool read_fault(char* text, const char* const* names, int count, long default_error, seam_fault* f)
{
    char* parts[5] = {};
    int n = 0;
    for (char* rest = text; rest != nullptr && n < 5;)
        parts[n++] = next_part(&rest, ':');
    if (n < 3)
        return false;
    // A name not in the list leaves `call` at -1, which the last check refuses.
    for (int i = 0; i < count; ++i)
        if (std::strcmp(parts[0], names[i]) == 0)
            f->call = i;
    f->after_pause = parts[1][0] == '+';
    f->nth = std::atol(parts[1] + (f->after_pause ? 1 : 0));
    const char* what = parts[2];
    const bool arg = n > 3;
    // The default only serves `fail`; the actions that need a number of their own test `arg`
    // below.
    f->arg = arg ? std::atol(parts[3]) : default_error;
    if (n > 4)
        f->times = std::atol(parts[4]);
    if (std::strcmp(what, "fail") == 0)
        f->what = seam_action::fail;
    else if (std::strcmp(what, "short") == 0 && arg)
        f->what = seam_action::shorten;
    else if (std::strcmp(what, "delay") == 0 && arg)
        f->what = seam_action::delay;
    else if (std::strcmp(what, "exit") == 0)
        f->what = seam_action::exit;
    else if (std::strcmp(what, "pause") == 0)
        f->what = seam_action::pause;
    else if (std::strcmp(what, "event") == 0 && arg)
        f->what = seam_action::event;
    else
        return false;
    // atol gives 0 for text that is no number, so such an N or TIMES is refused here too.
    return f->call >= 0 && f->nth > 0 && f->times > 0;
}

}  // namespace

int read_seam_faults(char* text, const char* const* names, int count, long default_error, seam_fault* faults,
                     const char** bad)
{
    int read = 0;
    for (char* rest = text; rest != nullptr;) {
        char* one = next_part(&rest, ',');
        if (*one == '\0')
            continue;
        // The count is tested first, so that nothing is written past the array; a ninth fault is
        // reported as bad.
        if (read == seam_max_faults || !read_fault(one, names, count, default_error, &faults[read])) {
            *bad = one;
            return -1;
        }
        ++read;
    }
    return read;
}

bool seam_fault_applies(const seam_fault& f, int call, long use, long at_pause, bool paused)
{
    if (f.call != call || (f.after_pause && !paused))
        return false;
    // With 5 uses made when the pause ended, +2 means use 7: 7 - 5 = 2.
    const long nth = f.after_pause ? use - at_pause : use;
    // N = 3 with TIMES = 2 covers uses 3 and 4, not 5.
    return nth >= f.nth && nth < f.nth + f.times;
}
