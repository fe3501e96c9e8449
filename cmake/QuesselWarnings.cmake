# The warnings of our own targets, set on each target (quessel_warnings(target)) so that they
# reach nothing else built beside them.
include_guard(GLOBAL)

# On in the dev, CI and sanitizer builds and in tools/wheels; off for anyone else, whose newer
# compiler may warn.
option(QUESSEL_WERROR "Treat warnings as errors" OFF)

function(quessel_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${QUESSEL_WERROR}>:-Werror>)
endfunction()
