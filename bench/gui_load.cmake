# Not a Google Benchmark program: one long run of the real main window, one JSON line.
add_executable(gui_load ${CMAKE_CURRENT_SOURCE_DIR}/gui_load.cpp)
target_link_libraries(gui_load PRIVATE kestrive_flags kestrive_ui kestrive_sim)
set_target_properties(gui_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
