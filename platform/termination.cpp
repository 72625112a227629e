// SPDX-License-Identifier: MIT
#include "platform/termination.h"

void undo_at_termination(os_undo undo)
{
    switch (undo) {
    case os_undo::nothing:
        break;
    case os_undo::drop_new:
        os_remove_at_termination(os_name::temp);
        break;
    case os_undo::drop_new_and_second_name:
        // The old data is still under its name.
        os_remove_at_termination(os_name::temp);
        os_remove_at_termination(os_name::backup);
        break;
    }
}
