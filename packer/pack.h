// SPDX-License-Identifier: MIT
// The packing pass: one sequential read of the old CRC file and one
// sequential write of the new one, which can be resumed when the old file
// has grown since.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crcfile/blocks.h"
#include "crcfile/compact.h"
#include "platform/os.h"

enum class pack_status { ok, read_failed, write_failed };

// Copies the header of `in` to `out` (padded with zero bytes to 16), then
// every record dated 0 or later than cutoff, in order, up to the end of the
// input; other records are dropped, and a trailing fragment is neither
// written nor counted. Both files stay open: the caller syncs and closes
// them. On failure the output holds a partial file that the caller must
// discard.
pack_status pack_records(os_handle in, os_handle out, std::int32_t cutoff, pack_progress* progress);

// Goes on where an earlier call on the same input left off: packs whatever
// the input has gained since, the completion of a fragment included, into
// `out`, and adds to the counts of `progress`. Writes no header when one
// was written.
pack_status pack_more(os_handle in, os_handle out, std::int32_t cutoff, pack_progress* progress);
