# Include roots by layer. A module's headers are included as
# "<module>/<file>.hpp" through an include root that holds that module alone,
# and a target gets the roots of the modules it links (PUBLIC), so code can
# include only what lies below it: the build itself keeps the layers.
#
# The framework's lower layers, base/ and pages/, each have a root of their
# own. Above them the framework has two roots: the public one holds its public
# headers and the other subfolders, the private one (for the framework's own
# sources, its backends and the test support that stands in for a backend)
# also holds internal/ and gtk/.

set(KESTROVA_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include)

# kestrova_module(TARGET MODULE): TARGET's own headers are src/MODULE.
function(kestrova_module target module)
  set(root ${KESTROVA_INCLUDE_ROOTS}/${module})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${module} ${root}/${module} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# kestrova_framework_layer(TARGET FOLDER): TARGET's own headers are
# src/framework/FOLDER, included as "framework/FOLDER/<file>.hpp" through a
# root that holds that folder alone.
set(KESTROVA_FRAMEWORK_LAYERS base pages)
function(kestrova_framework_layer target folder)
  set(root ${KESTROVA_INCLUDE_ROOTS}/framework-${folder})
  file(MAKE_DIRECTORY ${root}/framework)
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/framework/${folder} ${root}/framework/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# kestrova_framework_roots(PUBLIC_TARGET): sets up both framework roots and
# gives PUBLIC_TARGET the public one.
set(KESTROVA_FRAMEWORK_PRIVATE_ROOT ${KESTROVA_INCLUDE_ROOTS}/framework-private)
function(kestrova_framework_roots target)
  set(src ${CMAKE_SOURCE_DIR}/src/framework)
  set(public ${KESTROVA_INCLUDE_ROOTS}/framework/framework)
  file(REMOVE_RECURSE ${public})
  file(MAKE_DIRECTORY ${public})
  file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true ${src}/*)
  foreach(entry IN LISTS entries)
    cmake_path(GET entry FILENAME name)
    if(name STREQUAL "internal" OR name STREQUAL "gtk" OR name IN_LIST KESTROVA_FRAMEWORK_LAYERS
       OR name MATCHES "\\.(cpp|txt)$")
      continue()
    endif()
    file(CREATE_LINK ${entry} ${public}/${name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${KESTROVA_INCLUDE_ROOTS}/framework)
  file(MAKE_DIRECTORY ${KESTROVA_FRAMEWORK_PRIVATE_ROOT})
  file(CREATE_LINK ${src} ${KESTROVA_FRAMEWORK_PRIVATE_ROOT}/framework SYMBOLIC)
endfunction()

# kestrova_framework_internals(TARGET): TARGET may include the framework's
# internal headers (a backend, or test support standing in for one).
function(kestrova_framework_internals target visibility)
  target_include_directories(${target} BEFORE ${visibility} ${KESTROVA_FRAMEWORK_PRIVATE_ROOT})
endfunction()
