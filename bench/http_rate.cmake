# The in-process rates and the cached archive that the script bench/http
# measures the service's HTTP routes against.
add_executable(http_rate http_rate.cc)
target_compile_options(http_rate PRIVATE ${KELO_WARNINGS})
target_link_libraries(http_rate PRIVATE kelo_bench_archive kelo_store kelo_lyric Threads::Threads)

# bench/http once, briefly, over a small archive: it runs end to end. Its
# pairs are 2 s long: its eight paired routes took 35 s each at the default
# 5 s, past the time-out.
add_test(NAME http_bench_smoke COMMAND ${PROJECT_SOURCE_DIR}/bench/http ${CMAKE_BINARY_DIR})
# It copies the smoke runs' shared archive, which a benchmark opening it at
# the same time rewrites (LevelDB starts a new manifest at every open).
set_tests_properties(http_bench_smoke PROPERTIES
  LABELS bench
  RESOURCE_LOCK bench-archive
  TIMEOUT 300
  ENVIRONMENT "KELO_BENCH_SONGS=60;KELO_BENCH_CACHE=${KELO_BENCH_CACHE};KELO_HTTP_SECONDS=1;KELO_HTTP_PAIR_SECONDS=2;KELO_HOLD_SECONDS=2;KELO_HTTP_BUILD=0")
