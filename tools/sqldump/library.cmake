# sqldump: print-only code of the SQL engine (tree dumps, table descriptions, node printers) for the
# tools and the tests; never linked into the product. Included by the top level before the tests.
add_library(q4tool_sqldump STATIC ${CMAKE_CURRENT_LIST_DIR}/treedump.cpp ${CMAKE_CURRENT_LIST_DIR}/createinfo.cpp
            ${CMAKE_CURRENT_LIST_DIR}/nodeprint.cpp)
target_include_directories(q4tool_sqldump PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(q4tool_sqldump PUBLIC q4_sql)
