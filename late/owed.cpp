// SPDX-License-Identifier: MIT
#include "late/owed.h"

#include <cstring>

#include "crcfile/blocks.h"
#include "crcfile/crc_file.h"

record_stream::record_stream(os_handle file) : file_(file), buffer_(64 * 1024) {}

bool record_stream::next(unsigned char* rec, bool* failed, int* error)
{
    if (at_ + record_size > filled_) {
        const std::size_t left = filled_ - at_;
        std::memmove(buffer_.data(), buffer_.data() + at_, left);
        const std::int64_t got = os_read_full(file_, buffer_.data() + left, buffer_.size() - left, error);
        if (got < 0) {
            *failed = true;
            return false;
        }
        filled_ = left + static_cast<std::size_t>(got);
        at_ = 0;
        if (filled_ < record_size)
            return false;
    }
    std::memcpy(rec, buffer_.data() + at_, record_size);
    at_ += record_size;
    return true;
}

namespace {

// How a stretch of the backlog compares with CRC.DAT.
struct comparison {
    std::int64_t matched = 0;  // bytes of kept records found in CRC.DAT, in order
    std::int64_t resume = 0;   // where in CRC.BAK the first record not found begins
    bool whole = false;        // every kept record of the stretch was found
};

// The records of the old file from `from` (on the record grid) on, one at
// a time. A record given stays valid until the next is asked for: the
// blocks are read into the buffer that every reader shares.
class backlog {
public:
    backlog(os_handle bak, std::int64_t from) : bak_(bak), next_(from) { reader_.bytes_read = from; }

    // Where the record after the last one given begins.
    std::int64_t next_at() const { return next_; }

    // The next record in *rec; false at the end of the file, with *failed
    // set where it could not be read.
    bool next(const unsigned char** rec, bool* failed, int* error)
    {
        *failed = false;
        if (!sought_) {
            sought_ = true;
            if (!os_seek(bak_, next_, error)) {
                *failed = true;
                return false;
            }
        }
        while (i_ == block_.count) {
            if (ended_)
                return false;
            if (!read_block(bak_, &reader_, &block_, error)) {
                *failed = true;
                return false;
            }
            i_ = 0;
            ended_ = block_.at_end;
        }
        *rec = block_.records + i_++ * record_size;
        next_ += static_cast<std::int64_t>(record_size);
        return true;
    }

private:
    os_handle bak_;
    block_reader reader_;
    crc_block block_;
    std::size_t i_ = 0;
    bool ended_ = false;
    bool sought_ = false;
    std::int64_t next_;
};

// Compares the kept records (at `cutoff`) of `bak` from `from` to `to` (-1:
// its last whole record) with the records of `dat` from `at`, until one
// differs or either file ends.
owed_verdict compare_backlog(os_handle bak, std::int64_t from, std::int64_t to, std::int32_t cutoff, os_handle dat,
                             std::int64_t at, comparison* c, int* error)
{
    *c = comparison{};
    c->resume = from;
    if (!os_seek(dat, at, error))
        return owed_verdict::crc_file_failed;
    record_stream in_dat(dat);
    backlog records(bak, from);
    unsigned char rec_dat[record_size];
    for (;;) {
        if (to >= 0 && records.next_at() >= to) {
            c->whole = true;
            return owed_verdict::owed;
        }
        const unsigned char* rec = nullptr;
        bool failed = false;
        if (!records.next(&rec, &failed, error)) {
            if (failed)
                return owed_verdict::backup_failed;
            c->whole = to < 0 || records.next_at() >= to;
            if (c->whole)
                c->resume = records.next_at();  // the records dropped after the last one found are judged no more
            return owed_verdict::owed;
        }
        if (!keep_record(record_date(rec), cutoff))
            continue;
        if (!in_dat.next(rec_dat, &failed, error) || std::memcmp(rec_dat, rec, record_size) != 0)
            return failed ? owed_verdict::crc_file_failed : owed_verdict::owed;
        c->matched += static_cast<std::int64_t>(record_size);
        c->resume = records.next_at();
    }
}

// Where no lease kept the others out (Windows has none), another program
// may have appended between the note and the run's first write, so that
// the run's records begin further on. They are looked for where the first
// record owed stands in CRC.DAT past the noted place, and the longest
// stretch found there counts; the places are few, as records repeat
// seldom, and at most `candidates` are tried.
owed_verdict look_past_others(os_handle bak, const late_note& note, os_handle dat, const os_file_info& dat_info,
                              comparison* c, int* error)
{
    constexpr std::size_t candidates = 64;
    unsigned char first[record_size];
    bool found = false;
    {
        backlog records(bak, note.from);
        const unsigned char* rec = nullptr;
        bool failed = false;
        while (!found && records.next(&rec, &failed, error)) {
            found = keep_record(record_date(rec), note.cutoff);
            if (found)
                std::memcpy(first, rec, record_size);
        }
        if (failed)
            return owed_verdict::backup_failed;
    }
    if (!found)
        return owed_verdict::owed;
    std::vector<std::int64_t> places;
    {
        const std::int64_t start = note.append + static_cast<std::int64_t>(record_size);
        if (!os_seek(dat, start, error))
            return owed_verdict::crc_file_failed;
        record_stream in_dat(dat);
        unsigned char rec[record_size];
        bool failed = false;
        for (std::int64_t at = start; at + static_cast<std::int64_t>(record_size) <= dat_info.size &&
                                      places.size() < candidates && in_dat.next(rec, &failed, error);
             at += static_cast<std::int64_t>(record_size))
            if (std::memcmp(rec, first, record_size) == 0)
                places.push_back(at);
        if (failed)
            return owed_verdict::crc_file_failed;
    }
    comparison best = *c;
    for (const std::int64_t at : places) {
        comparison here;
        const owed_verdict v = compare_backlog(bak, note.from, -1, note.cutoff, dat, at, &here, error);
        if (v != owed_verdict::owed)
            return v;
        if (here.matched > best.matched)
            best = here;
    }
    *c = best;
    return owed_verdict::owed;
}

// Whether the records that the note says are in CRC.DAT are there. The run
// wrote the header and every kept record of the old file before the
// anchor's `from` (`start`), and nothing else, before the replace: that
// part of CRC.DAT ends after the header and all those records. The kept
// records from `start` to the note's `from` came after: read on before the
// replace, or appended after it, and another program may have appended to
// CRC.DAT in between; so they must be found in CRC.DAT in their order
// after that part, and before where the appending of the rest began (or
// the end of CRC.DAT, where it has not begun). Anyone who may write the
// old file may move the note's `from` on, as a run does: records that such
// a note claims, and that CRC.DAT lacks, would be lost with CRC.BAK. One
// pass over the old file up to `from`, and one over that stretch of
// CRC.DAT.
owed_verdict confirm_read(os_handle bak, const late_note& note, std::int64_t start, os_handle dat,
                          const os_file_info& dat_info, int* error)
{
    std::int64_t before = 0;  // kept records before `start`
    const unsigned char* rec = nullptr;
    bool failed = false;
    {
        backlog records(bak, header_size);
        while (records.next_at() < start) {
            if (!records.next(&rec, &failed, error))
                return failed ? owed_verdict::backup_failed : owed_verdict::foreign;  // `start` past CRC.BAK's end
            if (keep_record(record_date(rec), note.cutoff))
                ++before;
        }
    }
    const auto written = static_cast<std::int64_t>(header_size) + static_cast<std::int64_t>(record_size) * before;
    const std::int64_t bound = note.append >= 0 ? note.append : dat_info.size;
    if (written > bound)
        return owed_verdict::foreign;
    // Each claimed record is looked for from where the last one was found.
    if (!os_seek(dat, written, error))
        return owed_verdict::crc_file_failed;
    record_stream in_dat(dat);
    std::int64_t at = written;  // where in CRC.DAT the next record to look at begins
    unsigned char rec_dat[record_size];
    backlog records(bak, start);
    while (records.next_at() < note.from) {
        if (!records.next(&rec, &failed, error))
            return failed ? owed_verdict::backup_failed : owed_verdict::foreign;
        if (!keep_record(record_date(rec), note.cutoff))
            continue;
        for (;;) {
            if (at + static_cast<std::int64_t>(record_size) > bound || !in_dat.next(rec_dat, &failed, error))
                return failed ? owed_verdict::crc_file_failed : owed_verdict::foreign;
            at += static_cast<std::int64_t>(record_size);
            if (std::memcmp(rec_dat, rec, record_size) == 0)
                break;
        }
    }
    return owed_verdict::owed;
}

}  // namespace

owed_verdict judge_owed(os_handle bak, const os_file_info& bak_info, const late_note& note, os_handle dat,
                        const os_file_info& dat_info, std::int64_t now, std::int64_t* from, int* error)
{
    if (!note_fits(note, bak_info, dat_info, now))
        return owed_verdict::foreign;
    // Where no anchor says how far the run had read when it planned, every
    // record the note claims is looked for.
    std::int64_t read_when_planned = header_size;
    if (os_note_follows_the_file()) {
        late_note anchor;
        switch (read_note(dat, crc_file_name, &anchor, error)) {
        case note_read::failed:
            return owed_verdict::crc_file_failed;
        case note_read::none:
        case note_read::damaged:
            return owed_verdict::foreign;
        case note_read::found:
            if (!anchor_fits(anchor, note))
                return owed_verdict::foreign;
            read_when_planned = anchor.from;
            break;
        }
    }
    const owed_verdict claims = confirm_read(bak, note, read_when_planned, dat, dat_info, error);
    if (claims != owed_verdict::owed)
        return claims;
    comparison c;
    switch (stage_of(note)) {
    case note_stage::planned:
        *from = note.from;
        return owed_verdict::owed;
    case note_stage::landed: {
        const owed_verdict v = compare_backlog(bak, note.from, note.to, note.cutoff, dat, note.at, &c, error);
        if (v != owed_verdict::owed)
            return v;
        if (!c.whole || c.matched != note.length)
            return owed_verdict::foreign;
        *from = note.to;
        return owed_verdict::owed;
    }
    case note_stage::appending:
        break;
    }
    owed_verdict v = compare_backlog(bak, note.from, -1, note.cutoff, dat, note.append, &c, error);
    if (v == owed_verdict::owed && c.matched == 0 && !c.whole)
        v = look_past_others(bak, note, dat, dat_info, &c, error);
    *from = c.resume;
    return v;
}
