# jcr_selection: visible-devices parsing, the device map, node path collection.
add_library(jcr_selection STATIC src/selection.cpp src/devicemap.cpp src/render.cpp)
target_include_directories(jcr_selection PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(jcr_selection PUBLIC jtml jcr_base)

# Both run their device-map scenarios against the simulated library.
foreach(t selection_test devicemap_test)
  jcr_add_test(${t} SOURCES tests/${t}.cpp LIBS jcr_selection)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    add_dependencies(${t} jtml_sim)
  endif()
endforeach()

# The binary given hostile settings files, debug logs, node names and texts; skipped (77) without
# root or unshare.
if(JCR_TESTS AND TARGET jtml_sim)
  add_test(NAME cli_hostile
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cli/hostile.sh $<TARGET_FILE:jentor-container-runtime>
                   $<TARGET_FILE:fake_runc> $<TARGET_FILE_DIR:jtml_sim>)
  set_tests_properties(cli_hostile PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180 LABELS cli)
endif()
