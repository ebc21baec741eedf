# The interface header's value-area accessors compiled as strict C, for the
# unit test that holds them against the C++ ones (Linux and Windows builds).
add_library(zqv_value_area_c STATIC ${CMAKE_CURRENT_LIST_DIR}/unit/value_area_c.c)
target_include_directories(zqv_value_area_c PRIVATE ${CMAKE_SOURCE_DIR}/include)
set_target_properties(zqv_value_area_c PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(zqv_value_area_c PRIVATE -Wall -Wextra -Wpedantic -Werror -Wconversion -Wsign-conversion
                                                  -Wcast-qual -Wundef -Wstrict-prototypes)
endif()
