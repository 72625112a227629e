// SPDX-License-Identifier: MIT
// What a noted CRC.BAK still owes CRC.DAT, judged over real files of a
// temporary directory: a row per stage of the note and per way the files
// can disagree with it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "crcfile/crc_file.h"
#include "late/note.h"
#include "late/owed.h"
#include "platform/os.h"

namespace {

constexpr std::int64_t day = 86400;
constexpr std::int64_t now = 1'800'000'000;
constexpr std::int32_t cutoff = static_cast<std::int32_t>(now - 30 * day);

using bytes = std::vector<unsigned char>;

void put_record(bytes* b, std::uint32_t crc, std::int64_t date)
{
    for (int i = 0; i < 4; ++i)
        b->push_back(static_cast<unsigned char>(crc >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        b->push_back(static_cast<unsigned char>(static_cast<std::uint32_t>(date) >> (8 * i)));
}

// The old file: a header, 10 records read before the replace (the odd
// ones too old), then `late` records that came after, of which every
// third is too old as well.
bytes old_file(int late)
{
    bytes b(16, 'H');
    for (int i = 0; i < 10; ++i)
        put_record(&b, 0xA000 + static_cast<std::uint32_t>(i), i % 2 != 0 ? now - 40 * day : now - day);
    for (int i = 0; i < late; ++i)
        put_record(&b, 0xB000 + static_cast<std::uint32_t>(i), i % 3 == 2 ? now - 40 * day : now - 2 * day);
    return b;
}

constexpr std::int64_t read_to = 16 + 8 * 10;  // `from`: where the late records begin

// The kept late records of the old file from record `first` on, `count`
// of them at most (all where -1).
bytes kept_late(int late, int first, int count)
{
    bytes b;
    int put = 0;
    for (int i = first; i < late && (count < 0 || put < count); ++i) {
        if (i % 3 == 2)
            continue;
        put_record(&b, 0xB000 + static_cast<std::uint32_t>(i), now - 2 * day);
        ++put;
    }
    return b;
}

// The new file as the run wrote it: the header and the 5 kept records
// read before the replace.
bytes new_file()
{
    bytes b(16, 'H');
    for (int i = 0; i < 10; i += 2)
        put_record(&b, 0xA000 + static_cast<std::uint32_t>(i), now - day);
    return b;
}

class Owed : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/norvex-owed-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override
    {
        for (const char* name : {"CRC.BAK", "CRC.DAT"})
            (void)unlink((dir_ + "/" + name).c_str());
        (void)rmdir(dir_.c_str());
    }

    os_handle make(const char* name, const bytes& content)
    {
        // A new file each time: a note stays with a file that is cut.
        const std::string path = dir_ + "/" + name;
        (void)unlink(path.c_str());
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        return fd;
    }

    os_file_info described(os_handle h)
    {
        os_file_info info;
        int error = 0;
        EXPECT_TRUE(os_describe(h, &info, &error));
        return info;
    }

    // A note for these two files as the run writes it, planned.
    late_note planned_for(os_handle bak, os_handle dat)
    {
        late_note n;
        n.old_file = id_of(described(bak));
        n.new_file = id_of(described(dat));
        n.token = 0x5eed5eed5eed5eedULL;
        n.from = read_to;
        n.cutoff = cutoff;
        return n;
    }

    void set_note(os_handle h, const char* name, const late_note& n)
    {
        char text[os_note_size];
        ASSERT_TRUE(render_note(n, text));
        int error = 0;
        ASSERT_TRUE(os_set_note(h, name, text, &error)) << error;
    }

    std::string dir_;
};

struct owed_row {
    const char* what;
    int late;                                                      // late records in the old file
    std::function<bytes()> appended;                               // what CRC.DAT holds past the new file
    std::function<void(late_note* note, late_note* anchor)> note;  // the notes, from the planned ones
    bool anchored;                                                 // CRC.DAT carries the anchor
    owed_verdict verdict;
    std::int64_t from;  // where the owed records begin, for owed
};

constexpr std::int64_t record_at(int i)
{
    return read_to + 8 * static_cast<std::int64_t>(i);
}

TEST_F(Owed, EachStageAndEachDisagreement)
{
    if (!os_note_follows_the_file())
        GTEST_SKIP() << "notes that stay with the file";
    const std::int64_t new_end = static_cast<std::int64_t>(new_file().size());
    auto none = [] { return bytes(); };
    auto as_planned = [](late_note*, late_note*) {};
    const owed_row rows[] = {
        {"planned: everything from `from` on", 6, none, as_planned, true, owed_verdict::owed, read_to},
        {"planned without the anchor", 6, none, as_planned, false, owed_verdict::foreign, 0},
        {"planned, the anchor of another run", 6, none, [](late_note*, late_note* a) { a->token ^= 1; }, true,
         owed_verdict::foreign, 0},
        // `cp --preserve=xattr CRC.DAT x; mv x CRC.DAT`: the anchor came
        // along, and still names the file it was written on.
        {"planned, CRC.DAT a copy that kept its attributes", 6, none,
         [](late_note* n, late_note* a) { n->new_file.inode = a->new_file.inode += 1; }, true, owed_verdict::foreign,
         0},
        {"planned, the note moved back before the anchor", 6, none,
         [](late_note* n, late_note*) { n->from -= 8; }, true, owed_verdict::foreign, 0},
        // The run read two late records into the new file before the
        // replace, and moved the note on over them.
        {"planned, the note read on over records in CRC.DAT", 6, [] { return kept_late(6, 0, 2); },
         [](late_note* n, late_note*) { n->from = record_at(2); }, true, owed_verdict::owed, record_at(2)},
        // Moved on by someone who may write the old file, over records
        // CRC.DAT lacks: they would go with CRC.BAK.
        {"planned, the note moved on over records CRC.DAT lacks", 6, none,
         [](late_note* n, late_note*) { n->from = record_at(6); }, true, owed_verdict::foreign, 0},
        {"planned, the note moved on over one record CRC.DAT lacks", 6, [] { return kept_late(6, 0, 1); },
         [](late_note* n, late_note*) { n->from = record_at(2); }, true, owed_verdict::foreign, 0},
        {"appending, none appended yet", 6, none,
         [=](late_note* n, late_note*) { n->append = new_end; }, true, owed_verdict::owed, read_to},
        // 6 late records, 4 kept: B000 B001 B003 B004; two of them in.
        {"appending, killed after two records", 6, [] { return kept_late(6, 0, 2); },
         [=](late_note* n, late_note*) { n->append = new_end; }, true, owed_verdict::owed, record_at(2)},
        {"appending, killed after all of them", 6, [] { return kept_late(6, 0, -1); },
         [=](late_note* n, late_note*) { n->append = new_end; }, true, owed_verdict::owed, record_at(6)},
        {"appending, another program's record before the run's", 6,
         [] {
             bytes b;
             put_record(&b, 0xC0FFEE, now - day);
             const bytes ours = kept_late(6, 0, 3);
             b.insert(b.end(), ours.begin(), ours.end());
             return b;
         },
         [=](late_note* n, late_note*) { n->append = new_end; }, true, owed_verdict::owed, record_at(4)},
        // Another program wrote before the run's first two records, and the
        // note moved on over them; killed before the next block.
        {"appending, moved on past records behind another program's", 6,
         [] {
             bytes b;
             put_record(&b, 0xC0FFEE, now - day);
             const bytes ours = kept_late(6, 0, 2);
             b.insert(b.end(), ours.begin(), ours.end());
             return b;
         },
         [=](late_note* n, late_note*) {
             n->from = record_at(2);
             n->append = new_end + 3 * 8;
         },
         true, owed_verdict::owed, record_at(2)},
        {"landed: what follows `to` is owed", 9, [] { return kept_late(9, 0, 4); },
         [=](late_note* n, late_note*) {
             n->append = n->at = new_end;
             n->to = record_at(6);
             n->length = 4 * 8;
         },
         true, owed_verdict::owed, record_at(6)},
        {"landed, one noted record not where the note says", 9,
         [] {
             bytes b = kept_late(9, 0, 4);
             b[8] ^= 1;
             return b;
         },
         [=](late_note* n, late_note*) {
             n->append = n->at = new_end;
             n->to = record_at(6);
             n->length = 4 * 8;
         },
         true, owed_verdict::foreign, 0},
        // Records 6 and 7 would be lost, taken for landed.
        {"landed, a `to` past the records that landed", 9, [] { return kept_late(9, 0, 4); },
         [=](late_note* n, late_note*) {
             n->append = n->at = new_end;
             n->to = record_at(8);
             n->length = 4 * 8;
         },
         true, owed_verdict::foreign, 0},
        {"landed, a length the records do not fill", 9, [] { return kept_late(9, 0, 4); },
         [=](late_note* n, late_note*) {
             n->append = n->at = new_end;
             n->to = record_at(6);
             n->length = 3 * 8;
         },
         true, owed_verdict::foreign, 0},
    };
    for (const owed_row& row : rows) {
        SCOPED_TRACE(row.what);
        bytes dat_bytes = new_file();
        const bytes more = row.appended();
        dat_bytes.insert(dat_bytes.end(), more.begin(), more.end());
        const os_handle bak = make("CRC.BAK", old_file(row.late));
        const os_handle dat = make("CRC.DAT", dat_bytes);
        late_note note = planned_for(bak, dat);
        late_note anchor = note;
        row.note(&note, &anchor);
        if (row.anchored)
            set_note(dat, crc_file_name, anchor);
        std::int64_t from = -1;
        int error = 0;
        EXPECT_EQ(judge_owed(bak, described(bak), note, dat, described(dat), now, &from, &error), row.verdict);
        if (row.verdict == owed_verdict::owed) {
            EXPECT_EQ(from, row.from);
        }
        (void)close(static_cast<int>(bak));
        (void)close(static_cast<int>(dat));
    }
}

}  // namespace
