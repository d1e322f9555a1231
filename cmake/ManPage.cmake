# SPDX-License-Identifier: MIT
# Manual pages are written in scdoc and turned into roff at build time.
include(GNUInstallDirs)
find_program(SCDOC scdoc REQUIRED)

# vusbprobe_add_man_page(NAME.SECTION.scd): builds NAME.SECTION next to the other build output of
# the calling directory and installs it into the manual's section. scdoc takes the page's date
# from SOURCE_DATE_EPOCH when that is set, so packaged pages are reproducible.
function(vusbprobe_add_man_page source)
  get_filename_component(page "${source}" NAME_WLE)
  if(NOT page MATCHES "\\.([1-8])$")
    message(FATAL_ERROR "man page source ${source} is not named NAME.SECTION.scd")
  endif()
  set(section ${CMAKE_MATCH_1})
  set(input "${CMAKE_CURRENT_SOURCE_DIR}/${source}")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${page}")
  add_custom_command(OUTPUT "${output}"
                     COMMAND sh -c "\"$1\" < \"$2\" > \"$3\"" sh ${SCDOC} ${input} ${output}
                     DEPENDS "${input}"
                     COMMENT "Writing the manual page ${page}"
                     VERBATIM)
  add_custom_target(man_${page} ALL DEPENDS "${output}")
  install(FILES "${output}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
