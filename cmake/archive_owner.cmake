# SPDX-License-Identifier: MIT
#
# Run by cpack once it has made an archive (CPACK_POST_BUILD_SCRIPTS): the
# archive is made again with GNU tar, its files in name order, owned by
# root, their modes as a umask of 022 makes them and their times those of
# SOURCE_DATE_EPOCH, as the Debian package's are, so that whoever builds it
# gets the same bytes. CPack's own archives record the builder and the
# builder's umask. Where GNU tar is missing, the archive is left as it is.
execute_process(COMMAND tar --version OUTPUT_VARIABLE tar ERROR_QUIET)
if(NOT tar MATCHES "GNU tar")
  message(STATUS "No GNU tar: the archives hold their builder's name and modes")
  return()
endif()
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  if(NOT archive MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(folder "${archive}.files")
  file(REMOVE_RECURSE "${folder}")
  file(MAKE_DIRECTORY "${folder}")
  execute_process(COMMAND tar -xzf "${archive}" -C "${folder}" COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB top RELATIVE "${folder}" "${folder}/*")
  execute_process(
    COMMAND tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner
            --mode=u+rwX,go=rX --mtime=@$ENV{SOURCE_DATE_EPOCH} ${top}
    COMMAND gzip -9n
    WORKING_DIRECTORY "${folder}" OUTPUT_FILE "${archive}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${folder}")
endforeach()
