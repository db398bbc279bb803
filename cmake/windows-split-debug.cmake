# Every Windows program is linked, then split: its debug information goes
# to "<program>.debug" beside it and the program keeps only a link to that
# file (objcopy's debug link, which debuggers follow). Wine maps a program
# whole, debug sections included, so a program carrying them costs that
# much memory in every process that runs it.
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "the Windows build needs objcopy to split the programs' debug information")
endif()
foreach(lang C CXX)
  list(APPEND CMAKE_${lang}_LINK_EXECUTABLE
    "${CMAKE_OBJCOPY} --only-keep-debug <TARGET> <TARGET>.debug"
    "${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=<TARGET>.debug <TARGET>")
endforeach()
