# Warnings for our own targets only; third-party headers come in as system includes.
function(qm_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion -Wnon-virtual-dtor)
endfunction()
