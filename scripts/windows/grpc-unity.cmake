# Read by gRPC's configure in the Windows chain (CMAKE_PROJECT_INCLUDE): its
# libraries compile their C++ sources eight to a unit, which takes a third
# of the CPU of compiling each alone; gRPC is the chain's largest cost. A
# file that defines the same file-local name as another in its unit
# compiles alone, and so do the C sources (generated tables whose static
# names repeat from file to file).
include_guard(GLOBAL)

set(kelmoria_grpc_alone
  src/core/ext/filters/client_channel/lb_policy/weighted_target/weighted_target.cc
  src/core/ext/transport/chttp2/transport/bin_encoder.cc
  src/core/lib/security/credentials/alts/grpc_alts_credentials_server_options.cc
  src/core/tsi/local_transport_security.cc
  src/cpp/client/client_context.cc
  src/cpp/client/credentials_cc.cc
  src/cpp/common/completion_queue_cc.cc
  src/cpp/server/server_context.cc
  src/cpp/server/server_credentials.cc
  src/cpp/util/byte_buffer_cc.cc)

function(kelmoria_grpc_unity)
  foreach(target gpr grpc_unsecure grpc++_unsecure)
    if(NOT TARGET ${target})
      continue()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.c$" OR source IN_LIST kelmoria_grpc_alone)
        set_source_files_properties(${source} TARGET_DIRECTORY ${target}
          PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL kelmoria_grpc_unity)
