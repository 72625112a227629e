// SPDX-License-Identifier: MIT
// libFuzzer target over the note of late records, both ways: random bytes
// as its text, where a text that parses must be exactly what rendering its
// note writes (blanks after it aside); and the first 88 bytes as the
// note's eleven numbers, rendered, parsed back to themselves (a positive
// cutoff) and judged by the fit checks against files made from the
// input's numbers too, for the sanitizers to watch (no overflow on any
// value a user who may write the old file can put in a note).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "late/note.h"

namespace {

std::int64_t number(const std::uint8_t* at)
{
    std::uint64_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return static_cast<std::int64_t>(v);
}

void judge_all(const late_note& note, const std::uint8_t* data, std::size_t size)
{
    os_file_info bak;
    bak.device = note.old_file.device;
    bak.inode = note.old_file.inode;
    os_file_info dat;
    dat.device = note.new_file.device;
    dat.inode = note.new_file.inode;
    std::int64_t now = static_cast<std::int64_t>(note.cutoff) + 86400;
    if (size >= 112) {
        bak.size = number(data + 88);
        dat.size = number(data + 96);
        now = number(data + 104) & ((std::int64_t{1} << 40) - 1);  // a clock, not any number
    }
    (void)note_fits(note, bak, dat, now);
    late_note anchor = note;
    anchor.from = bak.size;
    (void)anchor_fits(anchor, note);
}

void from_numbers(const std::uint8_t* data, std::size_t size)
{
    if (size < 88)
        return;
    late_note n;
    n.old_file = file_id{static_cast<std::uint64_t>(number(data)), static_cast<std::uint64_t>(number(data + 8))};
    n.new_file = file_id{static_cast<std::uint64_t>(number(data + 16)), static_cast<std::uint64_t>(number(data + 24))};
    n.token = static_cast<std::uint64_t>(number(data + 32));
    n.from = number(data + 40);
    n.cutoff = static_cast<std::int32_t>(number(data + 48));
    n.append = number(data + 56);
    n.at = number(data + 64);
    n.to = number(data + 72);
    n.length = number(data + 80);
    char text[os_note_size];
    if (!render_note(n, text))
        std::abort();  // eleven numbers always fit
    late_note back;
    if (parse_note(text, &back) != (n.cutoff > 0))
        std::abort();
    if (n.cutoff > 0 && (back.from != n.from || back.to != n.to || back.at != n.at || back.append != n.append ||
                         back.length != n.length || back.token != n.token || back.cutoff != n.cutoff))
        std::abort();
    judge_all(n, data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    from_numbers(data, size);
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    late_note note;
    if (!parse_note(text.c_str(), &note))
        return 0;
    char again[os_note_size];
    if (!render_note(note, again))
        std::abort();
    std::string bare = text;
    while (!bare.empty() && bare.back() == ' ')
        bare.pop_back();
    if (bare != again)
        std::abort();
    late_note back;
    if (!parse_note(again, &back) || back.from != note.from || back.to != note.to || back.at != note.at ||
        back.append != note.append || back.length != note.length || back.cutoff != note.cutoff ||
        back.token != note.token || back.old_file.inode != note.old_file.inode ||
        back.new_file.inode != note.new_file.inode)
        std::abort();
    judge_all(note, data, size);
    return 0;
}
