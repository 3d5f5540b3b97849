# SPDX-License-Identifier: MIT
#
# Run by ctest after the tests (CTestCustom.cmake): the skips of this run,
# counted by their reasons, which the tests wrote to LOG a line each.
if(NOT EXISTS "${LOG}")
  return()
endif()
file(STRINGS "${LOG}" skips)
list(LENGTH skips total)
set(reasons ${skips})
list(REMOVE_DUPLICATES reasons)
list(SORT reasons)
message("Skipped here, ${total} in all, by reason:")
foreach(reason IN LISTS reasons)
  set(count 0)
  foreach(skip IN LISTS skips)
    if(skip STREQUAL reason)
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  message("  ${count}  ${reason}")
endforeach()
