# Writes the manual page ovr-devserver(1) from the stand-in server's own --help, so the page
# lists the options it really has.
#
#   cmake -DDEVSERVER=<path of ovr-devserver> -DVERSION=<version> -DDATE=<YYYY-MM-DD>
#         -DOUT=<directory> -P GenerateDevserverPage.cmake
file(MAKE_DIRECTORY "${OUT}")
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
execute_process(COMMAND "${DEVSERVER}" --help
  OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ovr-devserver --help failed (${status})")
endif()

# Text for roff: minus signs escaped (the help has no backslashes).
function(roff out text)
  string(REPLACE "-" [[\-]] text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The help: "usage: ovr-devserver <arguments>", a blank line, the description, a blank line,
# then one option a line ("  --name VALUE   what it does"), long texts continued on lines
# indented to the text's column.
string(REPLACE ";" [[\;]] help "${help}")
string(REPLACE "\n" ";" lines "${help}")
set(synopsis "")
set(description "")
set(options "")
set(in_options OFF)
foreach(line IN LISTS lines)
  if(line MATCHES "^usage: ovr-devserver (.*)$")
    roff(synopsis "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  (-[^ ].*[^ ])   +(.*)$")
    set(in_options ON)
    roff(text "${CMAKE_MATCH_2}")
    # Option names in bold, their values in italics.
    string(REPLACE " " ";" words "${CMAKE_MATCH_1}")
    set(names "")
    foreach(word IN LISTS words)
      string(REGEX REPLACE ",$" "" bare "${word}")
      roff(escaped "${bare}")
      if(bare MATCHES "^-")
        string(APPEND names [[\fB]] "${escaped}" [[\fR]])
      else()
        string(APPEND names [[ \fI]] "${escaped}" [[\fR]])
      endif()
      if(word MATCHES ",$")
        string(APPEND names ", ")
      endif()
    endforeach()
    string(APPEND options ".TP\n${names}\n${text}\n")
  elseif(in_options AND line MATCHES "^   +(.*)$")
    roff(text "${CMAKE_MATCH_1}")
    string(APPEND options "${text}\n")
  elseif(NOT in_options AND NOT line STREQUAL "" AND NOT synopsis STREQUAL "")
    roff(text "${line}")
    string(APPEND description "${text}\n")
  endif()
endforeach()
if(synopsis STREQUAL "" OR description STREQUAL "" OR options STREQUAL "")
  message(FATAL_ERROR "ovr-devserver --help has an unexpected layout:\n${help}")
endif()

file(WRITE "${OUT}/ovr-devserver.1.tmp" ".\\\" The manual page of ovr-devserver, generated from its --help.
.TH OVR-DEVSERVER 1 \"${DATE}\" \"ovr ${VERSION}\" \"User Commands\"
.nh
.ad l
.SH NAME
ovr-devserver \\- local stand-in server for trying and testing ovr
.SH SYNOPSIS
.B ovr-devserver
${synopsis}
.SH DESCRIPTION
${description}.PP
It plays both peers of \\fBovr\\fR on one loopback address: the authorization server
(client registration, the browser and device logins, token refresh and revocation) and
the memory service, which keeps memories in memory unless \\fB\\-\\-data\\fR names a file.
It writes one line per request (method, path, status) to standard error and stops on
SIGINT or SIGTERM.
.SH OPTIONS
${options}.SH SEE ALSO
.BR ovr (1)
")
file(RENAME "${OUT}/ovr-devserver.1.tmp" "${OUT}/ovr-devserver.1")
execute_process(COMMAND gzip -9 -n -c "${OUT}/ovr-devserver.1"
  OUTPUT_FILE "${OUT}/ovr-devserver.1.gz" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip of the manual page failed (${status})")
endif()
