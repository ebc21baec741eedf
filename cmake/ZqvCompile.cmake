# Compiler settings shared by every target of the project.

option(ZQV_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

function(zqv_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Werror
      -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
      -Wformat=2 -Wformat-overflow=2 -Wformat-truncation=1 -Wnull-dereference
      -Wcast-qual -Wundef)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      target_compile_options(${target} PRIVATE -Wno-format-overflow -Wno-format-truncation -Wno-unknown-warning-option)
    endif()
  endif()
endfunction()

if(ZQV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Tests and tools: the same warnings, without the conversion pedantry that
# only obscures test tables.
function(zqv_test_warnings target)
  zqv_warnings(${target})
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wno-conversion -Wno-sign-conversion -Wno-old-style-cast -Wno-dangling-else)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC 12 reports overlapping copies inside std::string's operator+ at -O2
      # that do not exist (GCC bug 105329).
      target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
  endif()
endfunction()
