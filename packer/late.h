// SPDX-License-Identifier: MIT
// Late records before the replace: what reaches the old CRC file while the
// new one is synced is packed into it as well (late/append.h appends the
// rest after the replace).
#pragma once

#include <cstdint>

#include "late/append.h"
#include "outcome/outcome.h"
#include "packer/pack.h"
#include "platform/os.h"

// The failure of the packing pass as the run reports it.
outcome failure_of(pack_status st);

// Makes everything written to `out` durable, then packs what the old file
// gained during the sync, and again, until a sync passes with no growth or
// the rounds are done. Whatever it wrote is synced when it returns
// no_failure.
outcome sync_and_catch_up(late_source* source, os_handle out, int* error);
