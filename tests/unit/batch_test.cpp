// SPDX-License-Identifier: MIT
// The rules of norvex-batch that need no run: the configuration's lines,
// the loading of a batch, the most specific entry over a real tree, and
// the judging of what a run of norvex printed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "batch/config.h"
#include "batch/judge.h"
#include "batch/load.h"
#include "batch/options.h"
#include "batch/plan.h"
#include "batch/record.h"
#include "outcome/outcome.h"
#include "platform/os.h"

namespace {

// Every line is read as if it stood at f.conf:4, so each expected problem begins with that place.
// A line has three results: an entry, a skip (blank or comment), which is good but gives no entry,
// or a refusal with its message.
TEST(BatchConfig, EachLineIsAnEntryASkipOrAnErrorWithItsPlace)
{
    using namespace std::string_literals;
    // The problem column also holds the expected return value: nullptr means that the line is
    // good. The days, path and tree columns count only where is_entry is true; elsewhere they are
    // fillers that nothing compares.
    struct row {
        std::string line;
        const char* problem;  // nullptr: no error
        bool is_entry;
        std::int32_t days;
        const char* path;
        bool tree;
    };
    const row rows[] = {
        {"30 /srv/a\n", nullptr, true, 30, "/srv/a", false},
        // A number is its digits and nothing else: a NUL does not end it.
        {"30\0junk /srv\n"s, "f.conf:4: DAYS takes a whole number from 1 to 2147483647: 30\\000junk", false, 0, "",
         false},
        {"jobs 4\0junk\n"s, "f.conf:4: jobs takes a whole number from 1 to 64: 4\\000junk", false, 0, "", false},
        {"  7\t/srv/a/  \r\n", nullptr, true, 7, "/srv/a", false},
        {"90 /srv/**\n", nullptr, true, 90, "/srv", true},
        {"90 /**\n", nullptr, true, 90, "/", true},
        {"\n", nullptr, false, 0, "", false},
        {"   # 30 /srv\n", nullptr, false, 0, "", false},
        {"30\n", "f.conf:4: expected DAYS and a directory", false, 0, "", false},
        {"3O /srv\n", "f.conf:4: DAYS takes a whole number from 1 to 2147483647: 3O", false, 0, "", false},
        {"0 /srv\n", "f.conf:4: DAYS takes a whole number from 1 to 2147483647: 0", false, 0, "", false},
        {"2147483648 /srv\n", "f.conf:4: DAYS takes a whole number from 1 to 2147483647: 2147483648", false, 0,
         "", false},
        {"30 srv/a\n", "f.conf:4: the directory must be an absolute path: srv/a", false, 0, "", false},
        {"30 srv/**\n", "f.conf:4: the directory must be an absolute path: srv", false, 0, "", false},
        {"30 /srv/a  # nightly\n", "f.conf:4: a comment must stand on a line of its own: /srv/a  # nightly", false,
         0, "", false},
        {"30 /srv/*\n", "f.conf:4: only a trailing /** is a pattern: /srv/*", false, 0, "", false},
        {"30 /srv/**/x\n", "f.conf:4: only a trailing /** is a pattern: /srv/**/x", false, 0, "", false},
    };
    for (const row& r : rows) {
        // The entry is new for each row, so nothing read from an earlier line can make a later row
        // pass. is_entry starts as true, so a blank line or a comment passes only if the call sets
        // it to false.
        entry e;
        bool is_entry = true;
        std::string problem;
        const bool good = read_config_line("f.conf:4", r.line, &e, &is_entry, &problem);
        EXPECT_EQ(good, r.problem == nullptr) << r.line;
        // A refused line is judged by its message alone; what the call left in e and is_entry is
        // not looked at.
        if (r.problem != nullptr) {
            EXPECT_EQ(problem, r.problem) << r.line;
            continue;
        }
        EXPECT_EQ(is_entry, r.is_entry) << r.line;
        if (r.is_entry) {
            EXPECT_EQ(e.days, r.days) << r.line;
            EXPECT_EQ(e.path, r.path) << r.line;
            EXPECT_EQ(e.tree, r.tree) << r.line;
            // The entry carries its place along, because later messages, such as that of
            // check_distinct, have to name it.
            EXPECT_EQ(e.origin, "f.conf:4") << r.line;
        }
    }
}

TEST(BatchConfig, AConfigurationDirectoryReadsWhatRunPartsWould)
{
    for (const char* name : {"a.conf", "10-site.conf"})
        EXPECT_TRUE(is_config_name(name)) << name;
    // Ending in .conf is not enough: ".a.conf", ".#a.conf" and the bare ".conf" do so and are
    // still refused. The others are names that editors and package managers leave beside the real
    // file, or have another suffix.
    for (const char* name : {".a.conf", ".#a.conf", "#a.conf#", "a.conf~", "a.conf.swp", "a.conf.dpkg-old",
                             "a.conf.dpkg-dist", "a.conf.rpmnew", "a.txt", ".conf"})
        EXPECT_FALSE(is_config_name(name)) << name;
}

TEST(BatchConfig, EqualEntriesAreAnErrorThatNamesBothPlaces)
{
    // Two entries are equal when both path and tree agree. "/t" stands here once with its tree and
    // once without, which makes two entries, and the 7 days that two of them share do not matter.
    const std::vector<entry> distinct = {{30, "/t", true, "a:1"}, {7, "/t", false, "a:2"}, {7, "/t/x", true, "b:1"}};
    std::string problem;
    EXPECT_TRUE(check_distinct(distinct, &problem));
    std::vector<entry> again = distinct;
    // Its 90 days differ from the 30 of a:1, yet it is the same entry, for one directory cannot
    // have two ages. The message puts the later place first and the earlier one after it.
    again.push_back({90, "/t", true, "b:9"});
    EXPECT_FALSE(check_distinct(again, &problem));
    EXPECT_EQ(problem, "b:9: /t is given again; it was given at a:1");
}

// A batch loaded from real configurations and arguments, in a fresh
// temporary directory: a.conf, a configuration with no entry, and the
// directories a.conf names.
class BatchLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the name it chose over the X characters, so the template must be a
        // writable array and not a pointer to a literal.
        char name[] = "/tmp/norvex-load-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root_ = name;
        std::filesystem::create_directories(root_ + "/a");
        std::ofstream(root_ + "/file") << "x";
        std::ofstream(root_ + "/a.conf") << "jobs 3\n30 " << root_ << "/a\nexclude " << root_ << "/a/x\n";
        std::ofstream(root_ + "/none.conf") << "# nothing\n";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::string root_;
};

// load_batch works on the options in place: afterwards configs holds the files that were read,
// each once, and jobs the number in force. The number on the command line goes before the one in a
// configuration, and 1 stands where neither gives any.
TEST_F(BatchLoad, ConfigurationsOnceArgumentsBesideJobsByPrecedenceAndEveryCutoffJudged)
{
    const std::string r = root_;
    // One row holds the options as given, then what must come of them. Where status is not 0 only
    // the failure is compared, and an empty message then means that its wording is left open.
    struct row {
        std::vector<std::string> configs;
        bool default_configs;
        int jobs;  // 0: the option is not given
        std::int32_t days;
        std::vector<std::string> dirs;
        // What comes of it: the configurations read, the jobs, and each
        // entry as "ORIGIN PATH DAYS"; or the failure.
        std::vector<std::string> read;
        int jobs_then;
        std::vector<std::string> entries;
        int status;
        std::string message;
    };
    // The first row names one file by two spellings, and it is read once. DAYS counts as argument
    // 1, so the directories begin at argument 2: a, e, a gives 2 and 3, and the repeated a gives
    // no entry. In the fourth row a.conf already names a, so its 30 days stand and the 7 of the
    // argument are dropped for it. The last row asks for more days than have passed since 1970,
    // which is status 2, not 1.
    const row rows[] = {
        {{r + "/a.conf", r + "/a/../a.conf"}, false, 0, 0, {},
         {r + "/a.conf"}, 3, {r + "/a.conf:2 " + r + "/a 30", r + "/a.conf:3 " + r + "/a/x 0"}, 0, ""},
        {{r + "/a.conf"}, false, 5, 0, {}, {r + "/a.conf"}, 5,
         {r + "/a.conf:2 " + r + "/a 30", r + "/a.conf:3 " + r + "/a/x 0"}, 0, ""},
        {{r + "/none.conf"}, false, 0, 7, {r + "/a", r + "/e", r + "/a"}, {r + "/none.conf"}, 1,
         {"argument 2 " + r + "/a 7", "argument 3 " + r + "/e 7"}, 0, ""},
        {{r + "/a.conf"}, false, 0, 7, {r + "/e", r + "/a"}, {r + "/a.conf"}, 3,
         {r + "/a.conf:2 " + r + "/a 30", r + "/a.conf:3 " + r + "/a/x 0", "argument 2 " + r + "/e 7"}, 0, ""},
        {{r + "/a.conf", r + "/batch.d"}, true, 0, 0, {}, {}, 0, {}, 1,
         r + "/batch.d: no such file or directory, which the service reads"},
        {{r + "/a.conf", r + "/batch.d"}, false, 0, 0, {}, {}, 0, {}, 1, ""},
        {{}, false, 0, 2147483647, {r + "/a"}, {}, 0, {}, 2,
         "DAYS 2147483647 reaches back to 1970 or before; keep fewer days"},
    };
    for (const row& w : rows) {
        batch_options o;
        o.configs = w.configs;
        o.default_configs = w.default_configs;
        // Whether the option was given is kept apart from its value, because only a given number
        // may override the "jobs 3" of a.conf.
        o.jobs_given = w.jobs != 0;
        if (w.jobs != 0)
            o.jobs = w.jobs;
        o.days = w.days;
        o.dirs = w.dirs;
        std::vector<entry> entries;
        batch_failure failed;
        const bool loaded = load_batch(&o, &entries, &failed);
        // A label for messages only. The one row without configurations has a directory, so
        // front() has something to return.
        const std::string at = w.configs.empty() ? w.dirs.front() : w.configs.back();
        EXPECT_EQ(loaded, w.status == 0) << at << ": " << failed.message;
        if (!loaded) {
            EXPECT_EQ(failed.status, w.status) << at;
            if (!w.message.empty()) {
                EXPECT_EQ(failed.message, w.message) << at;
            }
            continue;
        }
        EXPECT_EQ(o.configs, w.read) << at;
        EXPECT_EQ(o.jobs, w.jobs_then) << at;
        std::vector<std::string> got;
        for (const entry& e : entries)
            got.push_back(e.origin + " " + e.path + " " + std::to_string(e.days));
        EXPECT_EQ(got, w.entries) << at;
    }
}

// check_batch gives either one line that sums up a good batch or a failure with its status.
// lock_batch then shows that two batches sharing a configuration cannot run at once.
TEST_F(BatchLoad, ACheckRefusesWhatABatchWouldFailOnAndALockKeepsASecondBatchOut)
{
    const std::string r = root_;
    struct row {
        entry e;
        std::string failure;  // empty: good
    };
    // The second and third rows differ, apart from the origin, only in the last field of the
    // entry: with it set, a missing directory is accepted. It does not excuse a path that exists
    // and is a plain file, as the last row shows.
    const row rows[] = {
        {{30, r + "/a", false, "a:1"}, ""},
        {{30, r + "/gone", false, "a:2", false, true}, ""},
        {{30, r + "/gone", false, "a:3"}, "a:3: " + r + "/gone: no such directory"},
        {{30, r + "/file", false, "a:4", false, true}, "a:4: " + r + "/file: not a directory"},
    };
    for (const row& w : rows) {
        batch_options o;
        std::string line;
        batch_failure failed;
        const bool good = check_batch(o, {w.e}, &line, &failed);
        EXPECT_EQ(good, w.failure.empty()) << w.e.origin;
        // One comparison serves both results. Each row checks a single entry with the default
        // options, hence "1 entry" and "1 job" in the singular beside "0 exclusions".
        EXPECT_EQ(good ? line : failed.message,
                  good ? "norvex-batch: the configuration is good: 1 entry, 0 exclusions, 1 job" : w.failure)
            << w.e.origin;
        if (!good) {
            EXPECT_EQ(failed.status, 1) << w.e.origin;
        }
    }
    batch_options o;
    o.jobs = 3;
    std::string line;
    batch_failure failed;
    // Three elements go in, but the second is an exclusion and is counted apart: 2 entries and 1
    // exclusion. Its directory a/x does not exist, and the check passes all the same.
    ASSERT_TRUE(check_batch(o, {{30, r + "/a", true, "a:1"}, {0, r + "/a/x", false, "a:2", true}, {7, r, false, "3"}},
                            &line, &failed));
    EXPECT_EQ(line, "norvex-batch: the configuration is good: 2 entries, 1 exclusion, 3 jobs");

    // The handles taken here stay in scope during the attempts below, which need the lock on
    // a.conf to be still held.
    std::vector<os_handle> first;
    ASSERT_TRUE(lock_batch({r + "/a.conf"}, &first, &failed)) << failed.message;
    std::vector<os_handle> second;
    // One shared configuration is enough to keep the batch out, although none.conf is free. Both
    // attempts come from this one process, so the lock must also conflict within a process, which
    // the classic fcntl record locks do not do.
    EXPECT_FALSE(lock_batch({r + "/none.conf", r + "/a.conf"}, &second, &failed));
    EXPECT_EQ(failed.status, 4);
    EXPECT_EQ(failed.message, "another batch is running with " + r + "/a.conf; this one did nothing");
    // A lock that cannot be tried at all has status 3 and the system's reason, so a caller can
    // tell it from the 4 of a batch that is merely running.
    EXPECT_FALSE(lock_batch({r + "/missing.conf"}, &second, &failed));
    EXPECT_EQ(failed.status, 3);
    EXPECT_EQ(failed.message, "cannot lock " + r + "/missing.conf: No such file or directory");
}

// A tree of directories, each holding a CRC file, in a fresh temporary
// directory.
class BatchPlan : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/norvex-plan-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root_ = name;
        // The nesting gives the entries something to overlap on: a/b and a/b/c lie within a, a/d
        // is its sibling that no entry names, and e stands outside.
        for (const char* dir : {"a", "a/b", "a/b/c", "a/d", "e"}) {
            std::filesystem::create_directories(root_ + "/" + dir);
            std::ofstream(root_ + "/" + dir + "/CRC.DAT") << "HEADER-012345678";
        }
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Collects what the plan hands out until next returns false, in the order it comes. The
    // temporary root is cut off, so a directory reads as "/a/b@7" whatever name mkdtemp chose.
    std::vector<std::string> walked(std::vector<entry> entries)
    {
        plan p(std::move(entries), false);
        std::vector<std::string> out;
        target t;
        while (p.next(&t)) {
            out.push_back(t.dir.substr(root_.size()) + "@" + std::to_string(t.days));
        }
        return out;
    }

    std::string root_;
};

TEST_F(BatchPlan, TheMostSpecificEntryPacksEachDirectoryOnceInSortedOrder)
{
    // a/b/c lies under three entries and takes the 1 day of the one that names it exactly; a/b
    // takes 7 from the nearer tree, and a/d has only the 30 of a. The order follows the entries'
    // paths and not the directories alone: a/d belongs to the first entry, so it comes before a/b,
    // with which the second begins.
    EXPECT_EQ(walked({{30, root_ + "/a", true, "1"},
                      {7, root_ + "/a/b", true, "2"},
                      {1, root_ + "/a/b/c", false, "3"},
                      {5, root_ + "/e", false, "4"}}),
              std::vector<std::string>({"/a@30", "/a/d@30", "/a/b@7", "/a/b/c@1", "/e@5"}));
}

std::string printed_report(const run_result& r)
{
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    (void)report(f, r);
    // The stream must be closed before buf and len are read, since open_memstream brings them up
    // to date only on a flush or a close. The buffer then belongs to the caller, who frees it
    // after the copy.
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// Every outcome norvex can print is read back as itself by the batch, with
// and without the system's reason: no message can be added that the batch
// misreads.
TEST(BatchJudge, EveryPrintedOutcomeIsReadBackAsItself)
{
    // The loop runs up to the count enumerator, so an outcome added before it is tested without a
    // change here.
    for (int i = static_cast<int>(outcome::packed); i < static_cast<int>(outcome::count); ++i) {
        for (int error : {0, 13}) {
            run_result r;
            r.what = static_cast<outcome>(i);
            r.error = error;
            r.kept = 12;
            r.removed = 3;
            // report both prints the text and returns the exit status. This call is for the
            // status, with the text sent to /dev/null; printed_report makes the same report again
            // for the text.
            const int status = [&] {
                std::FILE* null = std::fopen("/dev/null", "w");
                const int s = report(null, r);
                std::fclose(null);
                return s;
            }();
            std::int64_t kept = 0;
            std::int64_t removed = 0;
            const std::string line = one_line(printed_report(r));
            EXPECT_EQ(line.find("Internal error"), std::string::npos) << "outcome " << i << " has no message";
            // The status goes in beside the line, because the text alone does not settle the
            // outcome: the table of the next test has the same counts with status 0 as packed and
            // with status 3 as failed.
            EXPECT_EQ(read_report(line, status, &kept, &removed), r.what) << line;
        }
    }
}

TEST(BatchJudge, ARunIsJudgedByItsOutcome)
{
    // Put before each row's text, so an empty text stands for a run that printed its banner and
    // nothing more. No expected message contains it, so the judging must take it off.
    const std::string banner = "\nNORVEX 1.0 - CRC file packer\n";
    // The two numbers of how are the exit status and the signal that ended the run. A signal is
    // reported as 128 plus its number, so 9 gives status 137.
    struct row {
        std::string printed;
        os_exit how;
        result_kind kind;
        int status;
        const char* message;
    };
    const row rows[] = {
        {"Records Kept: 5   Removed: 2\n", {0, 0}, result_kind::packed, 0, "Records Kept: 5   Removed: 2"},
        {"", {0, 0}, result_kind::nothing_to_do, 0, ""},
        {"Error in checking CRC.DAT - it is a FIFO, not a regular file\n\n", {3, 0}, result_kind::refused, 3,
         "Error in checking CRC.DAT - it is a FIFO, not a regular file"},
        {"Error in locking the directory - another run is packing CRC.DAT here\n\n", {3, 0}, result_kind::busy,
         3, "Error in locking the directory - another run is packing CRC.DAT here"},
        // A permission error and a lock that cannot be taken failed on the
        // way; they are no refusal.
        {"Error in checking CRC.DAT - Permission denied\n\n", {3, 0}, result_kind::failed, 3,
         "Error in checking CRC.DAT - Permission denied"},
        {"Error in locking the directory - No locks available\n\n", {3, 0}, result_kind::failed, 3,
         "Error in locking the directory - No locks available"},
        {"Error in opening output file. \n Rename CRC.BAK to CRC.DAT\n\n", {3, 0}, result_kind::failed, 3,
         "Error in opening output file. Rename CRC.BAK to CRC.DAT"},
        {"Error in writing output file - No space left on device\n\n", {3, 0}, result_kind::failed, 3,
         "Error in writing output file - No space left on device"},
        // A text that no outcome prints is no refusal, whatever it begins with.
        {"Error in checking CRC.DAT and more\n\n", {3, 0}, result_kind::failed, 3,
         "Error in checking CRC.DAT and more"},
        {"Records Kept: 5   Removed: 2\n", {3, 0}, result_kind::failed, 3, "Records Kept: 5   Removed: 2"},
        {"", {127, 0}, result_kind::failed, 127, "norvex could not be started in the directory"},
        // Ended after its banner alone: a failure, never "nothing to do".
        {"", {3, 0}, result_kind::failed, 3, "norvex ended with status 3 and no message"},
        {"", {0, 9}, result_kind::failed, 137, "norvex ended by signal 9"},
    };
    for (const row& r : rows) {
        outcome_line line;
        judge_norvex(banner + r.printed, r.how, &line);
        EXPECT_EQ(line.kind, r.kind) << r.printed;
        EXPECT_EQ(line.status, r.status) << r.printed;
        EXPECT_EQ(line.message, r.message) << r.printed;
        // The counts are marked as known only for a packed run, even where a failed one printed a
        // line of counts.
        EXPECT_EQ(line.counted, r.kind == result_kind::packed) << r.printed;
    }
}

// The check goes one way: an option missing from the usage text is found, but not a text about an
// option that the table lacks.
TEST(BatchOptions, TheUsageListsEveryOptionOfTheTable)
{
    for (const std::string& name : long_options())
        EXPECT_NE(usage_text().find(name), std::string::npos) << name;
}

// The state a batch cut short carries over: the rows of the state file as
// the batch wrote them, and no line of any other making, whatever keys it
// holds.
TEST(BatchState, AnInterruptedBatchCarriesOverItsOwnRowsAndNoOtherLine)
{
    char name[] = "/tmp/norvex-state-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string path = std::string(name) + "/state.json";
    // Written out by hand in the exact form of the state file, because it must come back byte for
    // byte. dir_bytes is the name in hexadecimal: "/y" is 2f 79.
    const std::string kept_row =
        "{\"dir\": \"/y\", \"dir_bytes\": \"2f79\", \"time\": \"2026-12-01 02:30:00\", \"result\": \"failed\","
        " \"status\": 3, \"kept\": null, \"removed\": null, \"message\": \"Error in \\\"x\\\"\","
        " \"failing_since\": \"2026-11-30 02:30:00\"}";
    // Each of these differs from a written row in one way. For the third, "/w" would be 2f77, but
    // the row says 2f7a.
    const std::string foreign[] = {
        // keys in another order, a row cut short, a row whose bytes are not its name, a count that is no number
        "{\"dir\": \"/x\", \"dir_bytes\": \"2f78\", \"failing_since\": \"2020-01-01 00:00:00\"}",
        kept_row.substr(0, kept_row.size() - 30),
        "{\"dir\": \"/w\", \"dir_bytes\": \"2f7a\", \"time\": \"2026-12-01 02:30:00\", \"result\": \"packed\","
        " \"status\": 0, \"kept\": 1, \"removed\": 2, \"message\": \"\", \"failing_since\": null}",
        "{\"dir\": \"/v\", \"dir_bytes\": \"2f76\", \"time\": \"2026-12-01 02:30:00\", \"result\": \"packed\","
        " \"status\": 0, \"kept\": 1x, \"removed\": 2, \"message\": \"\", \"failing_since\": null}",
    };
    {
        // The stream has a block of its own, so that it is closed and its text is on the file
        // before write_state reads it.
        std::ofstream old(path);
        old << "{\"end\": \"2026-12-01 02:31:00\", \"status\": 3, \"interrupted\": false, \"directories\": [\n";
        for (const std::string& line : foreign)
            old << line << ",\n";
        old << kept_row << "\n]}\n";
    }
    batch_record r;
    outcome_line l;
    l.dir = "/a";
    l.kind = result_kind::failed;
    l.status = 3;
    l.message = "Error";
    r.lines.push_back(l);
    std::string problem;
    ASSERT_TRUE(write_state(path, r, 143, true, &problem)) << problem;
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Removed before the checks, since a failing ASSERT leaves the test at once and would leave
    // the directory behind.
    std::filesystem::remove_all(name);
    // The four lines are the head, the new row for /a, the one row carried over and the closing
    // line; a foreign row let through would make a fifth.
    ASSERT_EQ(lines.size(), 4U);
    // rfind with position 0 asks whether the line begins with this text. "/a" is 2f61.
    EXPECT_EQ(lines[1].rfind("{\"dir\": \"/a\", \"dir_bytes\": \"2f61\"", 0), 0U) << lines[1];
    EXPECT_EQ(lines[2], kept_row);
    EXPECT_EQ(lines[3], "]}");
}

// A row is read back as it was written, whatever its name's bytes and its
// message hold; any change to its text makes it unreadable.
TEST(BatchState, ARowIsReadBackExactlyAsWritten)
{
    state_row rows[3];
    rows[0].dir = "/srv/a";
    rows[0].time = "2026-12-25 02:30:00";
    rows[0].result = "packed";
    rows[0].counted = true;
    // This is 2 to the power of 53, plus 1, the first whole number that a double cannot hold. A
    // count that passed through a double would come back as 9007199254740992.
    rows[0].kept = 9007199254740993;
    rows[0].message_json = "\"Records Kept: 1   Removed: 2\"";
    // The name has a byte that is not valid UTF-8, a control character, and the comma, brace and
    // quote that could be taken for the end of a field or row.
    rows[1].dir = "/srv/\xff\x01,}\"";
    rows[1].time = "2026-12-25 02:30:00";
    rows[1].result = "needs_person";
    rows[1].status = 3;
    // message_json is JSON text already, with its quotes and escapes. It holds what looks like a
    // failing_since key, so a reader that merely searched for the key would find the wrong one.
    rows[1].message_json = "\"a \\\"quoted\\\" \\\\ text\\u000a, \\\"failing_since\\\": \\\"x\\\"}\"";
    rows[1].failing_since = "2026-12-20 02:30:00";
    rows[2] = rows[1];
    rows[2].dir = "";
    for (const state_row& row : rows) {
        const std::string text = state_row_text(row);
        state_row back;
        ASSERT_TRUE(read_state_row(text, &back)) << text;
        EXPECT_EQ(back.dir, row.dir);
        EXPECT_EQ(back.time, row.time);
        EXPECT_EQ(back.result, row.result);
        EXPECT_EQ(back.status, row.status);
        EXPECT_EQ(back.counted, row.counted);
        EXPECT_EQ(back.kept, row.kept);
        EXPECT_EQ(back.message_json, row.message_json);
        EXPECT_EQ(back.failing_since, row.failing_since);
        // Every shorter beginning of the row is refused, the empty text included, and so is the
        // whole row with one blank after it.
        for (std::size_t cut = 0; cut < text.size(); ++cut)
            EXPECT_FALSE(read_state_row(text.substr(0, cut), &back)) << text.substr(0, cut);
        EXPECT_FALSE(read_state_row(text + " ", &back));
    }
    // A count past what a count can hold is no row this program wrote.
    state_row largest = rows[0];
    largest.kept = INT64_MAX;
    std::string text = state_row_text(largest);
    state_row back;
    EXPECT_TRUE(read_state_row(text, &back));
    EXPECT_EQ(back.kept, INT64_MAX);
    // Both numbers have 19 digits, so the length of the row stays the same and counting digits
    // would not find the overflow.
    text.replace(text.find("9223372036854775807"), 19, "9999999999999999999");
    EXPECT_FALSE(read_state_row(text, &back));
}

}  // namespace
