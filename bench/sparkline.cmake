kestrive_add_bench(bench_sparkline SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_sparkline.cpp LIBS kestrive_ui)
