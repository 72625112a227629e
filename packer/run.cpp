#include "run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <limits>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pack.h"
#include "sys_io.h"

namespace {

constexpr std::int64_t seconds_per_day = 86400;
constexpr std::int64_t latest_date = std::numeric_limits<std::int32_t>::max();

// Set while the old data lies under CRC.BAK alone. A termination signal
// (Ctrl-C, kill, the hang-up of a batch session) then first puts the data
// back under its name and ends the process as the signal would have; a
// SIGKILL or a power cut leaves it in CRC.BAK, as the messages describe.
volatile std::sig_atomic_t data_aside = 0;

constexpr int termination_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

extern "C" void put_back_and_end(int sig)
{
    // unlink and rename are async-signal-safe; errno is not looked at again.
    if (data_aside != 0) {
        (void)unlink(temp_file_name);
        (void)rename(backup_file_name, crc_file_name);
    }
    (void)signal(sig, SIG_DFL);
    (void)raise(sig);  // delivered once the handler returns
}

void catch_termination_signals()
{
    struct sigaction sa {};
    sa.sa_handler = put_back_and_end;
    sigemptyset(&sa.sa_mask);
    for (const int sig : termination_signals)
        sigaddset(&sa.sa_mask, sig);
    for (const int sig : termination_signals) {
        struct sigaction old {};
        // A signal that the caller chose to ignore (nohup, a background
        // job) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            (void)sigaction(sig, &sa, nullptr);
    }
}

// Holds back the termination signals while the names of the files change,
// so that the handler never sees a half-done step.
class signals_held {
public:
    signals_held()
    {
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : termination_signals)
            sigaddset(&set, sig);
        (void)sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~signals_held() { (void)sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

private:
    sigset_t saved_{};
};

run_result failed(outcome what, int error)
{
    run_result r;
    r.what = what;
    r.error = error;
    return r;
}

// Puts the CRC file back where the run found it after the pass or the
// finishing of the new file failed: the partial temporary file goes, and the
// backup, which still holds the whole old data, takes its name again.
run_result put_back(outcome what, int error)
{
    const signals_held held;
    data_aside = 0;
    run_result r = failed(what, error);
    (void)unlink(temp_file_name);  // a leftover is harmless: the next run removes it first
    if (std::rename(backup_file_name, crc_file_name) < 0)
        r.restore_failed = true;
    else
        (void)sync_current_directory();  // either name holds the old data whole
    return r;
}

// Reads the clock as a record date. Dates are 32-bit, so a clock past 2038
// cannot be judged against them: every dated record would look expired.
// Where time_t is 32 bits, such a clock comes back as EOVERFLOW or, from
// code that wraps it, as a time before 1970; both are refused alike.
outcome current_time(std::int64_t* now, int* error)
{
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) < 0) {
        *error = errno;
        return errno == EOVERFLOW ? outcome::clock_past_limit : outcome::clock_unreadable;
    }
    const auto seconds = static_cast<std::int64_t>(ts.tv_sec);
    if (seconds < 0 || seconds > latest_date)
        return outcome::clock_past_limit;
    *now = seconds;
    return outcome::packed;
}

// Gives the new file the owner and permission bits of the old one, so that
// a private CRC file stays private and its writers can still append.
bool copy_access(int out_fd, const struct stat& old)
{
    if (old.st_uid != geteuid() || old.st_gid != getegid()) {
        // Only root may give a file away; others keep their own ownership,
        // as a copy made by hand would.
        (void)fchown(out_fd, old.st_uid, old.st_gid);
    }
    return fchmod(out_fd, old.st_mode & 0777) == 0;
}

// Packs the open backup into the temporary file, makes it durable and moves
// it into place. Closes both descriptors.
run_result pack_into_place(int in_fd, int out_fd, std::int32_t cutoff)
{
    pack_counts counts;
    const pack_status st = pack_records(in_fd, out_fd, cutoff, &counts);
    if (st != pack_status::ok) {
        (void)close_file(out_fd);
        (void)close_file(in_fd);
        return put_back(st == pack_status::read_failed ? outcome::read_failed : outcome::write_failed,
                        counts.error);
    }
    // The new file must be on disk before a name points at it: otherwise a
    // power cut after the rename can leave CRC.DAT empty or short.
    if (sync_file(out_fd) < 0) {
        const int e = errno;
        (void)close_file(out_fd);
        (void)close_file(in_fd);
        return put_back(outcome::sync_failed, e);
    }
    if (close_file(out_fd) < 0) {
        const int e = errno;
        (void)close_file(in_fd);
        return put_back(outcome::close_failed, e);
    }
    if (close_file(in_fd) < 0)
        return put_back(outcome::read_failed, errno);
    {
        const signals_held held;
        if (std::rename(temp_file_name, crc_file_name) < 0)
            return put_back(outcome::cannot_rename_into_place, errno);
        data_aside = 0;
    }
    // The backup may go only once the rename is durable; until then a power
    // cut could bring back a directory without CRC.DAT.
    if (sync_current_directory() < 0)
        return failed(outcome::cannot_sync_directory, errno);
    if (unlink(backup_file_name) < 0)
        return failed(outcome::cannot_delete_backup, errno);
    // The unlink needs no sync: a backup that a power cut brings back beside
    // a complete CRC.DAT is deleted by the next run.
    run_result r;
    r.what = outcome::packed;
    r.kept = counts.kept;
    r.removed = counts.removed;
    return r;
}

}  // namespace

std::int32_t parse_days(const char* arg)
{
    const char* p = arg;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // Accumulate towards the limit on the side of the sign, so that the
    // most negative count can be written.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > limit)
            value = limit;
    }
    if (negative)
        return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(value > limit - 1 ? limit - 1 : value);
}

std::int64_t compute_cutoff(std::int64_t now, std::int32_t days)
{
    return now - std::int64_t{days} * seconds_per_day;
}

run_result run_packer(const char* arg)
{
    if (arg == nullptr)
        return failed(outcome::missing_parameter, 0);
    const std::int32_t days = parse_days(arg);
    if (days <= 0)
        return failed(outcome::bad_parameter, 0);

    struct stat st {};
    if (stat(crc_file_name, &st) < 0) {
        if (errno == ENOENT)
            return failed(outcome::nothing_to_do, 0);
        return failed(outcome::cannot_check_crc_file, errno);
    }

    std::int64_t now = 0;
    int error = 0;
    const outcome clock = current_time(&now, &error);
    if (clock != outcome::packed)
        return failed(clock, error);
    const std::int64_t cutoff = compute_cutoff(now, days);
    if (cutoff <= 0)
        return failed(outcome::too_large, 0);

    // From here on the CRC file is moved. The old backup goes first, as a
    // rename onto an existing name fails on some systems; if either step
    // fails, the pass must not run, or it would read stale data.
    if (unlink(backup_file_name) < 0 && errno != ENOENT)
        return failed(outcome::cannot_delete_old_backup, errno);
    catch_termination_signals();
    {
        const signals_held held;
        if (std::rename(crc_file_name, backup_file_name) < 0)
            return failed(outcome::cannot_rename_to_backup, errno);
        data_aside = 1;
    }

    // Until the new file is complete, the whole old data lies in CRC.BAK
    // and CRC.DAT is absent, so no crash can leave a partial CRC.DAT for
    // the next run to take as the real one.
    const int in_fd = open_for_reading(backup_file_name);
    if (in_fd < 0)
        return failed(outcome::cannot_open_input, errno);
    struct stat old {};
    if (fstat(in_fd, &old) < 0) {
        const int e = errno;
        (void)close_file(in_fd);
        return failed(outcome::cannot_open_input, e);
    }

    // The new file is built under a name of its own; a leftover of a killed
    // run is removed first so that the exclusive create can succeed.
    int out_fd = -1;
    if (unlink(temp_file_name) == 0 || errno == ENOENT)
        out_fd = create_exclusive(temp_file_name);
    if (out_fd < 0) {
        const int e = errno;
        (void)close_file(in_fd);
        return failed(outcome::cannot_open_output, e);
    }
    if (!copy_access(out_fd, old)) {
        const int e = errno;
        (void)close_file(out_fd);
        (void)close_file(in_fd);
        return put_back(outcome::cannot_set_permissions, e);
    }
    return pack_into_place(in_fd, out_fd, static_cast<std::int32_t>(cutoff));
}
