// SPDX-License-Identifier: MIT
// The Windows layer: what a Ctrl-C, a Ctrl-Break or the closing of the
// console undoes, and the holds that keep it out while names change.
#include "platform/win/layer.h"

#include <atomic>
#include <cstdio>

#include "platform/termination.h"

namespace {

// What a Ctrl-C, a Ctrl-Break or the closing of the console does. The
// handler runs on a thread of its own; the lock keeps it out while the
// main thread changes names.
wchar_t undo_names[2][16];  // by os_name
wchar_t backup_note[32];    // the note stream of the backup name
bool termination_caught = false;
int hold_depth = 0;  // of the main thread's holds
std::atomic<int> undo_now{static_cast<int>(os_undo::nothing)};
CRITICAL_SECTION names_changing;

BOOL WINAPI undo_and_end(DWORD event)
{
    // A logoff of any user reaches the console programs of services and
    // scheduled tasks too: the run goes on (handled, so that the default
    // handler does not end it).
    if (event == CTRL_LOGOFF_EVENT)
        return TRUE;
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
        event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    EnterCriticalSection(&names_changing);  // held until the process ends
    undo_at_termination(static_cast<os_undo>(undo_now.load()));
    // The status a console program ends with on Ctrl-C. Ended at once, as
    // a signal ends a process, with nothing more flushed or run.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    return TRUE;
}

BOOL WINAPI outlive_logoff(DWORD event)
{
    return event == CTRL_LOGOFF_EVENT ? TRUE : FALSE;
}

}  // namespace

void os_outlive_logoff()
{
    (void)win::SetConsoleCtrlHandler(outlive_logoff, TRUE);
}

// Sleeps with every hold of the main thread let go, so that a Ctrl-C that
// came meanwhile takes effect at once; the holds are taken again after.
void pause_open_to_termination(DWORD ms)
{
    const int depth = termination_caught ? hold_depth : 0;
    for (int i = 0; i < depth; ++i)
        LeaveCriticalSection(&names_changing);
    Sleep(ms);
    for (int i = 0; i < depth; ++i)
        EnterCriticalSection(&names_changing);
}

void os_catch_termination(const char* backup_name, const char* temp_name)
{
    (void)MultiByteToWideChar(CP_UTF8, 0, backup_name, -1, undo_names[static_cast<int>(os_name::backup)], 16);
    (void)MultiByteToWideChar(CP_UTF8, 0, temp_name, -1, undo_names[static_cast<int>(os_name::temp)], 16);
    (void)std::swprintf(backup_note, 32, L"%ls%ls", undo_names[static_cast<int>(os_name::backup)], note_suffix);
    if (termination_caught)
        return;
    termination_caught = true;
    InitializeCriticalSection(&names_changing);
    (void)win::SetConsoleCtrlHandler(undo_and_end, TRUE);
}

// The handler runs on a thread of its own, where every call is allowed;
// the names were converted when they were given.
void os_remove_at_termination(os_name name)
{
    if (name == os_name::backup)
        (void)win::DeleteFileW(backup_note);  // a note on a name that goes is spent
    (void)win::DeleteFileW(undo_names[static_cast<int>(name)]);
}

void os_set_undo(os_undo undo)
{
    undo_now.store(static_cast<int>(undo));
}

void os_hold_termination()
{
    if (termination_caught) {
        EnterCriticalSection(&names_changing);
        ++hold_depth;
    }
}

void os_release_termination()
{
    if (termination_caught) {
        --hold_depth;
        LeaveCriticalSection(&names_changing);
    }
}
