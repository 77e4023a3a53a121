# The Redis servers the suites of the Redis class run against, wherever those
# suites live (tests/redis, the contract in tests/contract): a CTest fixture
# starts them on free loopback ports (redis_servers.sh) and stops them at the
# end. Included at the top of tests/, so that every suite's directory sees:
#   qo_redis_fixture   ON where the plug-in is built and redis-server and
#                      redis-cli were found; the rest exists only then
#   qo_redis_dir       where the fixture keeps its servers (ports, pids)
#   qo_redis_test()    a suite of the Redis class that needs the fixture
set(qo_redis_fixture OFF)
if(NOT TARGET qoMsgQueueRedis)
  return()
endif()
find_program(QO_REDIS_SERVER redis-server)
find_program(QO_REDIS_CLI redis-cli)
if(NOT QO_REDIS_SERVER OR NOT QO_REDIS_CLI)
  message(STATUS "redis-server or redis-cli not found: the Redis suites do not run")
  return()
endif()
set(qo_redis_fixture ON)

set(qo_redis_dir ${CMAKE_CURRENT_BINARY_DIR}/redis/servers)
set(qo_redis_script ${CMAKE_CURRENT_LIST_DIR}/redis_servers.sh)
add_test(NAME redis.servers.start COMMAND ${qo_redis_script} start ${qo_redis_dir})
add_test(NAME redis.servers.stop COMMAND ${qo_redis_script} stop ${qo_redis_dir})
set_tests_properties(redis.servers.start PROPERTIES
  FIXTURES_SETUP redis_servers LABELS redis TIMEOUT 60)
set_tests_properties(redis.servers.stop PROPERTIES
  FIXTURES_CLEANUP redis_servers LABELS redis TIMEOUT 60)

# Where the suites find the plug-ins, the servers and the peer program
# (tests/redis; none on Windows, where the suites across processes do not
# run): redis_paths.h, read by redis_env.h.
set(qo_redis_peer "")
if(NOT WIN32)
  set(qo_redis_peer "$<TARGET_FILE:qo_redis_peer>")
endif()
set(qo_redis_include_dir ${CMAKE_CURRENT_BINARY_DIR}/support/include)
file(GENERATE OUTPUT ${qo_redis_include_dir}/redis_paths.h CONTENT
"#define QO_STL_LIBRARY \"$<TARGET_FILE:qoMsgQueueStl>\"
#define QO_REDIS_LIBRARY \"$<TARGET_FILE:qoMsgQueueRedis>\"
#define QO_REDIS_DIR \"${qo_redis_dir}\"
#define QO_REDIS_SERVERS \"${qo_redis_script}\"
#define QO_REDIS_PEER \"${qo_redis_peer}\"
")

# hiredis for the suites' own direct connections: Debian's on Linux; on
# Windows the reader and formatter the plug-in is built with, over WinSock
# (redis_env.h).
if(WIN32)
  set(qo_redis_test_libs qo_hiredis ws2_32)
  set(qo_redis_test_deps qoMsgQueueRedis qoMsgQueueStl)
else()
  set(qo_redis_test_libs PkgConfig::HIREDIS ${CMAKE_DL_LIBS})
  set(qo_redis_test_deps qoMsgQueueRedis qoMsgQueueStl qo_redis_peer)
endif()

# qo_redis_test(<name> SOURCES <files...> [LIBS ...] [PROPERTIES ...]
#               [PREFIX <prefix>])
function(qo_redis_test name)
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  qo_test(${name}
    PREFIX "${T_PREFIX}"
    SOURCES ${T_SOURCES}
    LIBS qoMsgQueueStl_msg ${qo_redis_test_libs} ${T_LIBS}
    LABELS redis
    PROPERTIES FIXTURES_REQUIRED redis_servers ${T_PROPERTIES})
  target_include_directories(${name} PRIVATE ${qo_redis_include_dir})
  add_dependencies(${name} ${qo_redis_test_deps})
endfunction()
