# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# Compares the program's exported definitions with the signal handlers main.glade may bind.
# GNU ld adds its section markers to every executable's dynamic table, and copy relocations of
# the C library's data (stderr) must be exported for the library to bind to them.
execute_process(COMMAND ${NM} -D --defined-only --format=just-symbols ${PROGRAM}
                OUTPUT_VARIABLE exports COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" exports "${exports}")
list(FILTER exports EXCLUDE REGEX "^(__bss_start|_edata|_end|[a-z_]+@GLIBC_[0-9.]+)?$")
list(SORT exports)
set(expected on_button1_clicked on_button2_clicked on_window1_delete_event on_window1_destroy)
if(NOT exports STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM} exports \"${exports}\", expected \"${expected}\"")
endif()
