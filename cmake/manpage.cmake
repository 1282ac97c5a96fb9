# Turns a page's scdoc template into a compressed manual page: the tables come
# from the documentation pages that the package installs (scripts/man-page),
# scdoc writes the roff, gzip -n keeps the result the same from one build to
# the next.
execute_process(COMMAND perl ${SOURCE_DIR}/scripts/man-page ${TEMPLATE}
                        ${SOURCE_DIR}/docs/configuration.md ${SOURCE_DIR}/docs/operations.md
                        ${SOURCE_DIR}/docs/recording.md
                OUTPUT_FILE ${OUTPUT}.scd RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "man-page failed for ${TEMPLATE}")
endif()
execute_process(COMMAND scdoc INPUT_FILE ${OUTPUT}.scd OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "scdoc failed for ${TEMPLATE}")
endif()
execute_process(COMMAND gzip -9nf ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${OUTPUT}")
endif()
