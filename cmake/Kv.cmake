# Helpers shared by every folder's CMakeLists.txt.

# ThreadSanitizer's options for every test of the tsan build (ignored by the other builds).
set(KV_TSAN_ENV "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp:second_deadlock_stack=1${KV_TSAN_MORE}")
# TZ set to the machine's own zone: with it unset glibc replaces its copy of the zone's name on
# every local time a thread reads (behind a lock the checker cannot see), and the checker would
# need to look away from every change of TZ, ours too.
if(KV_TSAN)
  list(APPEND KV_TSAN_ENV "TZ=:/etc/localtime")
endif()

# kv_qt_target(target): turns on moc for a target that has Q_OBJECT classes.
function(kv_qt_target target)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
endfunction()

# kv_add_test(NAME name LABEL label SOURCES ... LIBS ... [ENV k=v ...] [QT])
# One GoogleTest binary; tests discovered before running (one ctest entry each) plus one entry
# "NAME.whole" running the binary whole; QT sets the offscreen platform.
function(kv_add_test)
  cmake_parse_arguments(T "QT;SERIAL" "NAME;LABEL" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE GTest::gtest GTest::gmock ${T_LIBS} Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KV_BINARY_DIR="${CMAKE_BINARY_DIR}" KV_APP_DIR="${KV_APP_DIR}")
  set(env "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
          "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
          "UBSAN_OPTIONS=print_stacktrace=1"
          "${KV_TSAN_ENV}"
          ${T_ENV})
  if(T_QT)
    kv_qt_target(${T_NAME})
    list(APPEND env "QT_QPA_PLATFORM=offscreen" "QT_QPA_FONTDIR=/usr/share/fonts/truetype/liberation2")
  endif()
  set(props LABELS ${T_LABEL} ENVIRONMENT "${env}" TIMEOUT 300)
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
  # The discovery splits a list value into single words (ENVIRONMENT would keep only its first
  # variable): the whole list is set again on the discovered tests once ctest has read them.
  set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_environment.cmake)
  file(WRITE ${env_file}
    "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES ENVIRONMENT [==[${env}]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
  # The whole binary in one process as well: state one test leaves behind (a broken decoder, a
  # global) reaches the next one, as it does in the program.
  add_test(NAME ${T_NAME}.whole COMMAND ${T_NAME})
  set_tests_properties(${T_NAME}.whole PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "${env}" TIMEOUT 1500)
  if(T_SERIAL)
    set_tests_properties(${T_NAME}.whole PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# kv_add_fuzz(NAME name SOURCES ... LIBS ...): a libFuzzer target under KV_FUZZ; otherwise a
# plain executable replaying its corpus in tests/fuzz/corpus/NAME/ (label fuzz).
function(kv_add_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(KV_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    add_dependencies(fuzzers ${F_NAME})
  else()
    add_executable(${F_NAME} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  endif()
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  if(NOT KV_FUZZ AND KV_TESTS)
    add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${F_NAME})
    set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 300
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp;${KV_TSAN_ENV}")
  endif()
endfunction()

# kv_app_copy(target subdir): copies a built target into the program folder (subdir may be ".").
function(kv_app_copy target subdir)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KV_APP_DIR}/${subdir}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}> ${KV_APP_DIR}/${subdir}/
    VERBATIM)
endfunction()
