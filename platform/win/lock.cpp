// SPDX-License-Identifier: MIT
// The Windows layer: the lock of a directory, a mutex named after it.
#include "platform/win/layer.h"

#include <cwchar>

os_lock_result os_lock_directory(os_directory* dir, int* error)
{
    // The directory is opened only to learn which one it is; the lock is a
    // mutex named after the volume and the directory's file index, so that
    // every spelling of its path meets the same one. It is released when
    // the process ends, however it ends.
    if (!open_handle(".", FILE_READ_ATTRIBUTES, share_all, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     &dir->handle, error))
        return os_lock_result::failed;
    BY_HANDLE_FILE_INFORMATION fi;
    if (!win::GetFileInformationByHandle(handle_of(dir->handle), &fi)) {
        *error = last_error();
        return os_lock_result::unsupported;
    }
    // In the global namespace where the run may create objects there, so
    // that a scheduled task and a run in a console session meet; in the
    // session's own otherwise.
    HANDLE mutex = nullptr;
    for (const wchar_t* space : {L"Global", L"Local"}) {
        wchar_t name[96];
        std::swprintf(name, 96, L"%ls\\norvex-%08lx-%08lx%08lx", space,
                      static_cast<unsigned long>(fi.dwVolumeSerialNumber),
                      static_cast<unsigned long>(fi.nFileIndexHigh), static_cast<unsigned long>(fi.nFileIndexLow));
        mutex = win::CreateMutexW(nullptr, FALSE, name);
        if (mutex != nullptr)
            break;
    }
    if (mutex == nullptr) {
        *error = last_error();
        return os_lock_result::unsupported;
    }
    const DWORD got = win::WaitForSingleObject(mutex, 0);
    if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED)
        return os_lock_result::held;  // kept, with its handle, to the end
    (void)win::CloseHandle(mutex);
    return got == WAIT_TIMEOUT ? os_lock_result::busy : os_lock_result::unsupported;
}

bool os_sync_directory(const os_directory&, int*)
{
    // Every move is written through; the directory needs no sync.
    return true;
}

void os_close_directory(os_directory* dir)
{
    if (dir->handle != no_handle) {
        (void)win::CloseHandle(handle_of(dir->handle));
        dir->handle = no_handle;
    }
}
