# The build's version: project(VERSION) as released, or with the commit for a build of any other
# commit, so that two builds can be told apart and a later build's package sorts after an earlier:
#   a commit tagged v<VERSION>       <VERSION>                    e.g. 0.5.0
#   any other commit                 <VERSION>+git<date>.<hash>   e.g. 0.5.0+git20261218022602.bebc0e5
#   no git, or not a git tree        <VERSION>
# <date> is the commit's time in UTC (YYYYMMDDhhmmss), so that snapshots sort by commit time, all
# of them after the release they follow and before the next (dpkg --compare-versions).
#
# jcr_describe_version(SOURCE_DIR VERSION OUT_VERSION OUT_COMMIT): sets OUT_VERSION as above and
# OUT_COMMIT to the commit's first 12 hex digits, or "" without git.
# In script mode it prints both on one line:
#   cmake -DSOURCE_DIR=DIR -DVERSION=0.5.0 -P cmake/version.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_policy(VERSION 3.25)
endif()
function(jcr_describe_version src version out_version out_commit)
  set(${out_version} ${version} PARENT_SCOPE)
  set(${out_commit} "" PARENT_SCOPE)
  find_program(JCR_GIT git)
  if(NOT JCR_GIT)
    return()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${JCR_GIT} -C ${src} log -1
                          --format=%H%n%cd --date=format-local:%Y%m%d%H%M%S
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^([0-9a-f]+)\n([0-9]+)$")
    return()
  endif()
  set(hash ${CMAKE_MATCH_1})
  set(date ${CMAKE_MATCH_2})
  string(SUBSTRING ${hash} 0 12 commit)
  set(${out_commit} ${commit} PARENT_SCOPE)
  execute_process(COMMAND ${JCR_GIT} -C ${src} tag --points-at HEAD
                  RESULT_VARIABLE rc OUTPUT_VARIABLE tags ERROR_QUIET)
  string(REGEX REPLACE "\n" ";" tags "${tags}")
  if(rc EQUAL 0 AND "v${version}" IN_LIST tags)
    return()
  endif()
  string(SUBSTRING ${hash} 0 7 short)
  set(${out_version} "${version}+git${date}.${short}" PARENT_SCOPE)
endfunction()

# jcr_version_configure_depends(SOURCE_DIR): CMake runs again when HEAD moves (a commit, a checkout,
# a tag), so that the version never names an older commit than the one built.
function(jcr_version_configure_depends src)
  if(NOT JCR_GIT)
    return()
  endif()
  set(files)
  foreach(ref HEAD packed-refs)
    execute_process(COMMAND ${JCR_GIT} -C ${src} rev-parse --path-format=absolute --git-path ${ref}
                    OUTPUT_VARIABLE p ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND files ${p})
  endforeach()
  execute_process(COMMAND ${JCR_GIT} -C ${src} symbolic-ref -q HEAD
                  OUTPUT_VARIABLE branch ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(branch)
    execute_process(COMMAND ${JCR_GIT} -C ${src} rev-parse --path-format=absolute --git-path ${branch}
                    OUTPUT_VARIABLE p ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND files ${p})
  endif()
  # A file that is missing (refs packed, no packed-refs yet) would make every build run CMake again.
  foreach(f ${files})
    if(EXISTS ${f})
      set_property(DIRECTORY ${src} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  jcr_describe_version(${SOURCE_DIR} ${VERSION} v c)
  message("${v} ${c}")
endif()
