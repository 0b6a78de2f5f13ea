# Writes the manual page and the shell completion scripts with the built program, so they
# always describe the commands and flags it really has.
#
#   cmake -DOVR=<path of ovr> -DOUT=<directory> -P GenerateDocs.cmake
file(MAKE_DIRECTORY "${OUT}")
# A sanitizer build runs the generator too; a leak report must not fail the build.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
unset(ENV{OVR_DEBUG})

function(ovr_write file)
  execute_process(COMMAND "${OVR}" ${ARGN}
    OUTPUT_FILE "${OUT}/${file}.tmp" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ovr ${ARGN} failed (${status})")
  endif()
  file(RENAME "${OUT}/${file}.tmp" "${OUT}/${file}")
endfunction()

ovr_write(ovr.1 __manpage)
ovr_write(ovr.bash completion bash)
ovr_write(_ovr completion zsh)
ovr_write(ovr.fish completion fish)

# Debian installs manual pages compressed; -n keeps the archive free of a time stamp.
execute_process(COMMAND gzip -9 -n -c "${OUT}/ovr.1"
  OUTPUT_FILE "${OUT}/ovr.1.gz" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip of the manual page failed (${status})")
endif()
