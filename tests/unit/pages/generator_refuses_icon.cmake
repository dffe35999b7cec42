# Runs kestrova-gen over a copy of config/ and www/ whose first bundle icon
# is 16 x 16: the generator must fail, say why, and write no output.
# Arguments: GENERATOR, SOURCE_DIR, ICON, WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/icons)
file(COPY ${SOURCE_DIR}/config ${SOURCE_DIR}/www DESTINATION ${WORK_DIR})
file(COPY_FILE ${ICON} ${WORK_DIR}/icons/32x32.png)
execute_process(
  COMMAND ${GENERATOR} --source-dir ${WORK_DIR} --origin https://service.test --pubkey key
          --output ${WORK_DIR}/out.cpp
  RESULT_VARIABLE status
  ERROR_VARIABLE error)
if(status EQUAL 0)
  message(FATAL_ERROR "kestrova-gen accepted a 16 x 16 icon")
endif()
if(EXISTS ${WORK_DIR}/out.cpp)
  message(FATAL_ERROR "kestrova-gen failed but wrote its output")
endif()
if(NOT error MATCHES "must be 32 x 32")
  message(FATAL_ERROR "unexpected message: ${error}")
endif()
