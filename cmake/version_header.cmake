# Writes OUT: the version texts of the programs (DUOPLOT_VERSION, and
# DUOPLOT_VERSION_TEXT with the git commit of SOURCE when it is a checkout).
# The file is rewritten only when its text changes, so builds stay quiet.
set(_commit "")
find_program(_git git)
if(_git AND EXISTS ${SOURCE}/.git)
  execute_process(COMMAND ${_git} -C ${SOURCE} rev-parse --short=12 HEAD
    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    set(_commit "")
  endif()
endif()
if(_commit)
  set(_text "${VERSION} (git ${_commit})")
else()
  set(_text "${VERSION}")
endif()
set(_content "// Generated at build time: the version the programs print.
#pragma once
#define DUOPLOT_VERSION \"${VERSION}\"
#define DUOPLOT_VERSION_TEXT \"${_text}\"
")
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
endif()
if(NOT "${_old}" STREQUAL "${_content}")
  file(WRITE ${OUT} "${_content}")
endif()
