# SPDX-License-Identifier: MIT
# Run at the start of an install (install(SCRIPT)): notes in `made_file`,
# as "DESTDIR<tab>DIRECTORY" lines, those of `candidates` that are not
# there yet, so that the uninstall removes the directories this install
# made, once empty, and never one that was there before. A directory
# noted once stays noted for that DESTDIR.
set(destdir "$ENV{DESTDIR}")
set(noted "")
if(EXISTS "${made_file}")
  file(STRINGS "${made_file}" noted)
endif()
foreach(dir IN LISTS candidates)
  set(line "${destdir}\t${dir}")
  list(FIND noted "${line}" at)
  if(NOT IS_DIRECTORY "${destdir}${dir}" AND at EQUAL -1)
    file(APPEND "${made_file}" "${line}\n")
  endif()
endforeach()
