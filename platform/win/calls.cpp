// SPDX-License-Identifier: MIT
// The calls of calls.h, passed straight on: what the shipped programs run.
#include "platform/win/calls.h"

#define NORVEX_WIN_CALL(result, name, parameters, arguments, failed, how) \
    result win::name parameters                                          \
    {                                                                    \
        return ::name arguments;                                         \
    }
#include "platform/win/calls_list.h"
#undef NORVEX_WIN_CALL
