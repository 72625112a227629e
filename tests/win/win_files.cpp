// SPDX-License-Identifier: MIT
// What the Windows tests do to the CRC files as other Windows programs
// would, under wine:
//   win_files hold NAME SHARING MS    opens NAME for reading, sharing it
//                                     for r(ead), w(rite) and d(elete) as
//                                     SHARING says ("-" for none), says
//                                     "held", and closes it after MS ms
//                                     or when its standard input ends
//   win_files attributes NAME [+rhsa] shows (or first adds) the read-only,
//                                     hidden, system and archive attributes
//   win_files acl NAME [SDDL-ACE]     shows the explicit entries of the
//                                     access list in SDDL (or first adds one)
//   win_files append NAME N MS        appends N records, one a write, one
//                                     each MS ms, through one handle
//   win_files id NAME                 shows the file's identity as a note
//                                     names it: SERIAL:INDEX, in hex
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

// Asks for the length first, then converts into a buffer of that size. The -1 makes both calls
// count the terminator, so "ab" gives n = 3 and the final resize trims the string to 2. Text that
// can't be converted gives n = 0 and comes back as an empty string.
std::wstring wide(const char* text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
    if (n > 0)
        (void)MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    out.resize(std::wcslen(out.c_str()));
    return out;
}

// Reads the thread's last error at the moment of the call. The 1 it returns becomes the exit
// status, since each command passes it straight back to main.
int fail(const char* what)
{
    std::printf("%s failed: %lu\n", what, static_cast<unsigned long>(GetLastError()));
    return 1;
}

// Runs on a thread of its own because getchar blocks: hold can then wait for the end of input and
// for its time limit at once.
DWORD WINAPI wait_for_input_end(LPVOID event)
{
    while (std::getchar() != EOF) {
    }
    (void)SetEvent(static_cast<HANDLE>(event));
    return 0;
}

// Holds one open handle until the event is set or ms runs out, whichever comes first. An MS of -1
// turns into 0xFFFFFFFF, which is INFINITE, so then only the end of input releases the file.
int hold(const std::wstring& name, const char* sharing, DWORD ms)
{
    DWORD share = 0;
    // Letters add up: "rw" gives 1 | 2 = 3. Other letters add nothing, and an empty string leaves
    // 0, so other opens for reading, writing or deleting fail while the handle lives.
    for (const char* c = sharing; *c != '\0'; ++c)
        share |= *c == 'r' ? FILE_SHARE_READ : *c == 'w' ? FILE_SHARE_WRITE : *c == 'd' ? FILE_SHARE_DELETE : 0;
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail("open");
    // Printed only once the handle exists, and flushed because output to a pipe is buffered: a
    // test that reads "held" knows that the sharing mode is in force.
    std::puts("held");
    std::fflush(stdout);
    // Manual-reset and initially unset: if input has ended before the wait begins, the event stays
    // set and the wait returns at once. When the time runs out first, the thread is still in
    // getchar and keeps using this handle.
    const HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    (void)CreateThread(nullptr, 0, wait_for_input_end, ended, 0, nullptr);
    (void)WaitForSingleObject(ended, ms);
    (void)CloseHandle(h);
    std::puts("released");
    return 0;
}

int attributes(const std::wstring& name, const char* add)
{
    DWORD a = GetFileAttributesW(name.c_str());
    if (a == INVALID_FILE_ATTRIBUTES)
        return fail("GetFileAttributesW");
    // Attributes are only ever added to those the file has, never cleared, and this branch returns
    // without printing.
    if (add != nullptr) {
        for (const char* c = add; *c != '\0'; ++c)
            a |= *c == 'r' ? FILE_ATTRIBUTE_READONLY : *c == 'h' ? FILE_ATTRIBUTE_HIDDEN
               : *c == 's' ? FILE_ATTRIBUTE_SYSTEM : *c == 'a' ? FILE_ATTRIBUTE_ARCHIVE : 0;
        // FILE_ATTRIBUTE_NORMAL is valid only by itself, so it is masked out: a plain file reads
        // 0x80, "+r" makes it 0x81, and 0x01 is set.
        if (!SetFileAttributesW(name.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)))
            return fail("SetFileAttributesW");
        return 0;
    }
    // The order is fixed as R, H, S, A; a file with none of them prints an empty line.
    std::printf("%s%s%s%s\n", (a & FILE_ATTRIBUTE_READONLY) != 0 ? "R" : "", (a & FILE_ATTRIBUTE_HIDDEN) != 0 ? "H" : "",
                (a & FILE_ATTRIBUTE_SYSTEM) != 0 ? "S" : "", (a & FILE_ATTRIBUTE_ARCHIVE) != 0 ? "A" : "");
    return 0;
}

int id(const std::wstring& name)
{
    // An access of 0 is enough to query the identity and doesn't clash with the sharing mode of a
    // program that holds the file. Backup semantics let the name be a directory too.
    const HANDLE h = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail("CreateFileW");
    BY_HANDLE_FILE_INFORMATION fi;
    const BOOL got = GetFileInformationByHandle(h, &fi);
    (void)CloseHandle(h);
    if (!got)
        return fail("GetFileInformationByHandle");
    // The high half must be widened before the shift: high 1 and low 2 give 100000002 in hex.
    // Neither number is padded with zeros when printed.
    const unsigned long long index = (static_cast<unsigned long long>(fi.nFileIndexHigh) << 32U) | fi.nFileIndexLow;
    std::printf("%lx:%llx\n", static_cast<unsigned long>(fi.dwVolumeSerialNumber), index);
    return 0;
}

// With an entry given, rebuilds the whole list and sets it, printing nothing; without one, prints
// each explicit entry on its own line.
int acl(const std::wstring& name, const char* ace)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // dacl points into the descriptor returned in sd, so it is usable only while sd stays
    // allocated. It is null when the file has no access list.
    if (GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
        return fail("GetNamedSecurityInfoW");
    if (ace != nullptr) {
        // The entry is put first, as an explicit one, with the others kept.
        const std::wstring text = L"D:" + wide(ace);
        PSECURITY_DESCRIPTOR one = nullptr;
        // The "D:" prefix makes a lone entry such as (A;;FA;;;WD) a complete descriptor string,
        // which is what the parser takes.
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &one, nullptr))
            return fail("ConvertStringSecurityDescriptorToSecurityDescriptorW");
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL added = nullptr;
        (void)GetSecurityDescriptorDacl(one, &present, &added, &defaulted);
        ACL_SIZE_INFORMATION a{};
        ACL_SIZE_INFORMATION b{};
        (void)GetAclInformation(added, &a, sizeof a, AclSizeInformation);
        if (dacl != nullptr)
            (void)GetAclInformation(dacl, &b, sizeof b, AclSizeInformation);
        // AclBytesInUse already counts each list's own header, so this is a little more than
        // needed. One 20-byte entry joining two others gives 8 + 28 + 48 = 84, where 68 would do.
        const auto size = static_cast<DWORD>(sizeof(ACL) + a.AclBytesInUse + b.AclBytesInUse);
        auto* merged = static_cast<PACL>(std::calloc(1, size));
        (void)InitializeAcl(merged, size, ACL_REVISION);
        void* entry = nullptr;
        // MAXDWORD appends at the end, so running this loop before the next puts the new entry
        // first. Order matters, as an access check goes through the entries in turn.
        for (DWORD i = 0; i < a.AceCount; ++i)
            if (GetAce(added, i, &entry))
                (void)AddAce(merged, ACL_REVISION, MAXDWORD, entry, static_cast<ACE_HEADER*>(entry)->AceSize);
        for (DWORD i = 0; dacl != nullptr && i < b.AceCount; ++i)
            if (GetAce(dacl, i, &entry))
                (void)AddAce(merged, ACL_REVISION, MAXDWORD, entry, static_cast<ACE_HEADER*>(entry)->AceSize);
        if (SetNamedSecurityInfoW(const_cast<wchar_t*>(name.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, merged, nullptr) != ERROR_SUCCESS)
            return fail("SetNamedSecurityInfoW");
        return 0;
    }
    // Only the entries of the file itself, not those it inherits.
    ACL_SIZE_INFORMATION info{};
    if (dacl != nullptr)
        (void)GetAclInformation(dacl, &info, sizeof info, AclSizeInformation);
    for (DWORD i = 0; i < info.AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry) || (static_cast<ACE_HEADER*>(entry)->AceFlags & INHERITED_ACE) != 0)
            continue;
        // Each entry gets a list of its own because the conversion to SDDL takes a whole
        // descriptor, not an entry. holder only points to that list, which must outlive the
        // conversion.
        const auto size = static_cast<DWORD>(sizeof(ACL) + static_cast<ACE_HEADER*>(entry)->AceSize);
        auto* single = static_cast<PACL>(std::calloc(1, size));
        (void)InitializeAcl(single, size, ACL_REVISION);
        (void)AddAce(single, ACL_REVISION, MAXDWORD, entry, static_cast<ACE_HEADER*>(entry)->AceSize);
        SECURITY_DESCRIPTOR holder;
        (void)InitializeSecurityDescriptor(&holder, SECURITY_DESCRIPTOR_REVISION);
        (void)SetSecurityDescriptorDacl(&holder, TRUE, single, FALSE);
        LPWSTR text = nullptr;
        if (ConvertSecurityDescriptorToStringSecurityDescriptorW(&holder, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                 &text, nullptr))
            std::printf("%ls\n", text);
    }
    return 0;
}

int append(const std::wstring& name, int count, DWORD ms)
{
    // Append access without FILE_WRITE_DATA makes each write land at the current end of the file,
    // even if others have written since. Sharing delete lets the file be renamed meanwhile, and
    // the handle stays with the renamed file.
    const HANDLE h = CreateFileW(name.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return fail("open");
    std::puts("open");
    std::fflush(stdout);
    for (int i = 0; i < count; ++i) {
        // A CRC that numbers the record, and a date of 0: kept by every run.
        unsigned char rec[8] = {};
        // Stored low byte first: record 5 is 0xA0000005, written as 05 00 00 A0 and followed by
        // four zero bytes for the date.
        const auto n = static_cast<unsigned>(0xA0000000U + static_cast<unsigned>(i));
        for (int b = 0; b < 4; ++b)
            rec[b] = static_cast<unsigned char>(n >> (8 * b));
        DWORD put = 0;
        if (!WriteFile(h, rec, sizeof rec, &put, nullptr) || put != sizeof rec)
            return fail("WriteFile");
        // The pause follows the last record too, so "done" comes at least ms after it.
        Sleep(ms);
    }
    (void)CloseHandle(h);
    std::puts("done");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Each test checks argc before touching argv, so a command with too few arguments falls
    // through to the usage text and status 2, distinct from the 1 of a failed call. "-" becomes an
    // empty string, which shares nothing.
    if (argc >= 5 && std::strcmp(argv[1], "hold") == 0)
        return hold(wide(argv[2]), std::strcmp(argv[3], "-") == 0 ? "" : argv[3],
                    static_cast<DWORD>(std::atol(argv[4])));
    // The plus sign is optional: "+rh" and "rh" both add read-only and hidden.
    if (argc >= 3 && std::strcmp(argv[1], "attributes") == 0)
        return attributes(wide(argv[2]), argc > 3 ? argv[3] + (argv[3][0] == '+' ? 1 : 0) : nullptr);
    if (argc >= 3 && std::strcmp(argv[1], "acl") == 0)
        return acl(wide(argv[2]), argc > 3 ? argv[3] : nullptr);
    if (argc >= 5 && std::strcmp(argv[1], "append") == 0)
        return append(wide(argv[2]), std::atoi(argv[3]), static_cast<DWORD>(std::atol(argv[4])));
    if (argc >= 3 && std::strcmp(argv[1], "id") == 0)
        return id(wide(argv[2]));
    std::puts("usage: win_files hold|attributes|acl|append|id NAME ...");
    return 2;
}
