// SPDX-License-Identifier: MIT
// The note a run keeps, step by step, over real files of a temporary
// directory: what each step leaves on the old file (the note) and on the
// new one (the anchor), and that no step writes where no note is kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>

#include "late/kept.h"
#include "platform/os.h"

namespace {

constexpr std::int32_t cutoff = 1'700'000'000;

class Kept : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/norvex-kept-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
        ASSERT_EQ(chdir(dir), 0);
        // CRC.DAT the old file, with CRC.BAK as its second name, and
        // CRC.TMP the new one, as a run has them before the replace.
        old_ = open("CRC.DAT", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(old_, 0);
        ASSERT_EQ(link("CRC.DAT", "CRC.BAK"), 0);
        out_ = open("CRC.TMP", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(out_, 0);
        int error = 0;
        ASSERT_TRUE(os_describe(old_, &old_info_, &error));
        ASSERT_TRUE(os_describe(out_, &out_info_, &error));
    }
    void TearDown() override
    {
        (void)close(old_);
        (void)close(out_);
        for (const char* name : {"CRC.BAK", "CRC.DAT", "CRC.TMP"})
            (void)unlink(name);
        ASSERT_EQ(chdir(cwd_), 0);
        (void)rmdir(dir_.c_str());
    }

    // The note that the open file `fd` carries: found (in *note), none, or
    // damaged.
    note_read on(int fd, late_note* note)
    {
        int error = 0;
        return read_note(fd, "file", note, &error);
    }

    // The replace: CRC.TMP becomes CRC.DAT, the old file stays CRC.BAK.
    void replace() { ASSERT_EQ(rename("CRC.TMP", "CRC.DAT"), 0); }

    bool plan(kept_note* kept, std::int64_t from = 96)
    {
        int error = 0;
        return plan_note(kept, old_, old_info_, out_info_, from, cutoff, out_, &error);
    }

    std::string dir_;
    char cwd_[4096] = {};
    int old_ = -1;
    int out_ = -1;
    os_file_info old_info_;
    os_file_info out_info_;
};

TEST_F(Kept, PlannedTheNoteAndItsAnchorNameBothFiles)
{
    kept_note kept;
    ASSERT_TRUE(plan(&kept));
    EXPECT_EQ(kept.state, kept_state::planned);
    late_note note;
    late_note anchor;
    ASSERT_EQ(on(old_, &note), note_read::found);
    ASSERT_EQ(on(out_, &anchor), note_read::found);
    EXPECT_TRUE(same_file(note.old_file, old_info_));
    EXPECT_TRUE(same_file(note.new_file, out_info_));
    EXPECT_EQ(note.from, 96);
    EXPECT_EQ(note.cutoff, cutoff);
    EXPECT_EQ(note.append, -1);
    EXPECT_EQ(stage_of(note), note_stage::planned);
    EXPECT_TRUE(anchor_fits(anchor, note));
    // A token of its own: another plan is another token.
    kept_note again;
    ASSERT_TRUE(plan(&again));
    EXPECT_NE(again.note.token, kept.note.token);
}

TEST_F(Kept, WithoutItsAnchorNoNoteIsLeft)
{
    kept_note kept;
    int error = 0;
    EXPECT_FALSE(plan_note(&kept, old_, old_info_, out_info_, 96, cutoff, no_handle, &error));
    EXPECT_EQ(kept.state, kept_state::unkept);
    late_note note;
    EXPECT_EQ(on(old_, &note), note_read::none);
}

TEST_F(Kept, EachStepLeavesItsStateOnTheOldFile)
{
    kept_note kept;
    ASSERT_TRUE(plan(&kept));
    int error = 0;
    late_note note;
    // The reading went on past the plan.
    ASSERT_TRUE(note_read_on(&kept, old_, 96 + 8 * 5, &error));
    ASSERT_EQ(on(old_, &note), note_read::found);
    EXPECT_EQ(note.from, 96 + 8 * 5);
    EXPECT_EQ(kept.state, kept_state::planned);
    replace();
    ASSERT_TRUE(note_appending(&kept, old_, 136, 1000, &error));
    ASSERT_EQ(on(old_, &note), note_read::found);
    EXPECT_EQ(kept.state, kept_state::appending);
    EXPECT_EQ(stage_of(note), note_stage::appending);
    EXPECT_EQ(note.from, 136);
    EXPECT_EQ(note.append, 1000);
    // Another program wrote between two blocks: the appending moves on.
    ASSERT_TRUE(note_appending(&kept, old_, 176, 1048, &error));
    ASSERT_TRUE(note_landed(&kept, old_, 256, 80, &error));
    ASSERT_EQ(on(old_, &note), note_read::found);
    EXPECT_EQ(kept.state, kept_state::landed);
    EXPECT_EQ(stage_of(note), note_stage::landed);
    EXPECT_EQ(note.from, 176);
    EXPECT_EQ(note.append, 1048);
    EXPECT_EQ(note.at, 1048);
    EXPECT_EQ(note.to, 256);
    EXPECT_EQ(note.length, 80);
    // The next run takes it up in the state it names.
    EXPECT_EQ(found_note(note).state, kept_state::landed);
    // Spent: the note goes, and the anchor, now on CRC.DAT, with it.
    clear_spent_note(&kept, old_);
    EXPECT_EQ(kept.state, kept_state::cleared);
    EXPECT_EQ(on(old_, &note), note_read::none);
    EXPECT_EQ(on(out_, &note), note_read::none);
}

TEST_F(Kept, DroppedBeforeTheReplaceTheNoteGoes)
{
    kept_note kept;
    ASSERT_TRUE(plan(&kept));
    drop_note(&kept, old_);
    EXPECT_EQ(kept.state, kept_state::cleared);
    late_note note;
    EXPECT_EQ(on(old_, &note), note_read::none);
    // No step after it writes one again.
    int error = 0;
    EXPECT_TRUE(note_read_on(&kept, old_, 200, &error));
    EXPECT_TRUE(note_appending(&kept, old_, 200, 1000, &error));
    EXPECT_TRUE(note_landed(&kept, old_, 256, 8, &error));
    EXPECT_EQ(on(old_, &note), note_read::none);
}

TEST_F(Kept, UnkeptNoStepWritesANote)
{
    kept_note kept;
    int error = 0;
    EXPECT_TRUE(note_read_on(&kept, old_, 96, &error));
    EXPECT_TRUE(note_appending(&kept, old_, 96, 1000, &error));
    EXPECT_TRUE(note_landed(&kept, old_, 104, 8, &error));
    late_note note;
    EXPECT_EQ(on(old_, &note), note_read::none);
    // Nor does its clear take an anchor that another run's note relies on.
    ASSERT_TRUE(plan(&kept));
    replace();
    kept_note other;
    clear_spent_note(&other, no_handle);
    EXPECT_EQ(on(out_, &note), note_read::found);
}

TEST_F(Kept, FoundInTheStateItsFieldsName)
{
    late_note note;
    EXPECT_EQ(found_note(note).state, kept_state::planned);
    note.append = 1000;
    EXPECT_EQ(found_note(note).state, kept_state::appending);
    note.at = 1000;
    note.to = 200;
    note.length = 8;
    EXPECT_EQ(found_note(note).state, kept_state::landed);
    EXPECT_TRUE(note_kept(found_note(note)));
}

}  // namespace
