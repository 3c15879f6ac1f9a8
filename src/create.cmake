# jcr_create: the bundle rewrite and device injection, linked into the shim.
add_library(jcr_create STATIC src/bundle.cpp src/inject.cpp src/sys.cpp)
target_link_libraries(jcr_create PUBLIC jcr_spine jcr_oci jcr_selection jcr_base)
target_link_libraries(jentor-container-runtime PRIVATE jcr_create)

jcr_add_test(inject_test SOURCES tests/inject_test.cpp LIBS jcr_create)
jcr_add_test(bundle_test SOURCES tests/bundle_test.cpp LIBS jcr_create)
