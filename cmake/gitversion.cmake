# Writes OUTPUT with the current `git describe` text, touching it only when the
# text changed so that a rebuild relinks only when the version moved.
execute_process(
  COMMAND git describe --always --dirty
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE version
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE status
  ERROR_QUIET)
if(NOT status EQUAL 0 OR version STREQUAL "")
  set(version "unknown")
endif()
set(content "// Generated at build time.\n#include \"base/version.h\"\nnamespace orlim {\nconst char* const GitVersion = \"${version}\";\n}\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUTPUT} "${content}")
endif()
