include("${CMAKE_CURRENT_LIST_DIR}/SuiteTests.cmake")

# One static library per module folder (muvelo_<area>_<module>), its tests in
# tests/<area>/<module>/ as one GoogleTest executable, and one interface library per
# top folder (muvelo_platform, muvelo_shared, ...) that links all of that folder's modules.
#
#   muvelo_module(DEPS <module targets> LIBS <external libraries> TEST_LIBS <...>
#                 TEST_DEPS <other modules and test doubles (muvelo_<area>_<module>_testing) the tests use>)
#
# Modules must not nest: a module folder's sources are every .cpp below it, except those in its
# testing/ folder: those are the module's test doubles, built as muvelo_<area>_<module>_testing
# and linked only into tests (and benchmarks), never into the product archives.

# The third-party and standard headers most units include, precompiled once for all libraries and once
# (with GoogleTest) for all tests: a unity batch of a module parses them once, but every module and test
# program would still parse them again. Only with clang, where it was measured (g++'s own precompiled
# headers saved under a tenth of a batch's time); not in the fuzz build.
set(MUVELO_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <exception> <filesystem>
  <functional> <future> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/bind_executor.hpp> <asio/co_spawn.hpp>
  <asio/detached.hpp> <asio/io_context.hpp> <asio/ip/tcp.hpp> <asio/ip/udp.hpp> <asio/post.hpp>
  <asio/steady_timer.hpp> <asio/strand.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp> <asio/write.hpp>
  <nlohmann/json.hpp>)
if(MUVELO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT MUVELO_FUZZ)
  file(WRITE "${CMAKE_BINARY_DIR}/muvelo_pch.cpp" "")
  add_library(muvelo_pch OBJECT "${CMAKE_BINARY_DIR}/muvelo_pch.cpp")
  target_precompile_headers(muvelo_pch PRIVATE ${MUVELO_PCH_HEADERS})
  set(MUVELO_SHARE_PCH ON)
endif()

# Gives a target the shared precompiled header: LIBRARY for product code, TEST for tests and their doubles.
# Where MUVELO_PCH_QT is set (the app's folder), the app's two, which also hold Qt's headers.
function(muvelo_share_pch target kind)
  if(NOT MUVELO_SHARE_PCH)
    return()
  endif()
  if(MUVELO_PCH_QT)
    set(owners muvelo_app_pch muvelo_app_test_pch)
  else()
    set(owners muvelo_pch muvelo_test_main)
  endif()
  list(GET owners 0 library_owner)
  list(GET owners 1 test_owner)
  if(kind STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM ${test_owner})
  else()
    target_precompile_headers(${target} REUSE_FROM ${library_owner})
  endif()
endfunction()

# Modules whose tests also run once under ThreadSanitizer: the platform's threaded modules (the
# capture sources and the provider's flows among them), the shared transports and the shared runtime's
# gates and counters (a UDP flow's writes drain without a lock), and the extension's
# decisions, rule store, engine, TCP relay and UDP flows, whose state several threads reach; and the
# app's heartbeat, sync and startup services, which run on executors beside the main queue. Other
# modules are built only as these link them: the services bring the app's shell, activity, store,
# extension client and widget kit they are built on.
set(MUVELO_TSAN_MODULES platform/foundation platform/runtime platform/log platform/tls platform/net platform/notifications
    platform/capture platform/provider shared/transport shared/runtime extension/decision extension/rules extension/engine extension/tcp extension/udp
    app/health)

# The flags of test code (tests, test doubles, test servers and their precompiled headers) where they differ
# from the product's. Its optimisation (MUVELO_TEST_OPTIMIZATION, e.g. -Og): the g++ stage runs every test
# against the product's optimised code, and its own test code optimised as much costs twice the compile
# time for no more of the product exercised. In the sanitizer build it keeps AddressSanitizer, whose checks
# of the memory the tests share with the product need both sides, but not UBSan's checks of the product's
# arithmetic and casts: those made a test unit a quarter slower to compile and its object twice as large.
function(muvelo_test_flags target)
  if(MUVELO_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE ${MUVELO_TEST_OPTIMIZATION})
  endif()
  if(MUVELO_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# The flags of product code (module libraries and programs) where they differ from the tests': with
# MUVELO_WERROR, which the g++ stage sets, a warning fails the build of the product but not of test code.
function(muvelo_product_flags target)
  if(MUVELO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The g++ stage is for g++'s coroutine code, which differs from clang's: it builds every module but the
# tests only of those whose code may hold a coroutine frame, less the race stage's modules (MUVELO_TSAN_MODULES),
# whose tests that stage builds with g++ and runs. That is code naming co_await, co_return,
# co_yield or awaitable, or including a header that holds a coroutine or includes one (a helper such as
# a test's blockOn hides the coroutine it runs). Found from the sources at every configure, as the test
# command runs: a module that gains its first coroutine is tested without anyone listing it.
option(MUVELO_COROUTINE_TESTS_ONLY "Build the tests only of modules whose code may hold a coroutine" OFF)
if(MUVELO_COROUTINE_TESTS_ONLY)
  set(_coroutine_words "co_await|co_return|co_yield")
  file(GLOB_RECURSE _coroutine_headers CONFIGURE_DEPENDS RELATIVE "${CMAKE_SOURCE_DIR}"
       "${CMAKE_SOURCE_DIR}/platform/*.h" "${CMAKE_SOURCE_DIR}/shared/*.h" "${CMAKE_SOURCE_DIR}/extension/*.h"
       "${CMAKE_SOURCE_DIR}/app/*.h" "${CMAKE_SOURCE_DIR}/tests/*.h")
  # _muvelo_includes_<file>: the headers a file includes, as paths from the source root.
  function(_muvelo_scan_includes file)
    file(STRINGS "${CMAKE_SOURCE_DIR}/${file}" lines REGEX "^#include \"")
    get_filename_component(dir "${file}" DIRECTORY)
    set(found "")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
      if(EXISTS "${CMAKE_SOURCE_DIR}/${dir}/${included}")
        list(APPEND found "${dir}/${included}")
      else()
        list(APPEND found "${included}")
      endif()
    endforeach()
    set(_muvelo_includes_${file} "${found}" PARENT_SCOPE)
  endfunction()
  set(_pending "")
  foreach(h IN LISTS _coroutine_headers)
    _muvelo_scan_includes("${h}")
    file(STRINGS "${CMAKE_SOURCE_DIR}/${h}" _hit REGEX "(^|[^A-Za-z0-9_])(${_coroutine_words})([^A-Za-z0-9_]|$)"
         LIMIT_COUNT 1)
    if(_hit)
      set(_muvelo_coroutine_${h} ON)
    else()
      list(APPEND _pending "${h}")
    endif()
  endforeach()
  # A header that includes one holding a coroutine may hold one too, through its inline code.
  set(_grew ON)
  while(_grew)
    set(_grew OFF)
    set(_still "")
    foreach(h IN LISTS _pending)
      set(_on OFF)
      foreach(i IN LISTS _muvelo_includes_${h})
        if(_muvelo_coroutine_${i})
          set(_on ON)
          break()
        endif()
      endforeach()
      if(_on)
        set(_muvelo_coroutine_${h} ON)
        set(_grew ON)
      else()
        list(APPEND _still "${h}")
      endif()
    endforeach()
    set(_pending "${_still}")
  endwhile()
endif()

# Sets `out` to ON when a module's own files or its tests may hold a coroutine (see above).
function(_muvelo_may_hold_coroutines rel out)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${CMAKE_SOURCE_DIR}"
       "${CMAKE_SOURCE_DIR}/${rel}/*.h" "${CMAKE_SOURCE_DIR}/${rel}/*.cpp"
       "${CMAKE_SOURCE_DIR}/tests/${rel}/*.h" "${CMAKE_SOURCE_DIR}/tests/${rel}/*.cpp")
  foreach(f IN LISTS files)
    if(_muvelo_coroutine_${f})
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
    file(STRINGS "${CMAKE_SOURCE_DIR}/${f}" hit
         REGEX "(^|[^A-Za-z0-9_])(${_coroutine_words}|awaitable)([^A-Za-z0-9_]|$)" LIMIT_COUNT 1)
    if(hit)
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
    if(NOT DEFINED _muvelo_includes_${f})
      _muvelo_scan_includes("${f}")
    endif()
    foreach(i IN LISTS _muvelo_includes_${f})
      if(_muvelo_coroutine_${i})
        set(${out} ON PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  set(${out} OFF PARENT_SCOPE)
endfunction()

# A live program starts the real MuveloCore: it is built first and its path compiled in. MuveloCore is
# defined after the modules, so this runs once the top folder is read; the race build has none.
function(_muvelo_live_core target)
  if(TARGET MuveloCore)
    add_dependencies(${target} MuveloCore)
    target_compile_definitions(${target} PRIVATE MUVELO_CORE_PATH="$<TARGET_FILE:MuveloCore>"
                                                 MUVELO_TEST_VERSION="${PROJECT_VERSION}")
  endif()
endfunction()

# One test program of a module (called from muvelo_module, whose variables it reads); LIVE for one
# whose cases drive a real MuveloCore.
macro(_muvelo_test_program target sources)
  add_executable(${target} ${sources})
  # A macro's ARGN is only text: a list of its own holds the flag.
  set(_program_flags ${ARGN})
  if("LIVE" IN_LIST _program_flags)
    cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _muvelo_live_core ${target})
  endif()
  muvelo_test_flags(${target})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_compile_definitions(${target} PRIVATE
    MUVELO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    MUVELO_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/../shared/testdata"
    MUVELO_TEST_PKI_ROOT="${CMAKE_BINARY_DIR}/test-pki")
  target_link_libraries(${target} PRIVATE ${lib} ${M_TEST_DEPS} ${M_TEST_LIBS}
    GTest::gmock GTest::gtest muvelo_test_main)
  # Every unit given the shared precompiled header includes asio, whose compiled part is in the runtime module.
  if(MUVELO_SHARE_PCH)
    target_link_libraries(${target} PRIVATE muvelo_platform_runtime)
  endif()
  # glib's headers (under libsecret's) name a member `signals`, which Qt's headers make a keyword.
  if(NOT (MUVELO_PCH_QT AND "${M_TEST_LIBS}" MATCHES "LIBSECRET"))
    muvelo_share_pch(${target} TEST)
  endif()
  if(testing_srcs)
    target_link_libraries(${target} PRIVATE ${lib}_testing)
  endif()
  muvelo_suite_tests(${target} "${area}")
endmacro()

function(muvelo_module)
  cmake_parse_arguments(M "" "" "DEPS;LIBS;TEST_LIBS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" name "${rel}")
  string(REGEX MATCH "^[^/]+" area "${rel}")
  set(lib "muvelo_${name}")
  # In the app's folder the precompiled headers hold Qt's headers, which need Qt's flags: a module that
  # builds on neither Qt nor another app module has the flags of the rest of the tree, and its two.
  if(MUVELO_PCH_QT)
    set(_on_qt OFF)
    foreach(d IN LISTS M_DEPS)
      if(d MATCHES "^(Qt6::|muvelo_app_)")
        set(_on_qt ON)
      endif()
    endforeach()
    if(NOT _on_qt)
      set(MUVELO_PCH_QT OFF)
    endif()
  endif()

  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(testing_srcs ${srcs})
  list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/testing/")
  list(FILTER testing_srcs INCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/testing/")
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    muvelo_product_flags(${lib})
    target_include_directories(${lib} PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${lib} PUBLIC ${M_DEPS} Threads::Threads PRIVATE ${M_LIBS})
    muvelo_share_pch(${lib} LIBRARY)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${lib} INTERFACE ${M_DEPS} ${M_LIBS} Threads::Threads)
  endif()
  set_property(GLOBAL APPEND PROPERTY "MUVELO_${area}_MODULES" ${lib})
  if(testing_srcs)
    add_library(${lib}_testing STATIC ${testing_srcs})
    muvelo_test_flags(${lib}_testing)
    target_link_libraries(${lib}_testing PUBLIC ${lib} ${M_TEST_LIBS})
    muvelo_share_pch(${lib}_testing TEST)
    set_property(GLOBAL APPEND PROPERTY MUVELO_TESTING_LIBRARIES ${lib}_testing)
  endif()

  file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${rel}/*.cpp")
  if(MUVELO_TSAN AND NOT rel IN_LIST MUVELO_TSAN_MODULES)
    set(tsrcs "")
  endif()
  if(MUVELO_COROUTINE_TESTS_ONLY AND tsrcs)
    _muvelo_may_hold_coroutines("${rel}" _coroutines)
    # The race stage already builds a threaded module's tests and code with g++ and runs them: g++
    # shapes a coroutine's frame before it optimises, so its coroutine code is that stage's too.
    if(NOT _coroutines OR rel IN_LIST MUVELO_TSAN_MODULES)
      set(tsrcs "")
    endif()
  endif()
  # Cases under live/ drive the real app against a real MuveloCore and leave process-wide state running
  # (managers on the main queue), so they get a program of their own: the module's other cases never
  # share a process with them, however the program is run.
  set(live_tsrcs ${tsrcs})
  list(FILTER live_tsrcs INCLUDE REGEX "^${CMAKE_SOURCE_DIR}/tests/${rel}/live/")
  list(FILTER tsrcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/tests/${rel}/live/")
  # The whole-app story under wholeapp/ is one more such program, kept apart from the other live cases.
  set(wholeapp_tsrcs ${tsrcs})
  list(FILTER wholeapp_tsrcs INCLUDE REGEX "^${CMAKE_SOURCE_DIR}/tests/${rel}/wholeapp/")
  list(FILTER tsrcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/tests/${rel}/wholeapp/")
  if(tsrcs)
    _muvelo_test_program(${lib}_tests "${tsrcs}")
  endif()
  if(live_tsrcs)
    _muvelo_test_program(${lib}_live_tests "${live_tsrcs}" LIVE)
  endif()
  if(wholeapp_tsrcs)
    _muvelo_test_program(${lib}_wholeapp_tests "${wholeapp_tsrcs}" LIVE)
  endif()
endfunction()

# A module's tests link its own test doubles and those it names in TEST_DEPS, no others: each test
# program then waits for and scans only the doubles it uses. muvelo_testing links all of them (for
# benchmarks).
function(muvelo_area_library area)
  get_property(mods GLOBAL PROPERTY "MUVELO_${area}_MODULES")
  add_library(muvelo_${area} INTERFACE)
  if(mods)
    target_link_libraries(muvelo_${area} INTERFACE ${mods})
  endif()
  get_property(doubles GLOBAL PROPERTY MUVELO_TESTING_LIBRARIES)
  if(NOT TARGET muvelo_testing)
    add_library(muvelo_testing INTERFACE)
  endif()
  target_link_libraries(muvelo_testing INTERFACE ${doubles})
endfunction()
