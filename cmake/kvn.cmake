# kvn_library(NAME DIR [DEPS ...] [PCH header...]): a static library of
# every .cpp in DIR (not recursive), the PCH headers precompiled (with
# KVN_PCH). New files are picked up at the next build.
function(kvn_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    # A folder whose first file has not been written yet.
    set(srcs ${CMAKE_BINARY_DIR}/generated/empty.cpp)
    file(WRITE ${srcs} "")
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC kvn_config ${ARG_DEPS})
  get_filename_component(abs ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(abs MATCHES "^${CMAKE_SOURCE_DIR}/src(/|$)")
    target_compile_options(${name} PRIVATE ${KVN_THREAD_SAFETY_FLAGS})
  endif()
  if(KVN_PCH AND ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()

  # Every object of the library linked with its DEPS alone: a call into a
  # library it does not name (a layer above) fails the build here.
  set(main ${CMAKE_BINARY_DIR}/generated/links_alone_main.cpp)
  if(NOT EXISTS ${main})
    file(WRITE ${main} "int main() { return 0; }\n")
  endif()
  add_executable(${name}_links_alone ${main})
  target_link_libraries(${name}_links_alone PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>")
endfunction()

# kvn_tests(DIR): one test executable per DIR/*_test.cpp, named after the
# folder and the file (tests/ui/gui_test.cpp: ui_gui_test), labelled "unit"
# until kvn_test_label gives it the environment it needs.
function(kvn_tests dir)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${dir})
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    foreach(env gui keyring audio netns)
      if(stem MATCHES "_${env}_test$")
        message(FATAL_ERROR "${src}: name the file after what it tests and list its "
          "target under ${env} in tests/CMakeLists.txt")
      endif()
    endforeach()
    set(target "${prefix}_${stem}")
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE kvn_testsupport)
    if(KVN_PCH)
      # The test support library's headers, compiled once for every test.
      target_precompile_headers(${target} REUSE_FROM kvn_testsupport)
    endif()
    if(target IN_LIST KVN_NETNS_TESTS)
      # A namespace of its own per test: multicast on lo only, and no other
      # test's packets, so ctest -j may run them side by side.
      add_test(NAME ${target} COMMAND unshare -n sh -c
        "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && exec \"$0\""
        $<TARGET_FILE:${target}>)
    elseif(target IN_LIST KVN_GUI_TESTS)
      # An X server of its own per test: no other test's window covers it.
      add_test(NAME ${target} COMMAND ${CMAKE_SOURCE_DIR}/tests/support/own_display.sh
        $<TARGET_FILE:${target}>)
    else()
      add_test(NAME ${target} COMMAND ${target})
    endif()
    set_tests_properties(${target} PROPERTIES LABELS unit TIMEOUT 300
      ENVIRONMENT "KVN_SOURCE_DIR=${CMAKE_SOURCE_DIR};KVN_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()

# kvn_test_label(LABEL TARGET...): the tests need that environment: gui
# Xvfb, keyring the secret service, audio the PulseAudio server, netns a
# network namespace of their own (list those in KVN_NETNS_TESTS, and the gui
# ones in KVN_GUI_TESTS, before kvn_tests runs, so that they are started
# inside a namespace or on an X server of their own).
function(kvn_test_label label)
  foreach(target ${ARGN})
    if(NOT TEST ${target})
      message(FATAL_ERROR "kvn_test_label: no test ${target}")
    endif()
    set_tests_properties(${target} PROPERTIES LABELS ${label})
  endforeach()
endfunction()
