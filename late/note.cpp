// SPDX-License-Identifier: MIT
#include "late/note.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "crcfile/crc_file.h"

namespace {

constexpr std::int64_t seconds_per_day = 86400;

// Serves both snprintf in render_note and sscanf in parse_note, so the order of the fields must
// match both argument lists. Notes already on files stop parsing if the wording changes.
constexpr const char note_format[] =
    "norvex-late 3 old=%llx:%llx new=%llx:%llx token=%016llx from=%lld cutoff=%ld append=%lld at=%lld to=%lld"
    " length=%lld";
constexpr const char check_format[] = " check=%016llx";

// FNV-1a over the text of a note: a check against damage, not a seal.
std::uint64_t text_check(const char* text, std::size_t len)
{
    // The cast to unsigned char keeps the result the same whether plain char is signed or not. The
    // multiplication wraps modulo 2^64, as the hash expects.
    std::uint64_t h = 14695981039346656037ULL;
    for (std::size_t i = 0; i < len; ++i) {
        h ^= static_cast<unsigned char>(text[i]);
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace

file_id id_of(const os_file_info& info)
{
    return file_id{info.device, info.inode};
}

bool same_file(const file_id& a, const os_file_info& b)
{
    return a.inode == b.inode;
}

// Decided by sign alone: append -1 is planned whatever `at` holds; append 4096 with at -1 is
// appending; append 4096 with at 4096 is landed. Values such as -2 pass here and are turned down
// by note_fits.
note_stage stage_of(const late_note& note)
{
    if (note.append < 0)
        return note_stage::planned;
    return note.at < 0 ? note_stage::appending : note_stage::landed;
}

bool on_record_grid(std::int64_t offset)
{
    const auto header_end = static_cast<std::int64_t>(header_size);
    // The lower bound is needed beside the remainder: an offset one whole record before the
    // header's end also leaves remainder 0.
    return offset >= header_end && (offset - header_end) % static_cast<std::int64_t>(record_size) == 0;
}

bool render_note(const late_note& n, char* text)
{
    const int len = std::snprintf(
        text, os_note_size, note_format, static_cast<unsigned long long>(n.old_file.device),
        static_cast<unsigned long long>(n.old_file.inode), static_cast<unsigned long long>(n.new_file.device),
        static_cast<unsigned long long>(n.new_file.inode), static_cast<unsigned long long>(n.token),
        static_cast<long long>(n.from),
        static_cast<long>(n.cutoff), static_cast<long long>(n.append), static_cast<long long>(n.at),
        static_cast<long long>(n.to), static_cast<long long>(n.length));
    // snprintf returns the length the full text would have had, so a value of os_note_size or more
    // means it was cut short.
    if (len < 0 || static_cast<std::size_t>(len) >= os_note_size)
        return false;
    // The check covers the text before it and not itself, and is written over the terminating
    // null.
    const auto used = static_cast<std::size_t>(len);
    const int more = std::snprintf(text + used, os_note_size - used, check_format,
                                   static_cast<unsigned long long>(text_check(text, used)));
    return more > 0 && used + static_cast<std::size_t>(more) < os_note_size;
}

// Works on a copy, since the padding is trimmed in place, and leaves *note untouched unless the
// whole text is accepted.
bool parse_note(const char* written, late_note* note)
{
    char text[os_note_size];
    const std::size_t given = std::strlen(written);
    if (given >= sizeof text)
        return false;
    std::memcpy(text, written, given + 1);
    // A note written in place keeps the blanks that pad it.
    std::size_t len = given;
    while (len > 0 && text[len - 1] == ' ')
        text[--len] = '\0';
    unsigned long long old_device = 0;
    unsigned long long old_inode = 0;
    unsigned long long new_device = 0;
    unsigned long long new_inode = 0;
    unsigned long long token = 0;
    long long from = 0;
    long cutoff = 0;
    long long append = 0;
    long long at = 0;
    long long to = 0;
    long long length = 0;
    // All 11 fields must convert. The cutoff's range is tested while it is still a long, before
    // the narrowing to 32 bits.
    if (std::sscanf(text, note_format, &old_device, &old_inode, &new_device, &new_inode, &token, &from, &cutoff,
                    &append, &at, &to, &length) != 11 ||
        cutoff <= 0 || cutoff > std::numeric_limits<std::int32_t>::max())
        return false;
    late_note n;
    n.old_file = file_id{old_device, old_inode};
    n.new_file = file_id{new_device, new_inode};
    n.token = token;
    n.from = from;
    n.cutoff = static_cast<std::int32_t>(cutoff);
    n.append = append;
    n.at = at;
    n.to = to;
    n.length = length;
    // The note must read back as it would be written, check and all.
    char again[os_note_size];
    // sscanf stops after `length` and never looks at the check. Rendering the fields again and
    // comparing the whole text tests it, and also turns down trailing text or numbers spelled in
    // another way.
    if (!render_note(n, again) || std::strcmp(again, text) != 0)
        return false;
    *note = n;
    return true;
}

note_read read_note(os_handle file, const char* name, late_note* note, int* error)
{
    char text[os_note_size];
    switch (os_get_note(file, name, text, error)) {
    case os_note_result::none:
        return note_read::none;
    case os_note_result::failed:
        return note_read::failed;
    case os_note_result::found:
        break;
    }
    // Here *error says nothing: the note was read, but its text was not accepted.
    return parse_note(text, note) ? note_read::found : note_read::damaged;
}

bool note_fits(const late_note& note, const os_file_info& bak, const os_file_info& dat, std::int64_t now)
{
    // The two lie in one directory, and so on one file system.
    if (bak.device != dat.device || !same_file(note.old_file, bak) || !same_file(note.new_file, dat))
        return false;
    if (!on_record_grid(note.from) || note.from > bak.size)
        return false;
    // The cutoff must lie at least a day back: with now at 1000000, 913600 passes and 913601 does
    // not.
    if (note.cutoff > now - seconds_per_day)
        return false;
    // stage_of looks only at signs, so each stage also requires the fields it has not reached to
    // be exactly -1.
    switch (stage_of(note)) {
    case note_stage::planned:
        return note.append == -1 && note.at == -1 && note.to == -1 && note.length == -1;
    case note_stage::appending:
        return on_record_grid(note.append) && note.append <= dat.size && note.at == -1 && note.to == -1 &&
               note.length == -1;
    case note_stage::landed:
        break;
    }
    // `at` may lie past `append`, where others wrote first. It is held to dat.size before the
    // subtraction, so the room left is not negative, and at + length, which could overflow, is
    // never formed.
    return on_record_grid(note.append) && note.length >= 0 &&
           note.length % static_cast<std::int64_t>(record_size) == 0 && on_record_grid(note.at) &&
           note.at >= note.append && note.at <= dat.size && note.length <= dat.size - note.at &&
           on_record_grid(note.to) &&
           note.to >= note.from && note.to <= bak.size;
}

bool anchor_fits(const late_note& anchor, const late_note& note)
{
    // The anchor is written once, by plan_note, and stays planned while the note goes on to later
    // stages. So `from` may have grown: an anchor at 1000 accepts a note at 1000 or 1500, but not
    // at 900.
    return stage_of(anchor) == note_stage::planned && anchor.token == note.token &&
           anchor.old_file.inode == note.old_file.inode && anchor.new_file.inode == note.new_file.inode &&
           anchor.cutoff == note.cutoff && note.from >= anchor.from;
}
