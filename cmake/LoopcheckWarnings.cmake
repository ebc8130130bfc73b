# loopcheck_warnings(<target>): the project's warning set, clean on g++ 12.
function(loopcheck_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wcast-align -Wnull-dereference
    -Wduplicated-cond -Wlogical-op)
  if(LOOPCHECK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
