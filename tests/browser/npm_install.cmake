# Installs the npm packages of SOURCE/package-lock.json into DIR with
# "npm ci", unless DIR already holds that exact lock file and its packages.
file(MAKE_DIRECTORY ${DIR})
set(_lock ${SOURCE}/package-lock.json)
if(EXISTS ${DIR}/package-lock.json AND EXISTS ${DIR}/node_modules/playwright-core/package.json)
  file(SHA256 ${_lock} _want)
  file(SHA256 ${DIR}/package-lock.json _have)
  if(_want STREQUAL _have)
    message(STATUS "npm packages up to date in ${DIR}")
    return()
  endif()
endif()
file(COPY ${SOURCE}/package.json ${_lock} DESTINATION ${DIR})
set(ENV{PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD} 1)
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${DIR} RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "npm ci in ${DIR} failed (${_result}): the npm registry must be reachable")
endif()
