# Installs the build into a fresh prefix, then builds a C host against it
# twice, with find_package(kestrun) and with pkg-config, and runs both.
# Inputs: BUILD_DIR, WORK_DIR, HOST_DIR, VERSION, SOVERSION, C_COMPILER,
# GENERATOR, MAKE_PROGRAM.
cmake_minimum_required(VERSION 3.16)

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err TIMEOUT 40)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run_step("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# What a C library user expects to find.
file(GLOB_RECURSE libs LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*libkestrun.so*)
list(SORT libs)
list(LENGTH libs nlibs)
if(NOT nlibs EQUAL 3)
  message(FATAL_ERROR "expected the library, its soname link and its dev link; got: ${libs}")
endif()
list(GET libs 0 devlink)
get_filename_component(libdir ${prefix}/${devlink} DIRECTORY)
foreach(f include/kestrun.h)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
foreach(name libkestrun.so libkestrun.so.${SOVERSION})
  if(NOT IS_SYMLINK ${libdir}/${name})
    message(FATAL_ERROR "${libdir}/${name} is not a symbolic link")
  endif()
endforeach()
if(IS_SYMLINK ${libdir}/libkestrun.so.${VERSION} OR NOT EXISTS ${libdir}/libkestrun.so.${VERSION})
  message(FATAL_ERROR "libkestrun.so.${VERSION} is missing or not the real file")
endif()
run_step("readelf" readelf -d ${libdir}/libkestrun.so.${VERSION})
if(NOT step_out MATCHES "Library soname: \\[libkestrun\\.so\\.${SOVERSION}\\]")
  message(FATAL_ERROR "soname is not libkestrun.so.${SOVERSION}:\n${step_out}")
endif()
foreach(f cmake/kestrun/kestrunConfig.cmake cmake/kestrun/kestrunConfigVersion.cmake
          pkgconfig/kestrun.pc)
  if(NOT EXISTS ${libdir}/${f})
    message(FATAL_ERROR "not installed: ${libdir}/${f}")
  endif()
endforeach()

# Host 1: find_package(kestrun VERSION EXACT) -> kestrun::kestrun.
set(gen)
if(GENERATOR)
  set(gen -G ${GENERATOR})
  if(MAKE_PROGRAM)
    list(APPEND gen -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
  endif()
endif()
run_step("configure the find_package host" ${CMAKE_COMMAND} ${gen}
  -S ${HOST_DIR} -B ${WORK_DIR}/host-cmake
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
  -DKESTRUN_EXPECTED_VERSION=${VERSION} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run_step("build the find_package host" ${CMAKE_COMMAND} --build ${WORK_DIR}/host-cmake)
file(GLOB cmake_host ${WORK_DIR}/host-cmake/host)
run_step("run the find_package host" ${cmake_host})
run_step("readelf" readelf -d ${cmake_host})
if(NOT step_out MATCHES "Shared library: \\[libkestrun\\.so\\.${SOVERSION}\\]")
  message(FATAL_ERROR "the host does not depend on the soname:\n${step_out}")
endif()

# A version of another minor (or major) release must not be taken.
string(REGEX REPLACE "^([0-9]+)\\.([0-9]+).*" "\\1" major "${VERSION}")
string(REGEX REPLACE "^([0-9]+)\\.([0-9]+).*" "\\2" minor "${VERSION}")
math(EXPR other_minor "${minor} + 1")
file(WRITE ${WORK_DIR}/version-probe/CMakeLists.txt
  "cmake_minimum_required(VERSION 3.16)\nproject(probe NONE)\n"
  "find_package(kestrun ${major}.${other_minor} CONFIG QUIET)\n"
  "if(kestrun_FOUND)\n  message(FATAL_ERROR \"took ${major}.${other_minor}\")\nendif()\n")
run_step("version probe" ${CMAKE_COMMAND} -S ${WORK_DIR}/version-probe
  -B ${WORK_DIR}/version-probe/build -DCMAKE_PREFIX_PATH=${prefix})

# Host 2: cc $(pkg-config --cflags --libs kestrun). Only this prefix is searched.
set(ENV{PKG_CONFIG_LIBDIR} ${libdir}/pkgconfig:/usr/lib/x86_64-linux-gnu/pkgconfig:/usr/lib/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
run_step("pkg-config --modversion" pkg-config --modversion kestrun)
string(STRIP "${step_out}" pc_version)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "kestrun.pc says ${pc_version}, the project is ${VERSION}")
endif()
run_step("pkg-config --cflags --libs" pkg-config --cflags --libs kestrun)
string(STRIP "${step_out}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
if(pc_flags MATCHES "aria2;|aria2$")
  message(FATAL_ERROR "a host of the shared library must not link the engine: ${pc_flags}")
endif()
run_step("compile the pkg-config host" ${C_COMPILER} -std=c99 -Wall -Wextra -pedantic -Werror
  ${HOST_DIR}/host.c -o ${WORK_DIR}/pc-host ${pc_flags})
set(ENV{LD_LIBRARY_PATH} ${libdir})
run_step("run the pkg-config host" ${WORK_DIR}/pc-host)
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "installed package works with find_package and pkg-config")
