kestrive_add_bench(bench_scan SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_scan.cpp LIBS kestrive_scan)
# The simulator runs as its own process so the peak RSS measured is the scan's alone.
target_compile_definitions(bench_scan PRIVATE KESTRIVE_SIM_EXE="$<TARGET_FILE:kestrive-sim>")
add_dependencies(bench_scan kestrive-sim)
