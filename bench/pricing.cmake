kestrive_add_bench(bench_pricing SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_pricing.cpp LIBS kestrive_core)
