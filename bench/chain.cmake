kestrive_add_bench(bench_chain SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_chain.cpp
  LIBS kestrive_broker kestrive_sim)
