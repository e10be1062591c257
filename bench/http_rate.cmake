# The in-process rates and the cached archive that the script bench/http
# measures the service's HTTP routes against.
add_executable(http_rate http_rate.cc)
target_compile_options(http_rate PRIVATE ${KELO_WARNINGS})
target_link_libraries(http_rate PRIVATE kelo_bench_archive kelo_store kelo_lyric Threads::Threads)
