# The suppressions of tests/tsan.supp, compiled into every program of a
# ThreadSanitizer build through the runtime's __tsan_default_suppressions
# hook: a daemon that a test starts under another account cannot read the
# file inside a private checkout, and needs no TSAN_OPTIONS to find it.
set(HALVORINE_TSAN_SUPP ${CMAKE_SOURCE_DIR}/tests/tsan.supp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${HALVORINE_TSAN_SUPP})
file(READ ${HALVORINE_TSAN_SUPP} HALVORINE_TSAN_SUPPRESSIONS)
configure_file(${CMAKE_SOURCE_DIR}/cmake/tsan_suppressions.cpp.in
               ${CMAKE_BINARY_DIR}/tsan_suppressions.cpp @ONLY)
add_library(halvorine_tsan_suppressions OBJECT ${CMAKE_BINARY_DIR}/tsan_suppressions.cpp)
# Object files, not an archive member: nothing calls the hook, so the linker
# would leave it out of a static library; as a link item of the core library
# it lands in every program that links the core.
target_link_libraries(halvorine_core INTERFACE $<TARGET_OBJECTS:halvorine_tsan_suppressions>)
