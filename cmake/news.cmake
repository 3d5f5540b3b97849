# SPDX-License-Identifier: MIT
#
# NEWS.md's releases, read the one way for everything that needs them: a
# heading "## VERSION, YYYY-MM-DD" starts each, with "HH:MM" (UTC) after the
# day where two fall on one day. Included by the package scripts; run as
# `cmake -P cmake/news.cmake`, it prints the latest release's version and
# day, for CI to check the other places that name them.

# Whether `line` is a release's heading: `version` gets its version, or ""
# where it is none, and `day` its day.
function(news_heading line version day)
  if(line MATCHES "^## ([^,]+), ([0-9]+-[0-9]+-[0-9]+( [0-9]+:[0-9]+)?)$")
    set(${version} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    set(${day} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  else()
    set(${version} "" PARENT_SCOPE)
  endif()
endfunction()

# The latest release in `news`, the file's first heading.
function(news_latest news version day)
  file(STRINGS "${news}" lines REGEX "^## ")
  foreach(line IN LISTS lines)
    news_heading("${line}" found when)
    if(found)
      set(${version} "${found}" PARENT_SCOPE)
      set(${day} "${when}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${news} names no release with its date")
endfunction()

# The seconds since 1970 of a release's day, "YYYY-MM-DD" or with " HH:MM",
# in UTC: days counted in years from March, as Howard Hinnant's
# days_from_civil does.
function(news_epoch day epoch)
  string(REGEX MATCH "^([0-9]+)-0?([0-9]+)-0?([0-9]+)( 0?([0-9]+):0?([0-9]+))?$" parts "${day}")
  set(y ${CMAKE_MATCH_1})
  set(m ${CMAKE_MATCH_2})
  set(d ${CMAKE_MATCH_3})
  set(hours 0${CMAKE_MATCH_5})
  set(minutes 0${CMAKE_MATCH_6})
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
    math(EXPR m "${m} + 9")
  else()
    math(EXPR m "${m} - 3")
  endif()
  math(EXPR days "${y} * 365 + ${y} / 4 - ${y} / 100 + ${y} / 400 + (153 * ${m} + 2) / 5 + ${d} - 719469")
  math(EXPR seconds "((${days} * 24 + ${hours}) * 60 + ${minutes}) * 60")
  set(${epoch} "${seconds}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  news_latest("${CMAKE_CURRENT_LIST_DIR}/../NEWS.md" version day)
  message("${version} ${day}")
endif()
