// The compiled part of Boost.JSON (error categories and the like), built into this library
// once so that it is used header-only and the binary needs no Boost shared library.
#include <boost/json/src.hpp>
