# Run by CPack after it has made the zip and before it writes the checksum.
# CPack stores the builder's uid and gid, lists the files in the order the
# file system gives, and writes local times; strip-nondeterminism rewrites
# those, so that the same sources give the same zip.
#
# Every entry gets the time SOURCE_DATE_EPOCH, where the builder gives one,
# else the time of the last commit. Outside a git checkout it is the earliest
# time a zip can hold, 1980-01-01: never the clock.

find_program(strip_nondeterminism strip-nondeterminism)
if(NOT strip_nondeterminism)
  message(FATAL_ERROR "strip-nondeterminism is needed to make the zip "
    "reproducible (Debian: apt-get install strip-nondeterminism)")
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(epoch 315532800)
  # The sources are the folder above this script's.
  get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}" DIRECTORY)
  find_program(git git)
  if(git)
    # safe.directory: a checkout owned by another user is no reason to lose
    # the commit's time.
    execute_process(
      COMMAND "${git}" -c "safe.directory=${source_dir}"
        -C "${source_dir}" log -1 --format=%ct
      OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE git_status ERROR_QUIET)
    if(git_status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      set(epoch "${commit_time}")
    endif()
  endif()
endif()

execute_process(
  COMMAND "${strip_nondeterminism}" --type zip --timestamp "${epoch}"
    ${CPACK_PACKAGE_FILES}
  COMMAND_ERROR_IS_FATAL ANY)
