# vobjlib: the object-module assembler and lister and the variables' dump, for the vobj tools, the
# tests and the bench programs; never linked into the product. Headers as "vobjlib/vobj_asm.h".
# Included by the top level before the tests. A user links it beside q4_interp (in the same link
# group where the interpreter's libraries are grouped).
add_library(q4_vobjlib STATIC ${CMAKE_CURRENT_LIST_DIR}/vobj_asm.cpp ${CMAKE_CURRENT_LIST_DIR}/standin.cpp)
target_include_directories(q4_vobjlib PUBLIC ${CMAKE_SOURCE_DIR}/src/include ${CMAKE_SOURCE_DIR}/src
                           ${CMAKE_SOURCE_DIR}/tools)
# The stand-in gate answers by the generated gate codes; it takes the monitor's headers, not its code
# (the stand-in is the gate of the programs that link it).
target_include_directories(q4_vobjlib PRIVATE $<TARGET_PROPERTY:q4_monitor,INTERFACE_INCLUDE_DIRECTORIES>)
add_dependencies(q4_vobjlib q4_monitor)
