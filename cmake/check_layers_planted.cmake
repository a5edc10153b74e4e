# Shows that check_layers.cmake refuses what it is meant to refuse: each case copies src/ into
# WORK_DIR, plants one include in the copy, and expects the check to fail naming that file.
# (cmake -DSOURCE_DIR=<src> -DWORK_DIR=<scratch folder> -P check_layers_planted.cmake)
set(cases
  # file of the copy | the include planted at its end
  "preparation/registry_probe.h|#include \"service/server_state.h\""   # service/ from below, header only
  "videojobs/registry.h|#include \"voicesync/corrected.h\""            # upward
  "preparation/job.cpp|#include \"voicesync/video_handlers.h\""         # folders that include each other
  "library/track.h|#include \"access/gate.h\""                          # sideways into access
  "json/writer.h|#include \"http/response.h\""                          # a foundation reaching up
  "access/gate_test.cpp|#include \"service/server_state.h\""             # tests keep the rule too
)
foreach(case ${cases})
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 file)
  list(GET parts 1 include)
  file(REMOVE_RECURSE ${WORK_DIR})
  file(COPY ${SOURCE_DIR}/ DESTINATION ${WORK_DIR})
  file(APPEND ${WORK_DIR}/${file} "\n${include}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0)
    message(FATAL_ERROR "The layer check passed with ${include} planted in src/${file}")
  endif()
  string(FIND "${output}" "src/${file}: ${include}" named)
  if(named EQUAL -1)
    message(FATAL_ERROR "The layer check failed without naming src/${file}:\n${output}")
  endif()
  message(STATUS "refused: ${include} in src/${file}")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
