# toollogon: the log-on options of the tools that work inside a machine (sqlparse, sqlcodes): they
# log the tool's process on as a host program, as the client-API slave logs on. Tool code only.
add_library(q4tool_logon STATIC ${CMAKE_CURRENT_LIST_DIR}/toollogon.cpp)
target_include_directories(q4tool_logon PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(q4tool_logon PUBLIC q4_product_start q4_api)
