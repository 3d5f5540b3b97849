# SPDX-License-Identifier: MIT
#
# Run by cpack once it has made a package (CPACK_POST_BUILD_SCRIPTS): the
# package is made again so that whoever builds it gets the same bytes,
# whatever the builder's name and umask, which CPack records in its
# archives and in a Debian package's outer members. An archive is made
# again with GNU tar, its files in name order, owned by root, their modes
# as a umask of 022 makes them and their times those of SOURCE_DATE_EPOCH;
# a Debian package's members again with ar in its deterministic mode, as
# 0644 and owned by root. Where a tool is missing, the package is left as
# it is.
execute_process(COMMAND tar --version OUTPUT_VARIABLE tar ERROR_QUIET)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(folder "${package}.files")
  file(REMOVE_RECURSE "${folder}")
  file(MAKE_DIRECTORY "${folder}")
  if(package MATCHES "\\.deb$" AND CMAKE_AR)
    execute_process(COMMAND "${CMAKE_AR}" x "${package}" WORKING_DIRECTORY "${folder}"
                    COMMAND_ERROR_IS_FATAL ANY)
    set(members debian-binary control.tar.gz data.tar.gz)
    list(TRANSFORM members PREPEND "${folder}/" OUTPUT_VARIABLE paths)
    file(CHMOD ${paths} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(REMOVE "${package}")
    execute_process(COMMAND "${CMAKE_AR}" rcSD "${package}" ${members}
                    WORKING_DIRECTORY "${folder}" COMMAND_ERROR_IS_FATAL ANY)
  elseif(package MATCHES "\\.tar\\.gz$" AND tar MATCHES "GNU tar")
    execute_process(COMMAND tar -xzf "${package}" -C "${folder}" COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB top RELATIVE "${folder}" "${folder}/*")
    execute_process(
      COMMAND tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner
              --mode=u+rwX,go=rX --mtime=@$ENV{SOURCE_DATE_EPOCH} ${top}
      COMMAND gzip -9n
      WORKING_DIRECTORY "${folder}" OUTPUT_FILE "${package}" COMMAND_ERROR_IS_FATAL ANY)
  else()
    message(STATUS "${package} is left as CPack made it: it may hold its builder's name")
  endif()
  file(REMOVE_RECURSE "${folder}")
endforeach()
