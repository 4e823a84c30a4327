# Warnings are errors everywhere in the project's own code.
set(CONNECTOR_WARNINGS -Wall -Wextra -Wshadow -Wformat=2 -Werror)
function(connector_warnings target)
  target_compile_options(${target} PRIVATE ${CONNECTOR_WARNINGS})
endfunction()
