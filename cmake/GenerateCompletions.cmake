# Writes the completion scripts of the built tool: cmake -DQUORVANE=BIN -DOUT=DIR -P this file.
# Runs it with a HOME of its own, so no user's configuration is read.
file(MAKE_DIRECTORY ${OUT}/home)
set(ENV{HOME} ${OUT}/home)
set(ENV{QUORVANE_NO_UPDATE_CHECK} 1)
foreach(pair "bash;quorvane.bash" "zsh;_quorvane" "fish;quorvane.fish")
  list(GET pair 0 shell)
  list(GET pair 1 name)
  execute_process(COMMAND ${QUORVANE} completion ${shell}
    OUTPUT_FILE ${OUT}/${name}.tmp RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "quorvane completion ${shell} failed: ${status}")
  endif()
  file(RENAME ${OUT}/${name}.tmp ${OUT}/${name})
endforeach()
