# jcr_selection: visible-devices parsing, the device map, node path collection.
add_library(jcr_selection STATIC src/selection.cpp src/devicemap.cpp src/render.cpp)
target_include_directories(jcr_selection PUBLIC ${CMAKE_SOURCE_DIR}/src
                                                ${CMAKE_SOURCE_DIR}/internal/jtml)
target_link_libraries(jcr_selection PUBLIC jtml jcr_base)
