cmake_minimum_required(VERSION 3.22)

# Writes the CTest entries of one test executable: one per class it registers, labelled with
# its area, `slow` when the executable says so, and `relay` when the file that registers it
# uses the relay fixtures (tests/CMakeLists.txt runs this after each link).
#   cmake -DEXECUTABLE=<test binary> -DAREA=<area> -DSOURCES=<area directory> -DSETTINGS=<file>
#         -DOUTPUT=<file> -P WriteTestEntries.cmake
include(${SETTINGS})

set(relay_classes "")
file(GLOB_RECURSE sources ${SOURCES}/*.cpp)
foreach(source IN LISTS sources)
  file(READ ${source} text)
  if(NOT text MATCHES "#include \"support/(Relay[A-Za-z]*|ClientProcess)\\.h\"")
    continue()
  endif()
  string(REGEX MATCHALL "VELMORA_[A-Z_]*TEST\\([A-Za-z0-9_]+\\)" registrations "${text}")
  foreach(registration IN LISTS registrations)
    string(REGEX REPLACE ".*\\(([A-Za-z0-9_]+)\\)" "\\1" class "${registration}")
    list(APPEND relay_classes ${class})
  endforeach()
endforeach()

# Listing starts no application and no test; a leak check at its exit would only slow the build.
execute_process(COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${EXECUTABLE} --list-classes
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --list-classes failed (${result}):\n${errors}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(content "")
set(count 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REPLACE " " ";" fields "${line}")
  list(POP_FRONT fields class)
  set(name "${AREA}.${class}")
  set(labels ${AREA} ${fields})
  if(class IN_LIST relay_classes)
    list(APPEND labels relay)
  endif()
  # A slow class starts first, so it is not the last one left running.
  set(cost 1)
  if(slow IN_LIST labels)
    set(cost 1000)
  endif()
  set(environment "${test_environment};VELMORA_TEST_CLASS=${class}")
  string(APPEND content
    "add_test([==[${name}]==] [==[${EXECUTABLE}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${labels}]==] COST ${cost} TIMEOUT ${test_timeout}"
    " WORKING_DIRECTORY [==[${test_working_directory}]==] ENVIRONMENT [==[${environment}]==])\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} registers no test class")
endif()

# Rewritten only when it changes, so a relink that adds no class leaves CTest's view alone.
file(WRITE ${OUTPUT}.new "${content}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
