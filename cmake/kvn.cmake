# kvn_library(NAME DIR [DEPS ...]): a static library of every .cpp in DIR
# (not recursive). New files are picked up at the next build.
function(kvn_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    # A folder whose first file has not been written yet.
    set(srcs ${CMAKE_BINARY_DIR}/generated/empty.cpp)
    file(WRITE ${srcs} "")
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC kvn_config ${ARG_DEPS})
endfunction()

# kvn_tests(DIR): one test executable per DIR/*_test.cpp. The file name picks
# the CTest label: *_gui_test.cpp needs Xvfb, *_keyring_test.cpp the secret
# service, *_audio_test.cpp the PulseAudio server, *_netns_test.cpp a network
# namespace.
function(kvn_tests dir)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${dir})
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(target "${prefix}_${stem}")
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE kvn_testsupport)
    if(stem MATCHES "_netns_test$")
      # A namespace of its own per test: multicast on lo only, and no other
      # test's packets, so ctest -j may run them side by side.
      add_test(NAME ${target} COMMAND unshare -n sh -c
        "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && exec \"$0\""
        $<TARGET_FILE:${target}>)
    else()
      add_test(NAME ${target} COMMAND ${target})
    endif()
    set(labels "unit")
    foreach(env gui keyring audio netns)
      if(stem MATCHES "_${env}_test$")
        set(labels "${env}")
      endif()
    endforeach()
    set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT 300
      ENVIRONMENT "KVN_SOURCE_DIR=${CMAKE_SOURCE_DIR};KVN_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()
