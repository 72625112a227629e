// SPDX-License-Identifier: MIT
// The POSIX layer: the termination signals, what they undo, and holding
// them back.
#include "platform/os.h"
#include "platform/posix/layer.h"
#include "platform/termination.h"

#include <csignal>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The names a termination signal acts on, by os_name, and what it does
// with them.
const char* undo_names[2] = {};
volatile std::sig_atomic_t undo_now = static_cast<std::sig_atomic_t>(os_undo::nothing);

constexpr int termination_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

sigset_t termination_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : termination_signals)
        sigaddset(&set, sig);
    return set;
}

// Holds nest: only the outermost release lets the signals through again.
sigset_t held_mask{};
int held_depth = 0;

extern "C" void undo_and_end(int sig)
{
    undo_at_termination(static_cast<os_undo>(undo_now));
    (void)signal(sig, SIG_DFL);
    (void)raise(sig);  // delivered once the handler returns
}

}  // namespace

void os_catch_termination(const char* backup_name, const char* temp_name)
{
    undo_names[static_cast<int>(os_name::backup)] = backup_name;
    undo_names[static_cast<int>(os_name::temp)] = temp_name;
    struct sigaction sa {};
    sa.sa_handler = undo_and_end;
    sa.sa_mask = termination_set();
    for (const int sig : termination_signals) {
        struct sigaction old {};
        // A signal that the caller chose to ignore (nohup, a background
        // job) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            (void)sigaction(sig, &sa, nullptr);
    }
    (void)signal(SIGXFSZ, SIG_IGN);
    (void)signal(SIGIO, SIG_IGN);
}

// unlink and lremovexattr are async-signal-safe system calls; errno is not
// looked at again.
void os_remove_at_termination(os_name name)
{
    // A note on a name that goes is spent: the old file keeps its other
    // name, CRC.DAT, and no later run may act on the note.
    if (name == os_name::backup)
        (void)lremovexattr(undo_names[static_cast<int>(name)], note_name);
    (void)unlink(undo_names[static_cast<int>(name)]);
}

void os_outlive_logoff() {}

void os_set_undo(os_undo undo)
{
    undo_now = static_cast<std::sig_atomic_t>(undo);
}

void os_hold_termination()
{
    if (held_depth++ == 0) {
        const sigset_t set = termination_set();
        (void)sigprocmask(SIG_BLOCK, &set, &held_mask);
    }
}

void os_release_termination()
{
    if (--held_depth == 0)
        (void)sigprocmask(SIG_SETMASK, &held_mask, nullptr);
}
