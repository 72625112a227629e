// SPDX-License-Identifier: MIT
// The Windows layer: what a new CRC file takes over from the old one, its
// owner, its attributes and the explicit entries of its access list.
#include "platform/win/layer.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <vector>

namespace {

// The attributes that a new CRC file takes over from the old one.
constexpr DWORD carried_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Frees what a security call allocated.
struct local_memory {
    local_memory() = default;
    ~local_memory()
    {
        if (p != nullptr)
            (void)LocalFree(p);
    }
    local_memory(const local_memory&) = delete;
    local_memory& operator=(const local_memory&) = delete;
    PSECURITY_DESCRIPTOR p = nullptr;
};

// Calls visit(entry) for each ACE of `acl` until it returns false; says
// whether every entry was visited. No list (a null one) has no entries.
template <typename Visit>
bool each_entry(PACL acl, Visit visit)
{
    ACL_SIZE_INFORMATION info{};
    if (acl == nullptr)
        return true;
    if (!GetAclInformation(acl, &info, sizeof info, AclSizeInformation))
        return false;
    for (DWORD i = 0; i < info.AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(acl, i, &entry) || !visit(entry, *static_cast<const ACE_HEADER*>(entry)))
            return false;
    }
    return true;
}

// Copies the ACEs of `from` that `pick` chooses onto the end of `to`.
template <typename Pick>
bool add_entries(PACL to, PACL from, Pick pick)
{
    return each_entry(from, [to, &pick](void* entry, const ACE_HEADER& header) {
        return !pick(header) || AddAce(to, ACL_REVISION, MAXDWORD, entry, header.AceSize) != 0;
    });
}

DWORD acl_bytes(PACL acl)
{
    ACL_SIZE_INFORMATION info{};
    if (acl == nullptr || !GetAclInformation(acl, &info, sizeof info, AclSizeInformation))
        return 0;
    return info.AclBytesInUse;
}

bool is_inherited(const ACE_HEADER& entry)
{
    return (entry.AceFlags & INHERITED_ACE) != 0;
}

// Whether `acl` has an entry of its own; one that cannot be read counts
// as such, so that the list is copied.
bool has_explicit_entries(PACL acl)
{
    return !each_entry(acl, [](void*, const ACE_HEADER& header) { return is_inherited(header); });
}

// Whether the volume of the open file keeps access lists and owners
// (NTFS, ReFS; not FAT or exFAT), by its own flags, in *kept:
// ERROR_SUCCESS, or the reason the volume could not be asked. A volume
// that keeps them and fails to give them is an error, not a volume
// without them.
DWORD keeps_access_lists(HANDLE file, bool* kept)
{
    DWORD flags = 0;
    if (!win::GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
        return GetLastError();
    *kept = (flags & FILE_PERSISTENT_ACLS) != 0;
    return ERROR_SUCCESS;
}

// Gives `to` the explicit entries of the access list of `from`, before the
// entries that `to` inherited from its directory when it was made; a list
// that `from` keeps from inheriting is kept from it on `to` as well. A file
// system that keeps no access lists (FAT) has nothing to carry.
bool copy_explicit_entries(HANDLE to, HANDLE from, bool owner_changed, int* error)
{
    bool kept = false;
    DWORD e = keeps_access_lists(from, &kept);
    if (e == ERROR_SUCCESS && !kept)
        return true;
    PACL old_list = nullptr;
    local_memory old_sd;
    if (e == ERROR_SUCCESS)
        e = win::GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_list,
                                 nullptr, &old_sd.p);
    if (e == ERROR_SUCCESS && old_list == nullptr)
        return true;
    if (e != ERROR_SUCCESS) {
        *error = static_cast<int>(e);
        return false;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const bool is_protected = GetSecurityDescriptorControl(old_sd.p, &control, &revision) != 0 &&
                              (control & SE_DACL_PROTECTED) != 0;
    // All it has comes from the directory, as for the new file; where the
    // owner changed, the inherited entries are made again for the owner.
    if (!is_protected && !has_explicit_entries(old_list) && !owner_changed)
        return true;
    PACL new_list = nullptr;
    local_memory new_sd;
    e = win::GetSecurityInfo(to, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &new_list, nullptr,
                        &new_sd.p);
    if (e != ERROR_SUCCESS) {
        *error = static_cast<int>(e);
        return false;
    }
    const DWORD size = static_cast<DWORD>(sizeof(ACL)) + acl_bytes(old_list) + acl_bytes(new_list);
    std::vector<unsigned char> bytes(size);
    auto* list = reinterpret_cast<PACL>(bytes.data());
    if (!InitializeAcl(list, size, ACL_REVISION) ||
        !add_entries(list, old_list, [](const ACE_HEADER& a) { return !is_inherited(a); }) ||
        (!is_protected && !add_entries(list, new_list, is_inherited))) {
        *error = last_error();
        return false;
    }
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        (is_protected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    e = win::SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, list, nullptr);
    if (e != ERROR_SUCCESS) {
        *error = static_cast<int>(e);
        return false;
    }
    return true;
}

// The SID of this process's user, and the owner its new files get.
struct token_sids {
    std::vector<unsigned char> user;
    std::vector<unsigned char> owner;
};

// ERROR_SUCCESS, or the reason the token could not be read.
DWORD read_token(token_sids* sids)
{
    HANDLE token = nullptr;
    if (!win::OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return GetLastError();
    unsigned char buf[512];
    DWORD n = 0;
    DWORD e = ERROR_SUCCESS;
    if (win::GetTokenInformation(token, TokenUser, buf, sizeof buf, &n)) {
        const PSID sid = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
        sids->user.assign(static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + GetLengthSid(sid));
    } else {
        e = GetLastError();
    }
    if (e == ERROR_SUCCESS && win::GetTokenInformation(token, TokenOwner, buf, sizeof buf, &n)) {
        const PSID sid = reinterpret_cast<TOKEN_OWNER*>(buf)->Owner;
        sids->owner.assign(static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + GetLengthSid(sid));
    } else if (e == ERROR_SUCCESS) {
        e = GetLastError();
    }
    (void)CloseHandle(token);
    return e;
}

// Turns the restore privilege on, which lets an administrator or SYSTEM
// make another user the owner of a file; false where the token lacks it.
bool enable_restore_privilege()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return false;
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    bool enabled = LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &wanted.Privileges[0].Luid) != 0 &&
                   AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr) != 0 &&
                   GetLastError() == ERROR_SUCCESS;  // not ERROR_NOT_ALL_ASSIGNED
    (void)CloseHandle(token);
    return enabled;
}

// The owner of an open file, into *owner (freed with *sd), left null
// where the volume keeps none (FAT): ERROR_SUCCESS, or the reason it could
// not be read.
DWORD owner_of(HANDLE file, PSID* owner, local_memory* sd)
{
    *owner = nullptr;
    bool kept = false;
    const DWORD e = keeps_access_lists(file, &kept);
    if (e != ERROR_SUCCESS || !kept)
        return e;
    return win::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr,
                                &sd->p);
}

bool is_sid(const std::vector<unsigned char>& bytes, PSID sid)
{
    return !bytes.empty() && EqualSid(const_cast<unsigned char*>(bytes.data()), sid) != 0;
}

}  // namespace

bool os_may_carry_access(os_handle file, const os_file_info&, int* error)
{
    *error = 0;
    PSID owner = nullptr;
    local_memory sd;
    token_sids me;
    // An owner or a token that cannot be read is no leave to go on: the
    // new file would be the runner's.
    DWORD e = owner_of(handle_of(file), &owner, &sd);
    if (e == ERROR_SUCCESS && owner == nullptr)
        return true;  // no owner to keep (FAT)
    if (e == ERROR_SUCCESS)
        e = read_token(&me);
    if (e != ERROR_SUCCESS) {
        *error = static_cast<int>(e);
        return false;
    }
    return is_sid(me.user, owner) || is_sid(me.owner, owner) || enable_restore_privilege();
}

std::string os_owner_name(os_handle file, const os_file_info&)
{
    PSID owner = nullptr;
    local_memory sd;
    if (owner_of(handle_of(file), &owner, &sd) != ERROR_SUCCESS || owner == nullptr)
        return std::string();
    // Named as Windows names it.
    wchar_t name[128];
    wchar_t domain[128];
    DWORD name_size = 128;
    DWORD domain_size = 128;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, owner, name, &name_size, domain, &domain_size, &use))
        return win_utf8(domain) + (domain[0] != L'\0' ? "\\" : "") + win_utf8(name);
    std::string text;
    LPWSTR sid_text = nullptr;
    if (ConvertSidToStringSidW(owner, &sid_text)) {
        text = win_utf8(sid_text);
        (void)LocalFree(sid_text);
    }
    return text;
}

bool os_owned_alike(os_handle file, const os_file_info&, const char* other, const os_file_info&, bool* alike,
                    int* error)
{
    *alike = false;
    PSID owner = nullptr;
    local_memory sd;
    DWORD e = owner_of(handle_of(file), &owner, &sd);
    if (e == ERROR_SUCCESS && owner == nullptr) {
        *alike = true;  // no owners on this volume
        return true;
    }
    if (e == ERROR_SUCCESS &&
        (IsWellKnownSid(owner, WinLocalSystemSid) != 0 || IsWellKnownSid(owner, WinBuiltinAdministratorsSid) != 0)) {
        *alike = true;
        return true;
    }
    os_handle named = no_handle;
    if (e == ERROR_SUCCESS &&
        !open_handle(other, READ_CONTROL, share_all, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, &named, error))
        return false;
    PSID other_owner = nullptr;
    local_memory other_sd;
    if (e == ERROR_SUCCESS)
        e = owner_of(handle_of(named), &other_owner, &other_sd);
    if (named != no_handle)
        (void)win::CloseHandle(handle_of(named));
    if (e != ERROR_SUCCESS) {
        *error = static_cast<int>(e);
        return false;
    }
    *alike = other_owner != nullptr && EqualSid(owner, other_owner) != 0;
    return true;
}

bool os_may_carry_group(const os_file_info&)
{
    return true;
}

bool os_may_change_here(int*)
{
    return true;
}

std::string os_group_name(std::uint32_t)
{
    return std::string();
}

bool os_copy_access(os_handle to, os_handle from, const os_file_info& from_info, int* error)
{
    // The owner first, where the new file got another (the runner's, as
    // administrator or SYSTEM), so that the entries it inherits from the
    // directory for CREATOR OWNER are the old owner's, as on the old file.
    PSID old_owner = nullptr;
    PSID new_owner = nullptr;
    local_memory old_sd;
    local_memory new_sd;
    bool owner_changed = false;
    DWORD e = owner_of(handle_of(from), &old_owner, &old_sd);
    if (e == ERROR_SUCCESS && old_owner != nullptr)
        e = owner_of(handle_of(to), &new_owner, &new_sd);
    if (e != ERROR_SUCCESS) {
        *error = static_cast<int>(e);
        return false;
    }
    if (old_owner != nullptr && new_owner != nullptr && EqualSid(old_owner, new_owner) == 0) {
        (void)enable_restore_privilege();
        e = win::SetSecurityInfo(handle_of(to), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, old_owner, nullptr,
                                 nullptr, nullptr);
        if (e != ERROR_SUCCESS) {
            *error = static_cast<int>(e);
            return false;
        }
        owner_changed = true;
    }
    if (!copy_explicit_entries(handle_of(to), handle_of(from), owner_changed, error))
        return false;
    // Writes through the open handle still go on under read-only: the
    // attribute is checked when a file opens. The archive attribute stays
    // set, as on any file just written, so that a backup takes the new data.
    FILE_BASIC_INFO basic{};
    if (!win::GetFileInformationByHandleEx(handle_of(to), FileBasicInfo, &basic, sizeof basic)) {
        *error = last_error();
        return false;
    }
    const DWORD wanted = (basic.FileAttributes & ~carried_attributes) | (from_info.mode & carried_attributes);
    if (wanted == basic.FileAttributes)
        return true;
    basic.FileAttributes = wanted;
    if (!win::SetFileInformationByHandle(handle_of(to), FileBasicInfo, &basic, sizeof basic)) {
        *error = last_error();
        return false;
    }
    return true;
}
