# Builds for the stress harnesses (stress/run.sh):
# - OVENNA_TSAN: every target under ThreadSanitizer, the test programs and the service alike.
# - OVENNA_FUZZ: the libFuzzer targets of fuzz/ (clang only), with the project's libraries
#   instrumented for the fuzzer, AddressSanitizer and UndefinedBehaviorSanitizer. Configure it
#   in a build folder of its own with CMAKE_CXX_COMPILER=clang++ and OVENNA_TESTS=OFF.
# Included at the end of the top-level file, so the flags go onto the targets made before.
option(OVENNA_TSAN "Build every target with ThreadSanitizer" OFF)
option(OVENNA_FUZZ "Build the libFuzzer targets of fuzz/ (clang)" OFF)

if(OVENNA_TSAN AND (OVENNA_SANITIZE OR OVENNA_FUZZ))
  message(FATAL_ERROR "OVENNA_TSAN cannot be combined with OVENNA_SANITIZE or OVENNA_FUZZ")
endif()

get_property(ovenna_targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)

if(OVENNA_TSAN)
  set(ovenna_tsan_flags -fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC notes that ThreadSanitizer does not model std::atomic_thread_fence, which library
    # headers use; the note repeats for every file and says nothing about this code.
    list(APPEND ovenna_tsan_flags -Wno-tsan)
  endif()
  foreach(target ${ovenna_targets})
    target_compile_options(${target} PRIVATE ${ovenna_tsan_flags})
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endforeach()
endif()

if(OVENNA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OVENNA_FUZZ needs clang (libFuzzer); configure with CMAKE_CXX_COMPILER=clang++")
  endif()
  # UndefinedBehaviorSanitizer's function check is left out: clang 14 cannot assemble its
  # prologue data for the coroutine frames of http/server.cpp ("Cannot represent a difference
  # across sections"). Every other check of the ASan/UBSan suite build stays on.
  set(ovenna_fuzz_flags -fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer -Wno-unknown-warning-option)
  foreach(target ${ovenna_targets})
    target_compile_options(${target} PRIVATE ${ovenna_fuzz_flags} -fsanitize=fuzzer-no-link)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endforeach()
  add_library(ovenna_fuzz_support STATIC fuzz/fuzz_support.cpp)
  target_link_libraries(ovenna_fuzz_support PUBLIC ovenna_service)
  target_compile_options(ovenna_fuzz_support PRIVATE ${ovenna_fuzz_flags} -fsanitize=fuzzer-no-link)
  # One program per fuzz/*_fuzz.cpp, linked with the libFuzzer driver.
  file(GLOB fuzz_sources CONFIGURE_DEPENDS fuzz/*_fuzz.cpp)
  foreach(source ${fuzz_sources})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ovenna_fuzz_support)
    target_compile_options(${name} PRIVATE ${ovenna_fuzz_flags} -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  endforeach()
endif()
