# The running service as one object, which tests start and stop in-process.
kelo_add_library(kelo_service service.cc)
target_link_libraries(kelo_service PUBLIC kelo_handlers kelo_ops kelo_net kelo_lyric kelo_store)

# The service's command line, also parsed by the fuzzer.
kelo_add_library(kelo_service_flags service_flags.cc)
target_link_libraries(kelo_service_flags PUBLIC kelo_flags kelo_logging kelo_handlers)

# The service executable, run in a working directory that holds kelo.db,
# tmpl/ and pub/.
add_executable(kelo main.cc)
target_compile_options(kelo PRIVATE ${KELO_WARNINGS})
# mimalloc in place of glibc's malloc, first in the link so that it serves
# every allocation: bench/allocators measured 15-21% less CPU per answer on
# every route, and it gives freed pages back by itself (main.cc sets it to do
# so at once). The sanitizer and fuzz builds keep their runtime's allocator.
if(KELO_MIMALLOC AND NOT KELO_SANITIZE AND NOT KELO_TSAN AND NOT KELO_FUZZ)
  find_library(KELO_MIMALLOC_LIBRARY NAMES mimalloc REQUIRED)
  target_link_libraries(kelo PRIVATE ${KELO_MIMALLOC_LIBRARY})
  target_compile_definitions(kelo PRIVATE KELO_WITH_MIMALLOC)
endif()
target_link_libraries(kelo PRIVATE kelo_service kelo_service_flags kelo_flags kelo_logging)
install(TARGETS kelo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
