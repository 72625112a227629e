// SPDX-License-Identifier: MIT
// The Windows layer: the lock of a directory, a mutex named after it.
#include "platform/win/layer.h"

#include <sddl.h>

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
    // A directory that cannot be told by its identity has no lock that
    // another run would meet: the run fails, rather than go on unlocked.
    BY_HANDLE_FILE_INFORMATION fi;
    if (!win::GetFileInformationByHandle(handle_of(dir->handle), &fi)) {
        *error = last_error();
        return os_lock_result::failed;
    }
    // In the global namespace, so that every run on the machine meets it,
    // a scheduled task's, a service's and one in any user's session; with
    // an access list that lets every runner wait on it and release it, so
    // that a mutex another user made opens too. Where it cannot be had
    // the run fails: a lock of the session alone would let two runs in.
    wchar_t name[96];
    std::swprintf(name, 96, L"Global\\norvex-%08lx-%08lx%08lx", static_cast<unsigned long>(fi.dwVolumeSerialNumber),
                  static_cast<unsigned long>(fi.nFileIndexHigh), static_cast<unsigned long>(fi.nFileIndexLow));
    // Everyone may wait and release (SYNCHRONIZE | MUTEX_MODIFY_STATE);
    // SYSTEM and administrators everything.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x00100001;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)",
                                                              SDDL_REVISION_1, &sd, nullptr)) {
        *error = last_error();
        return os_lock_result::failed;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const HANDLE mutex = win::CreateMutexExW(&sa, name, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    const DWORD created = GetLastError();
    (void)LocalFree(sd);
    if (mutex == nullptr) {
        *error = static_cast<int>(created);
        return os_lock_result::failed;
    }
    const DWORD got = win::WaitForSingleObject(mutex, 0);
    if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED)
        return os_lock_result::held;  // kept, with its handle, to the end
    *error = got == WAIT_FAILED ? last_error() : 0;
    (void)win::CloseHandle(mutex);
    return got == WAIT_TIMEOUT ? os_lock_result::busy : os_lock_result::failed;
}

bool os_lock_held_by_stranger(const os_directory&, std::uint32_t, std::string*)
{
    return false;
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
