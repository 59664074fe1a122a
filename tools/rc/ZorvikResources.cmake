# zorvik_embed_resources(<target> MANIFEST <file> SYMBOL <table symbol> MODULE <name>)
#   Compiles the manifest's resources into a table (oslayer/Resources.h) with the
#   given symbol and adds it to the target. The manifest names one resource a
#   line: "<type> <id> <file>" (file relative to the manifest).
function(zorvik_embed_resources target)
  cmake_parse_arguments(ARG "" "MANIFEST;SYMBOL;MODULE" "" ${ARGN})
  get_filename_component(folder ${ARG_MANIFEST} DIRECTORY)
  file(STRINGS ${ARG_MANIFEST} lines)
  set(deps ${ARG_MANIFEST})
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(LENGTH fields n)
    if(n GREATER 2)
      list(GET fields 2 file)
      if(IS_ABSOLUTE ${file})
        list(APPEND deps ${file})
      else()
        list(APPEND deps ${folder}/${file})
      endif()
    endif()
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_SYMBOL}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND zorvik_rc ${ARG_MANIFEST} ${out} ${ARG_SYMBOL} ${ARG_MODULE}
    DEPENDS zorvik_rc ${deps}
    COMMENT "Embedding resources of ${ARG_MODULE}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_MANIFEST})
endfunction()
