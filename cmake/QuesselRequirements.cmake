# What a build of quessel needs, checked before anything is compiled: a build that cannot work
# stops here with one message that names each missing piece and what would do, instead of a
# compiler error deep inside the first file that needs it. tests/build/test_requirements.py
# configures with pieces missing and reads the message.
include_guard(GLOBAL)
include(CheckCXXSourceCompiles)

# The Asio whose any_completion_handler we rely on: the header came in 1.26, and 1.28 fixed its
# assignment, which the wait for a name lookup uses. ASIO_VERSION reads major * 100000 +
# minor * 100 + patch.
set(QUESSEL_ASIO_MINIMUM 102800)
set(QUESSEL_ASIO_MINIMUM_TEXT "1.28")

# Compiles `source` with the compiler and the flags in force (CMAKE_CXX_FLAGS and the project's
# C++ standard); sets `result` to TRUE or FALSE. Only a success is cached, so that a configure
# run after a fix looks again.
function(_quessel_compiles result source)
    set(CMAKE_REQUIRED_QUIET ON)
    # Headers are what is asked about; linking stays the build's business.
    set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
    check_cxx_source_compiles("${source}" ${result})
    if(${result})
        set(${result} TRUE PARENT_SCOPE)
    else()
        unset(${result} CACHE)
        set(${result} FALSE PARENT_SCOPE)
    endif()
endfunction()

# Each check below sets `out` to one entry of the message when something is missing:
# "what is needed: what was found.\n    Would do: ...".

function(_quessel_check_compiler out)
    set(lacks "")
    if(NOT "cxx_std_23" IN_LIST CMAKE_CXX_COMPILE_FEATURES)
        set(lacks "a C++23 mode")
    else()
        _quessel_compiles(QUESSEL_HAS_STD_FORMAT [[
            #include <format>
            #include <string>
            std::string shown(int code) { return std::format("{} (os error {})", "x", code); }
        ]])
        if(NOT QUESSEL_HAS_STD_FORMAT)
            list(APPEND lacks "<format>")
        endif()
        _quessel_compiles(QUESSEL_HAS_STD_EXPECTED [[
            #include <expected>
            #include <string>
            std::expected<int, std::string> parsed(bool ok) {
                if (ok) return 1;
                return std::unexpected(std::string("no"));
            }
        ]])
        if(NOT QUESSEL_HAS_STD_EXPECTED)
            list(APPEND lacks "<expected>")
        endif()
        list(JOIN lacks " and " lacks)
    endif()
    if(lacks)
        set(flags "")
        if(CMAKE_CXX_FLAGS)
            set(flags " with CXXFLAGS \"${CMAKE_CXX_FLAGS}\"")
        endif()
        string(CONCAT entry
               "a C++23 compiler and standard library with <format> and <expected>: found "
               "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} (${CMAKE_CXX_COMPILER})"
               "${flags}, which lacks ${lacks}.\n"
               "    Would do: g++ 13 or newer; clang 19 or newer with libstdc++ 13 or newer; "
               "or clang 17 or newer with libc++ 17 or newer (CXXFLAGS=-stdlib=libc++ "
               "LDFLAGS=-stdlib=libc++).")
        set(${out} "${entry}" PARENT_SCOPE)
    endif()
endfunction()

# ASIO_INCLUDE_DIR is a cache entry that a user can set.
function(_quessel_check_asio out)
    find_path(ASIO_INCLUDE_DIR asio.hpp DOC "Standalone Asio's include directory (holds asio.hpp)")
    set(found "")
    if(NOT ASIO_INCLUDE_DIR)
        set(found "no asio.hpp")
    else()
        set(version "an Asio of unknown version")
        set(number 0)
        if(EXISTS "${ASIO_INCLUDE_DIR}/asio/version.hpp")
            file(STRINGS "${ASIO_INCLUDE_DIR}/asio/version.hpp" line
                 REGEX "^#define ASIO_VERSION [0-9]+")
            if(line MATCHES "ASIO_VERSION ([0-9]+)")
                set(number "${CMAKE_MATCH_1}")
                math(EXPR major "${number} / 100000")
                math(EXPR minor "${number} / 100 % 1000")
                math(EXPR patch "${number} % 100")
                set(version "Asio ${major}.${minor}.${patch}")
            endif()
        endif()
        if(NOT EXISTS "${ASIO_INCLUDE_DIR}/asio/any_completion_handler.hpp")
            set(found "${version} in ${ASIO_INCLUDE_DIR}, which lacks it")
        elseif(number LESS QUESSEL_ASIO_MINIMUM)
            set(found "${version} in ${ASIO_INCLUDE_DIR}, older than ${QUESSEL_ASIO_MINIMUM_TEXT}")
        endif()
    endif()
    if(found)
        string(CONCAT entry
               "Asio with asio/any_completion_handler.hpp: found ${found}.\n"
               "    Would do: standalone Asio ${QUESSEL_ASIO_MINIMUM_TEXT} or newer (Debian 13's "
               "libasio-dev, or Asio's own release with -DASIO_INCLUDE_DIR=its include "
               "directory).")
        set(${out} "${entry}" PARENT_SCOPE)
    endif()
endfunction()

function(_quessel_check_python out)
    find_package(Python 3.13 QUIET COMPONENTS Interpreter Development.Module)
    if(Python_FOUND)
        return()
    endif()
    if(Python_Interpreter_FOUND)
        set(found "CPython ${Python_VERSION} (${Python_EXECUTABLE}) without its headers")
    else()
        set(found "no CPython 3.13 or newer")
    endif()
    string(CONCAT entry
           "CPython 3.13 or newer with its headers (Python.h): found ${found}.\n"
           "    Would do: CPython 3.13 or newer with its development files (Debian: "
           "python3.13-dev), or -DPython_EXECUTABLE=such an interpreter.")
    set(${out} "${entry}" PARENT_SCOPE)
endfunction()

# Stops the configure run, with one message, when anything is missing.
function(quessel_check_requirements)
    set(compiler "")
    set(asio "")
    set(python "")
    _quessel_check_compiler(compiler)
    _quessel_check_asio(asio)
    if(QUESSEL_BUILD_PYTHON)
        _quessel_check_python(python)
    endif()
    set(missing "")
    foreach(entry IN ITEMS "${compiler}" "${asio}" "${python}")
        if(entry)
            string(APPEND missing "\n  - ${entry}")
        endif()
    endforeach()
    if(missing)
        message(FATAL_ERROR "quessel cannot be built here, for lack of:${missing}\n")
    endif()
endfunction()
