# cmake -DLIST=<QLXExportList.h> -DOUT=<version script> -P ExportMap.cmake
# Writes the linker version script: the names of the export list global,
# everything else local.
file(READ ${LIST} text)
# Every entry starts a line with "X(result type, name,".
string(REGEX MATCHALL "\n[ \t]*X\\([^,\n]+,[ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*," entries "${text}")
set(names)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^.*,[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*,$" "\\1" name "${entry}")
  list(APPEND names ${name})
endforeach()
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "no exports found in ${LIST}")
endif()
set(map "/* generated from QLXExportList.h: ${count} exports */\n{\n  global:\n")
foreach(name IN LISTS names)
  string(APPEND map "    ${name};\n")
endforeach()
string(APPEND map "  local: *;\n};\n")
# Rewritten only when it changes, so the library relinks only then.
file(WRITE ${OUT}.tmp "${map}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
