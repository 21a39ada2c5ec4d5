# Warnings for our own targets only; third-party headers come in as system includes. A result
# dropped on the floor is an error: a failure nobody looks at is a failure reported as success.
function(qm_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion -Wnon-virtual-dtor -Werror=unused-result)
endfunction()
