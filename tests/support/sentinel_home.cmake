# The sentinel home of a test run, SENTINEL with MODE:
# prepare: an empty, read-only home and an empty private runtime folder;
# check: fails, naming what is there, when anything was written into either.
if(MODE STREQUAL "prepare")
  if(EXISTS "${SENTINEL}")
    execute_process(COMMAND chmod -R u+rwx "${SENTINEL}")
    file(REMOVE_RECURSE "${SENTINEL}")
  endif()
  file(MAKE_DIRECTORY "${SENTINEL}/home" "${SENTINEL}/run")
  file(CHMOD "${SENTINEL}/home" PERMISSIONS OWNER_READ OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                            WORLD_READ WORLD_EXECUTE)
  file(CHMOD "${SENTINEL}/run" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
elseif(MODE STREQUAL "check")
  if(NOT IS_DIRECTORY "${SENTINEL}/home" OR NOT IS_DIRECTORY "${SENTINEL}/run")
    message(FATAL_ERROR "The sentinel home ${SENTINEL} was removed during the run")
  endif()
  file(GLOB written LIST_DIRECTORIES true "${SENTINEL}/home/*" "${SENTINEL}/home/.*"
       "${SENTINEL}/run/*" "${SENTINEL}/run/.*")
  if(written)
    file(GLOB_RECURSE all LIST_DIRECTORIES true "${SENTINEL}/home/*" "${SENTINEL}/run/*")
    list(APPEND written ${all})
    list(REMOVE_DUPLICATES written)
    list(SORT written)
    list(JOIN written "\n  " listed)
    message(FATAL_ERROR "Tests wrote into the HOME or runtime folder they were given:\n  ${listed}")
  endif()
else()
  message(FATAL_ERROR "MODE must be prepare or check")
endif()
