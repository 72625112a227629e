// SPDX-License-Identifier: MIT
// What a run does first, with the directory locked: a CRC.BAK left by an
// earlier run that ended early is settled, its late records brought in.
#pragma once

#include <cstdint>
#include <string>

#include "outcome/outcome.h"

// Settles CRC.BAK before the CRC file is opened (Windows removes a name of
// an open file only once the file is closed). It goes only once the run
// knows what it holds: a second name of CRC.DAT; the old file of a run
// that ended after the replace, with a note bound to it and to CRC.DAT,
// whose late records are brought in first, each once; or records that
// CRC.DAT holds already, or that this run, keeping those after `cutoff`,
// drops anyway. Anything else stays, for a person: a CRC.BAK of another
// user, one still written, one with a damaged or foreign note, one that
// cannot be read. `now` is the time of the run. Returns no_failure, with
// *removed the late records that their cutoff dropped, or the failure with
// *error (and *owner, named, for backup_not_owned) set.
// What it judges by is judge/judge.h's, which the preview shares.
outcome settle_backup(std::int64_t now, std::int32_t cutoff, std::string* owner, std::int64_t* removed,
                      int* error);
