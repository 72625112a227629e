// SPDX-License-Identifier: MIT
// The note of late records and its anchor, clause by clause: each row of a
// table breaks one clause of whether a note fits, and fails where that
// clause is not checked.
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "late/note.h"
#include "platform/os.h"

namespace {

constexpr std::int64_t day = 86400;
// A fixed time in place of the clock, so that cutoffs can be set to the exact second on either
// side of a limit.
constexpr std::int64_t now = 1'800'000'000;

// CRC.BAK, the old file, of 100 records; CRC.DAT, the new one, of 90.
os_file_info bak_info()
{
    os_file_info i;
    i.kind = os_kind::regular;
    i.device = 0xfe01;
    i.inode = 1001;
    // Sizes and places in these tests are written as a header of 16 bytes and 8 bytes for each
    // record: 100 records make 816.
    i.size = 16 + 8 * 100;
    return i;
}

os_file_info dat_info()
{
    // Starting from the old file keeps both on one device, which a fitting note needs. The size
    // becomes 736.
    os_file_info i = bak_info();
    i.inode = 2002;
    i.size = 16 + 8 * 90;
    return i;
}

// The first stage, on which the two others build. It sets the identity of both files, the token,
// from and the cutoff, and leaves append, at, to and length at their defaults, which mean not set.
// from is 784, so the last four records of CRC.BAK lie behind it.
late_note planned()
{
    late_note n;
    n.old_file = file_id{0xfe01, 1001};
    n.new_file = file_id{0xfe01, 2002};
    n.token = 0x0123456789abcdefULL;
    n.from = 16 + 8 * 96;
    n.cutoff = static_cast<std::int32_t>(now - 30 * day);
    return n;
}

// The second stage adds only the place where the appending begins: 720, two records before the end
// of CRC.DAT at 736.
late_note appending()
{
    late_note n = planned();
    n.append = 16 + 8 * 88;
    return n;
}

// The last stage: two records, 16 bytes, landed at 720 and end exactly at 736, the size of
// CRC.DAT, while to is 816, the end of CRC.BAK. Both lie on their upper limits, so one more record
// in either breaks a clause.
late_note landed()
{
    late_note n = appending();
    n.at = 16 + 8 * 88;
    n.to = 16 + 8 * 100;
    n.length = 8 * 2;
    return n;
}

// The note comes from a function, so each row builds its own and can change one field of it
// without touching another row.
struct fit_row {
    const char* clause;
    std::function<late_note()> note;
    std::function<void(os_file_info*, os_file_info*)> files;  // may change CRC.BAK and CRC.DAT
    bool fits;
};

// For the rows that break the note alone and leave both files as they are.
void same(os_file_info*, os_file_info*) {}

TEST(NoteFits, EachClause)
{
    // The limits are tried on both sides: from may be 816, the end of CRC.BAK, but not 824, and a
    // cutoff may be exactly a day old, but not a second younger. An unset length is -1 and not 0,
    // so a planned note with length 0 is refused, while a landed one may have 0. The landed row
    // off the grid moves append back to 656, so that 716 still comes after it and only the grid is
    // broken.
    const fit_row rows[] = {
        {"a planned note", planned, same, true},
        {"an appending note", appending, same, true},
        {"a landed note", landed, same, true},
        {"the two files on two file systems", planned, [](os_file_info* b, os_file_info*) { b->device = 0xfe02; },
         false},
        {"another old file", [] { auto n = planned(); n.old_file.inode = 1003; return n; }, same, false},
        {"another new file", [] { auto n = planned(); n.new_file.inode = 2003; return n; }, same, false},
        {"the old file and the new swapped", planned,
         [](os_file_info* b, os_file_info* d) { std::swap(b->inode, d->inode); }, false},
        {"from inside the header", [] { auto n = planned(); n.from = 8; return n; }, same, false},
        {"from off the record grid", [] { auto n = planned(); n.from += 4; return n; }, same, false},
        {"from at the end of CRC.BAK", [] { auto n = planned(); n.from = 16 + 8 * 100; return n; }, same, true},
        {"from past the end of CRC.BAK", [] { auto n = planned(); n.from = 16 + 8 * 101; return n; }, same, false},
        {"a cutoff a day before now",
         [] { auto n = planned(); n.cutoff = static_cast<std::int32_t>(now - day); return n; }, same, true},
        {"a cutoff less than a day before now",
         [] { auto n = planned(); n.cutoff = static_cast<std::int32_t>(now - day + 1); return n; }, same, false},
        {"planned with a place it landed", [] { auto n = planned(); n.at = 16; return n; }, same, false},
        {"planned with an end of what landed", [] { auto n = planned(); n.to = 16 + 8 * 100; return n; }, same,
         false},
        {"planned with a length", [] { auto n = planned(); n.length = 0; return n; }, same, false},
        {"appending off the record grid", [] { auto n = appending(); n.append += 4; return n; }, same, false},
        {"appending inside the header", [] { auto n = appending(); n.append = 8; return n; }, same, false},
        {"appending past the end of CRC.DAT", [] { auto n = appending(); n.append = 16 + 8 * 91; return n; }, same,
         false},
        {"appending with an end of what landed", [] { auto n = appending(); n.to = 16 + 8 * 100; return n; }, same,
         false},
        {"appending with a length", [] { auto n = appending(); n.length = 16; return n; }, same, false},
        {"landed with no length", [] { auto n = landed(); n.length = -1; return n; }, same, false},
        {"landed with a length below nothing", [] { auto n = landed(); n.length = -8; return n; }, same, false},
        {"landed with a length of no whole records", [] { auto n = landed(); n.length = 12; return n; }, same,
         false},
        {"landed off the record grid",
         [] { auto n = landed(); n.append = 16 + 8 * 80; n.at = 16 + 8 * 88 - 4; return n; }, same, false},
        {"landed before the appending began", [] { auto n = landed(); n.at = n.append - 8; return n; }, same, false},
        {"landed past the end of CRC.DAT", [] { auto n = landed(); n.length = 8 * 3; return n; }, same, false},
        {"landed, appending begun off the grid", [] { auto n = landed(); n.append -= 4; return n; }, same, false},
        {"landed up to a place off the grid", [] { auto n = landed(); n.to -= 4; return n; }, same, false},
        {"landed up to before from", [] { auto n = landed(); n.to = n.from - 8; return n; }, same, false},
        {"landed up to from", [] { auto n = landed(); n.to = n.from; n.length = 0; return n; }, same, true},
        {"landed up to past the end of CRC.BAK", [] { auto n = landed(); n.to = 16 + 8 * 101; return n; }, same,
         false},
    };
    for (const fit_row& row : rows) {
        // Both descriptions are made anew for each row, since the row may change them, as the one
        // that swaps the inodes does.
        os_file_info bak = bak_info();
        os_file_info dat = dat_info();
        row.files(&bak, &dat);
        EXPECT_EQ(note_fits(row.note(), bak, dat, now), row.fits) << row.clause;
    }
}

// The change gets both notes, so a row can alter the anchor, the note it belongs to, or either
// stage.
struct anchor_row {
    const char* clause;
    std::function<void(late_note* anchor, late_note* note)> change;
    bool fits;
};

// The anchor stays as it was planned while the note moves on. Token, files and cutoff must
// therefore agree, but from may have grown: 792 against the anchor's 784 fits, and 776 does not.
TEST(AnchorFits, EachClause)
{
    const anchor_row rows[] = {
        {"the anchor of the note as planned", [](late_note*, late_note*) {}, true},
        {"the note appending since", [](late_note*, late_note* n) { *n = appending(); }, true},
        {"the note landed since", [](late_note*, late_note* n) { *n = landed(); }, true},
        {"the note read on since", [](late_note*, late_note* n) { n->from += 8; }, true},
        {"the note going back before the anchor", [](late_note*, late_note* n) { n->from -= 8; }, false},
        {"an anchor that is not as planned", [](late_note* a, late_note*) { a->append = 16; }, false},
        {"another token", [](late_note* a, late_note*) { a->token ^= 1; }, false},
        {"another old file", [](late_note* a, late_note*) { a->old_file.inode = 1003; }, false},
        {"another new file", [](late_note* a, late_note*) { a->new_file.inode = 2003; }, false},
        {"another cutoff", [](late_note* a, late_note*) { a->cutoff -= 1; }, false},
    };
    for (const anchor_row& row : rows) {
        late_note anchor = planned();
        late_note note = planned();
        row.change(&anchor, &note);
        EXPECT_EQ(anchor_fits(anchor, note), row.fits) << row.clause;
    }
}

std::string rendered(const late_note& n)
{
    char text[os_note_size];
    // An EXPECT and not an ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns a string.
    EXPECT_TRUE(render_note(n, text));
    return text;
}

// Two notes are the same where they render alike: the text holds every
// field.
void expect_same(const late_note& a, const late_note& b)
{
    EXPECT_EQ(rendered(a), rendered(b));
}

TEST(NoteText, ReadsBackAsWrittenInEveryStage)
{
    // The widest values the fields are tried with, to show that the text has room for them and
    // loses no digit. The places stay on the record grid, as 2 to the power of 62 is a multiple of
    // 8, and with to equal to from a length of 0 agrees.
    late_note big = landed();
    big.old_file = file_id{~0ULL, ~0ULL};
    big.new_file = file_id{~0ULL - 1, ~0ULL - 1};
    big.token = ~0ULL;
    big.from = big.to = big.at = big.append = (std::int64_t{1} << 62) + 16;
    big.length = 0;
    big.cutoff = 2147483647;
    for (const late_note& n : {planned(), appending(), landed(), big}) {
        late_note back;
        ASSERT_TRUE(parse_note(rendered(n).c_str(), &back));
        expect_same(back, n);
        // Written in place over a longer one, it is padded with blanks.
        ASSERT_TRUE(parse_note((rendered(n) + "      ").c_str(), &back));
        expect_same(back, n);
    }
}

TEST(NoteText, EveryShortenedNoteIsRefused)
{
    // A landed note is used because all its fields are set, so the cuts fall within each of them.
    const std::string text = rendered(landed());
    late_note back;
    for (std::size_t len = 0; len < text.size(); ++len)
        EXPECT_FALSE(parse_note(text.substr(0, len).c_str(), &back)) << text.substr(0, len);
}

TEST(NoteText, AChangedFieldOrCheckIsRefused)
{
    const std::string text = rendered(planned());
    struct row {
        const char* what;
        std::string field;
        std::string changed;
    };
    // Most of the changed values would be good in a note of their own, so it is the check at the
    // end that gives them away. The old file's inode 1001 is 3e9 in hexadecimal, and 3ea is its
    // neighbour.
    const row rows[] = {
        // Moved on by one record with the old check: one late record lost.
        {"from", " from=784 ", " from=792 "},
        {"cutoff", " cutoff=", " cutoff=1"},
        {"token", " token=0123456789abcdef ", " token=0123456789abcdee "},
        {"old file", " old=fe01:3e9 ", " old=fe01:3ea "},
        {"append", " append=-1 ", " append=16 "},
    };
    late_note back;
    for (const row& r : rows) {
        const std::size_t at = text.find(r.field);
        // Makes sure that the field is really in the text, for replace throws when its position is
        // past the end.
        ASSERT_NE(at, std::string::npos) << r.what << " in " << text;
        std::string changed = text;
        changed.replace(at, r.field.size(), r.changed);
        EXPECT_FALSE(parse_note(changed.c_str(), &back)) << r.what << ": " << changed;
    }
    // The check itself, one digit off.
    std::string changed = text;
    // A reference into the string, so the assignment below changes the last digit of the check in
    // place; it picks a digit that surely differs.
    char& last = changed.back();
    last = last == '0' ? '1' : '0';
    EXPECT_FALSE(parse_note(changed.c_str(), &back)) << changed;
    // Another field or a word after the check.
    EXPECT_FALSE(parse_note((text + " more=1").c_str(), &back));
    // The same note under another version of the format.
    changed = text;
    changed.replace(0, std::strlen("norvex-late 3"), "norvex-late 2");
    EXPECT_FALSE(parse_note(changed.c_str(), &back));
}

// Zero, -1 and the lowest 32-bit value are tried, so a cutoff must be above zero. The lowest is
// written as a subtraction because 2147483648 does not fit an int, and the list needs a single
// type.
TEST(NoteText, ACutoffNoRunUsesIsRefused)
{
    // Rendered with its own check, so that only the clause on the cutoff
    // stands in the way.
    for (const std::int32_t cutoff : {0, -1, -2147483647 - 1}) {
        late_note n = planned();
        n.cutoff = cutoff;
        late_note back;
        EXPECT_FALSE(parse_note(rendered(n).c_str(), &back)) << cutoff;
    }
}

TEST(NoteText, ATooLongTextIsRefused)
{
    late_note back;
    EXPECT_FALSE(parse_note(std::string(os_note_size, 'x').c_str(), &back));
    // A good note followed by blanks, which are allowed as padding in a shorter text, so here only
    // the length can be the reason for the refusal.
    EXPECT_FALSE(parse_note((rendered(planned()) + std::string(os_note_size, ' ')).c_str(), &back));
}

}  // namespace
