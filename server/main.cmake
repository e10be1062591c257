# The service executable, run in a working directory that holds kelo.db,
# tmpl/ and pub/.
add_executable(kelo main.cc)
target_compile_options(kelo PRIVATE ${KELO_WARNINGS})
target_link_libraries(kelo PRIVATE kelo_handlers kelo_ops kelo_net kelo_flags kelo_logging kelo_lyric kelo_store)
