# Stoppable pipe reads and deadline-bound writes (platform/pipe_io.h), a
# library of its own that needs only core: the yamux session links it on
# both builds, also where the rest of the platform layer is not built yet.
# Included by src/platform/CMakeLists.txt and, when that folder is left out,
# by src/yamux/CMakeLists.txt.
if(NOT TARGET kelmoria_pipe_io)
  if(WIN32)
    set(kelmoria_pipe_io_side ${CMAKE_CURRENT_LIST_DIR}/windows/pipe_io.cc)
  else()
    set(kelmoria_pipe_io_side ${CMAKE_CURRENT_LIST_DIR}/posix/pipe_io.cc)
  endif()
  add_library(kelmoria_pipe_io STATIC ${CMAKE_CURRENT_LIST_DIR}/pipe_io.cc ${kelmoria_pipe_io_side})
  target_include_directories(kelmoria_pipe_io PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kelmoria_pipe_io PUBLIC kelmoria_core)
endif()
