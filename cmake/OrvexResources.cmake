# Resource scripts (.rc, UTF-8 with #pragma code_page(65001)) are compiled
# by windres into the standard .res format and embedded in the deliverable
# that lists them. Each .res travels inside an ELF note of its own
# (".note.orvex.res", owner "Orvex"), so the platform layer finds the
# resources of any loaded module, program or shared library, from its program
# headers alone: nothing has to run when the module is loaded.
#
#   orvex_embed_resources(<target> <file.rc>...)
#       compiles the scripts and adds their notes to an executable, shared
#       library or OBJECT library (an OBJECT library passes them on whole to
#       whatever links it).
#   orvex_resource_module(<name> <file.rc>...)
#       a resource-only shared library "<name>.so" in build/bin, which
#       LoadLibraryW("<name>.dll") loads (language and skin libraries).
#   orvex_draw_icons(<out_var> <prefix> "<id> <RRGGBB> <mark> <size>..."...)
#       icon files <prefix><id>.ico in the current binary folder, drawn by
#       orvex_iconmaker at build time; their paths go into <out_var>.

find_program(ORVEX_WINDRES x86_64-w64-mingw32-windres REQUIRED)
find_program(ORVEX_RC_CPP cpp REQUIRED)

function(orvex_embed_resources target)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${target}.resources)
  file(MAKE_DIRECTORY ${work})
  foreach(rc IN LISTS ARGN)
    get_filename_component(rc_path ${rc} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(rc_dir ${rc_path} DIRECTORY)
    get_filename_component(rc_name ${rc_path} NAME_WE)
    set(res ${work}/${rc_name}.res)
    set(dep ${work}/${rc_name}.res.d)
    set(embed ${work}/${rc_name}.res.c)
    # windres looks for a mingw gcc unless told to use the plain cpp; -MD
    # lets the build follow the headers the script includes.
    add_custom_command(
      OUTPUT ${res}
      COMMAND ${ORVEX_WINDRES}
              --preprocessor=${ORVEX_RC_CPP}
              --preprocessor-arg=-xc --preprocessor-arg=-E
              --preprocessor-arg=-MD --preprocessor-arg=-MF --preprocessor-arg=${dep}
              --preprocessor-arg=-MT --preprocessor-arg=${res}
              -I ${rc_dir} -I ${PROJECT_SOURCE_DIR}
              -c 65001 -O res ${rc_path} ${res}
      DEPENDS ${rc_path}
      DEPFILE ${dep}
      COMMENT "Compiling resources ${rc}"
      VERBATIM)
    # The note: namesz, descsz, type, "Orvex", then the .res itself.
    file(CONFIGURE OUTPUT ${embed} CONTENT [=[
/* Generated: embeds @rc_name@.res. */
__asm__(
    ".pushsection .note.orvex.res,\"a\",@note\n"
    ".balign 4\n"
    ".long 6\n"
    ".long 2f - 1f\n"
    ".long 0x53455230\n"
    ".asciz \"Orvex\"\n"
    ".balign 4\n"
    "1: .incbin \"@res@\"\n"
    "2: .balign 4\n"
    ".popsection\n");
]=] @ONLY)
    set_source_files_properties(${embed} PROPERTIES OBJECT_DEPENDS ${res})
    target_sources(${target} PRIVATE ${embed})
  endforeach()
endfunction()

function(orvex_resource_module name)
  add_library(${name} SHARED)
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name} LINKER_LANGUAGE C)
  orvex_embed_resources(${name} ${ARGN})
endfunction()

function(orvex_draw_icons out_var prefix)
  set(icons)
  foreach(entry IN LISTS ARGN)
    separate_arguments(words UNIX_COMMAND "${entry}")
    list(POP_FRONT words id colour mark)
    set(ico ${CMAKE_CURRENT_BINARY_DIR}/${prefix}${id}.ico)
    add_custom_command(OUTPUT ${ico} COMMAND orvex_iconmaker ${ico} ${colour} ${mark} ${words}
                       DEPENDS orvex_iconmaker COMMENT "Drawing icon ${id}" VERBATIM)
    list(APPEND icons ${ico})
  endforeach()
  set(${out_var} ${icons} PARENT_SCOPE)
endfunction()
