# Precompiled headers: the standard and third-party headers most translation
# units parse again and again (Asio's coroutine and socket headers reach over
# half of them, GoogleTest every test). nlohmann's JSON stays out of the
# layers' set: it brings <iomanip>, whose std::quoted an unqualified
# quoted(text) of ours would then find by argument-dependent lookup. Each set is
# compiled once, by a target of its own, and reused by the targets that share
# its flags; only headers from outside the project go in, so a layer still
# sees nothing of the layers above it and the compiler still refuses an
# #include that points upward. A source must still include what it uses:
# the release and Windows builds (QUILL_PCH=OFF) compile each file on its
# own. (With them, GCC 12 at -O3 also reports a false -Wstringop-overflow in
# std::string's inlined copies.)
option(QUILL_PCH "Precompile the standard, Asio, JSON and GoogleTest headers" ON)

set(quill_pch_standard
    <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional> <string>
    <string_view> <system_error> <utility> <variant> <vector>)
set(quill_pch_asio
    <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp> <boost/asio/deferred.hpp> <boost/asio/detached.hpp>
    <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/experimental/channel.hpp>
    <boost/asio/experimental/concurrent_channel.hpp>
    <boost/asio/experimental/parallel_group.hpp> <boost/asio/io_context.hpp>
    <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp> <boost/asio/post.hpp>
    <boost/asio/read.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
    <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>)
set(quill_pch_json <nlohmann/json.hpp>)
set(quill_pch_tests <gmock/gmock.h> <gtest/gtest.h>)

# The ccache manual's conditions for caching a compilation that uses one.
if(QUILL_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  find_program(QUILL_ENV_PROGRAM env REQUIRED)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QUILL_ENV_PROGRAM} CCACHE_SLOPPINESS=pch_defines,time_macros
                                  ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# quill_pch_owner(NAME HEADERS... [LIBRARIES...]): a target that only builds
# the precompiled HEADERS, with the flags of this directory and the include
# folders of LIBRARIES.
function(quill_pch_owner name)
  cmake_parse_arguments(arg "" "" "HEADERS;LIBRARIES" ${ARGN})
  if(NOT QUILL_PCH)
    return()
  endif()
  set(anchor ${CMAKE_CURRENT_BINARY_DIR}/${name}.cc)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// Builds the precompiled headers of ${name}.\n")
  add_library(${name} OBJECT ${anchor})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  target_precompile_headers(${name} PRIVATE ${arg_HEADERS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without its time stamp, ccache can cache what uses it.
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()

# quill_use_pch(OWNER TARGETS...): TARGETS compile with OWNER's precompiled
# headers (those that compile anything in this configuration).
function(quill_use_pch owner)
  if(NOT QUILL_PCH)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      target_precompile_headers(${target} REUSE_FROM ${owner})
    endif()
  endforeach()
endfunction()

# quill_unity(TARGETS...): where the headers are precompiled (the test and
# fuzz builds), TARGETS compile their files in batches of up to eight, each
# batch as one translation unit: the templates the files share (GoogleTest's,
# Asio's, the fakes') are instantiated and compiled once a batch, not once a
# file. A batch holds files of one library, so of one layer, compiled with
# that layer's include roots alone: an #include that points upward is still
# refused. The files of a target share a batch's scope, so the names in
# their anonymous namespaces must differ from one file to the next; a clash
# is a build error, to be mended by renaming. The release and Windows builds
# still compile each file on its own. Left out: the libraries whose files run
# coroutines on file-local types (GCC then reports -Wsubobject-linkage, as
# it does for a header) and those where <iomanip>'s std::quoted, brought in
# by one file, takes an unqualified quoted() call of another by
# argument-dependent lookup.
function(quill_unity)
  if(NOT QUILL_PCH OR WIN32)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      get_target_property(type ${target} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      endif()
    endif()
  endforeach()
endfunction()
