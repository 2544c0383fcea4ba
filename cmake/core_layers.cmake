# Inside the core, arrows run one way too: the ground (settings, keys, cost,
# tool, media/, addons/, speech/), jobs/, engines/ and library/ include no job
# kind and no chain/; the job kinds include no chain/; nothing but the top of
# the core (the App handle, the table of kinds, the start-up sweep, the
# close) includes the table of kinds or the sweep; and translate/ and voice/
# do not include each other both ways. Run as a script: -DCORE=<src/core>
# -DSTAMP=<file>.

set(kinds transcribe translate voice combine split download publish)
list(JOIN kinds "|" kinds_re)
set(top_re "^(app|kinds|sweep|closing)\\.(hpp|cpp)$")

file(GLOB_RECURSE files RELATIVE ${CORE} ${CORE}/*.hpp ${CORE}/*.cpp)
set(faults)
set(translate_to_voice OFF)
set(voice_to_translate OFF)
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" owner ${file})
  file(STRINGS ${CORE}/${file} includes REGEX "^#include \"core/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"core/([^\"]+)\".*" "\\1" target "${line}")
    string(REGEX MATCH "^[^/]+" used ${target})
    set(up OFF)
    if(NOT file MATCHES ${top_re} AND target MATCHES "^(kinds|sweep)\\.hpp$")
      set(up ON)
    elseif(used STREQUAL "chain" AND NOT owner STREQUAL "chain" AND NOT file MATCHES ${top_re})
      set(up ON)
    elseif(used MATCHES "^(${kinds_re})$" AND NOT owner MATCHES "^(${kinds_re}|chain)$"
           AND NOT file MATCHES ${top_re})
      set(up ON)
    endif()
    if(up)
      list(APPEND faults "  src/core/${file} includes core/${target}")
    endif()
    if(owner STREQUAL "translate" AND used STREQUAL "voice")
      set(translate_to_voice ON)
    elseif(owner STREQUAL "voice" AND used STREQUAL "translate")
      set(voice_to_translate ON)
    endif()
  endforeach()
endforeach()
if(translate_to_voice AND voice_to_translate)
  list(APPEND faults "  core/translate and core/voice include each other")
endif()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "An include runs up the core's layers:\n${text}")
endif()
file(TOUCH ${STAMP})
