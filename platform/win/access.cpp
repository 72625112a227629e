// SPDX-License-Identifier: MIT
// The Windows layer: what a new CRC file takes over from the old one, its
// attributes and the explicit entries of its access list.
#include "platform/win/layer.h"

#include <aclapi.h>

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

// Gives `to` the explicit entries of the access list of `from`, before the
// entries that `to` inherited from its directory when it was made; a list
// that `from` keeps from inheriting is kept from it on `to` as well. A file
// system that keeps no access lists (FAT) has nothing to carry.
bool copy_explicit_entries(HANDLE to, HANDLE from, int* error)
{
    PACL old_list = nullptr;
    local_memory old_sd;
    DWORD e = win::GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_list,
                              nullptr, &old_sd.p);
    if (e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION || (e == ERROR_SUCCESS && old_list == nullptr))
        return true;
    if (e != ERROR_SUCCESS) {
        *error = static_cast<int>(e);
        return false;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const bool is_protected = GetSecurityDescriptorControl(old_sd.p, &control, &revision) != 0 &&
                              (control & SE_DACL_PROTECTED) != 0;
    if (!is_protected && !has_explicit_entries(old_list))
        return true;  // all it has comes from the directory, as for the new file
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

}  // namespace

bool os_may_carry_access(const os_file_info&)
{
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

void os_group_name(std::uint32_t, char* buf, std::size_t len)
{
    if (len > 0)
        buf[0] = '\0';
}

void os_user_name(std::uint32_t, char* buf, std::size_t len)
{
    if (len > 0)
        buf[0] = '\0';
}

bool os_copy_access(os_handle to, os_handle from, const os_file_info& from_info, int* error)
{
    if (!copy_explicit_entries(handle_of(to), handle_of(from), error))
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
