# Instrumented builds for CI and fuzzing, chosen with -DCICONFIG_SANITIZE=<kind>:
#   address  AddressSanitizer with UndefinedBehaviorSanitizer; every finding is fatal.
#   thread   ThreadSanitizer, for the tests that run threads against shared state.
#   fuzz     clang only: the units instrumented for libFuzzer with address and undefined
#            checks, and the fuzz targets under fuzz/ with their smoke runs as tests.
# Empty (the default) leaves the build as it is. Instrumented builds use -O1: fast enough to
# run every test, while stack traces keep their frames.
set(CICONFIG_SANITIZE "" CACHE STRING "Instrumented build: address, thread, fuzz or empty")
set_property(CACHE CICONFIG_SANITIZE PROPERTY STRINGS "" address thread fuzz)

if(CICONFIG_SANITIZE STREQUAL "")
  return()
endif()

set(ciconfig_sanitize_common -O1 -g -fno-omit-frame-pointer)
if(CICONFIG_SANITIZE STREQUAL "address")
  set(ciconfig_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_compile_options(${ciconfig_sanitize_common} ${ciconfig_sanitize_flags})
  add_link_options(${ciconfig_sanitize_flags})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 reports std::function members inside <regex> as maybe uninitialized once the
    # sanitizers rewrite the code; the normal build keeps the warning.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
elseif(CICONFIG_SANITIZE STREQUAL "thread")
  add_compile_options(${ciconfig_sanitize_common} -fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's executors issue a standalone fence that the thread sanitizer does not model; g++
    # says so for each inlined use. The hand-offs those fences guard also pass through
    # Asio's mutexes, which the sanitizer does see.
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
elseif(CICONFIG_SANITIZE STREQUAL "fuzz")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CICONFIG_SANITIZE=fuzz needs clang (CXX=clang++-14)")
  endif()
  # The units get coverage hooks without libFuzzer's main; each target in fuzz/ links the
  # fuzzer itself.
  # clang 14 cannot assemble the function-type check's prologue data in the split functions
  # of coroutines (the HTTP server's), so that one check of -fsanitize=undefined is left out.
  set(ciconfig_sanitize_flags -fsanitize=address,undefined -fno-sanitize=function
      -fno-sanitize-recover=all)
  add_compile_options(${ciconfig_sanitize_common} -fsanitize=fuzzer-no-link
                      ${ciconfig_sanitize_flags})
  add_link_options(${ciconfig_sanitize_flags})
  enable_testing()
  # Read at the end of the top directory, once every unit and imported library exists (a
  # deferred call may not add a subdirectory, so the fuzz folder is included in this scope).
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR}
                 CALL include ${PROJECT_SOURCE_DIR}/fuzz/CMakeLists.txt)
else()
  message(FATAL_ERROR "CICONFIG_SANITIZE must be address, thread, fuzz or empty")
endif()
