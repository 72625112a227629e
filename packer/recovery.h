// SPDX-License-Identifier: MIT
// What a run does first, with the directory locked: a CRC.BAK left by an
// earlier run that ended early is settled, its late records brought in.
#pragma once

#include "outcome/outcome.h"

// Beside a CRC.DAT that is another file, a CRC.BAK with the note of a run
// holds late records, which go into CRC.DAT first; otherwise CRC.BAK is a
// second name of the CRC file, or a copy of data that CRC.DAT holds as
// well. Either way it goes, before the CRC file is opened: Windows removes
// a name of an open file only once the file is closed. Returns no_failure,
// or the failure with *error set.
outcome settle_backup(int* error);
