# Runs `npm ci` when node_modules is missing or older than package-lock.json.
# -DWEBUI_DIR=<front-end folder> -DNPM=<npm executable>
set(installed "${WEBUI_DIR}/node_modules/.package-lock.json")
set(lock "${WEBUI_DIR}/package-lock.json")
if(EXISTS "${installed}" AND NOT "${lock}" IS_NEWER_THAN "${installed}")
    return()
endif()
message(STATUS "npm ci in ${WEBUI_DIR}")
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${WEBUI_DIR}"
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${result})")
endif()
