kestrive_add_bench(bench_stream SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_stream.cpp LIBS kestrive_stream)
