# Sanitizer builds, each a build type of its own in a build folder of its own:
#   CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Asan
#   CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Tsan
# Asan: AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer; Tsan:
# ThreadSanitizer. Both keep assertions on (no NDEBUG), so the main-thread checks run too.
# How to run them (the tests, the start-up passes, gathering every report): the
# README's "Sanitizer builds".
# Every executable of the tree (the application, the tests, their helper programs and
# the tools) carries its sanitizer options and the suppressions of cmake/sanitizers
# itself, so that a program a test starts with an environment of its own is checked
# the same way. Every finding ends the program with a non-zero status.
# Plain variables, not cache entries: CMake makes empty cache entries of a build type's
# flags itself when it meets a build type of its own, and a cache entry set here would
# not replace them.
set(_sanitizer_base "-O1 -g -fno-omit-frame-pointer")
set(CMAKE_C_FLAGS_ASAN "${_sanitizer_base} -fsanitize=address,undefined -fno-sanitize-recover=all")
set(CMAKE_CXX_FLAGS_ASAN "${CMAKE_C_FLAGS_ASAN}")
set(CMAKE_EXE_LINKER_FLAGS_ASAN "-fsanitize=address,undefined")
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "-fsanitize=address,undefined")
set(CMAKE_C_FLAGS_TSAN "${_sanitizer_base} -fsanitize=thread")
set(CMAKE_CXX_FLAGS_TSAN "${CMAKE_C_FLAGS_TSAN}")
set(CMAKE_EXE_LINKER_FLAGS_TSAN "-fsanitize=thread")
set(CMAKE_SHARED_LINKER_FLAGS_TSAN "-fsanitize=thread")

string(TOUPPER "${CMAKE_BUILD_TYPE}" _build_type)
set(VOCALET_SANITIZER "")
if(_build_type STREQUAL "ASAN" OR _build_type STREQUAL "TSAN")
  if(VOCALET_FUZZ)
    message(FATAL_ERROR "VOCALET_FUZZ has sanitizers of its own: build it with CMAKE_BUILD_TYPE=Release")
  endif()
  set(VOCALET_SANITIZER ${_build_type})
elseif(VOCALET_FUZZ)
  # The fuzz build carries AddressSanitizer and UndefinedBehaviorSanitizer over the whole
  # tree too: its other programs (the application, the tests) get the Asan options, which
  # also make every finding of UndefinedBehaviorSanitizer end the program there.
  set(VOCALET_SANITIZER ASAN)
endif()

# vocalet_sanitize_executables(): adds the sanitizer options to every executable
# defined so far in the tree but the fuzz targets, which libFuzzer runs with options of
# its own (call once, at the end of the top-level CMakeLists).
function(vocalet_sanitize_executables)
  if(NOT VOCALET_SANITIZER)
    return()
  endif()
  set(_dirs ${CMAKE_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    if(_dir STREQUAL "${CMAKE_SOURCE_DIR}/fuzz")
      continue()
    endif()
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target ${_targets})
      get_target_property(_type ${_target} TYPE)
      if(_type STREQUAL "EXECUTABLE")
        target_sources(${_target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/sanitizers/sanitizer_options.cpp)
        target_compile_definitions(${_target} PRIVATE
          VOCALET_SANITIZER_${VOCALET_SANITIZER}=1
          VOCALET_SANITIZER_DIR="${CMAKE_SOURCE_DIR}/cmake/sanitizers")
      endif()
    endforeach()
  endwhile()
endfunction()
