# SPDX-License-Identifier: MIT
# The configure-time conversions of the identity's texts, one table: a text given as bytes (hex)
# becomes the header's 8-bit literal and the udev rule's UTF-8 value, or stops with a message.
# Each case runs in a cmake -P of its own, since a stop ends the script.
#
# Usage: cmake -DMODULE_DIR=<source>/cmake -P identity_texts_test.cmake
list(APPEND CMAKE_MODULE_PATH "${MODULE_DIR}")
include(UdevRule)

if(DEFINED TEXT_HEX)
  string(REGEX MATCHALL ".." bytes "${TEXT_HEX}")
  set(text "")
  foreach(byte IN LISTS bytes)
    math(EXPR byte "0x${byte}")
    string(ASCII ${byte} character)
    string(APPEND text "${character}")
  endforeach()
  latin1_characters(codes "${text}" TEXT)
  latin1_c_literal(literal "${codes}")
  udev_rule_value(value "${codes}" TEXT "${text}")
  string(HEX "${value}" value_hex)
  message("${literal} ${value_hex}")
  return()
endif()

# Text as bytes | header literal and rule value in hex, or a piece of the message that stops it.
set(cases
    "41 62|\\x41\\x62 4162"
    "4d c3 bc 6c 6c 65 72|\\x4d\\xfc\\x6c\\x6c\\x65\\x72 4dc3bc6c6c6572"  # UTF-8 "Müller"
    "4d fc 6c 6c 65 72|\\x4d\\xfc\\x6c\\x6c\\x65\\x72 4dc3bc6c6c6572"     # the same in Latin-1 bytes
    "c2 a0 c3 bf|\\xa0\\xff c2a0c3bf"                                     # the edges U+00A0, U+00FF
    "c3|\\xc3 c383"                                                       # cut UTF-8: Latin-1 "Ã"
    "c1 bf|\\xc1\\xbf c381c2bf"                                           # overlong: not UTF-8
    "ed a0 80|\\xed\\xa0\\x80 c3adc2a0c280"                               # a surrogate: not UTF-8
    "c3 c3|\\xc3\\xc3 c383c383"                                             # a lead byte is no continuation
    "c3 ff|\\xc3\\xff c383c3bf"                                             # nor is 0xFF
    "c4 80|holds the character U\\+0100, which is not Latin-1"
    "e2 82 ac|holds the character U\\+20AC, which is not Latin-1"
    "f0 9f 98 80|holds the character U\\+1F600, which is not Latin-1"
    "61 2a|cannot match literally"   # *
    "61 3f|cannot match literally"   # ?
    "61 5b|cannot match literally"   # [
    "61 7c|cannot match literally"   # |
    "61 22|cannot match literally"   # "
    "61 5c|cannot match literally"   # backslash
    "61 09|cannot match literally"   # a tab
    "61 7f|cannot match literally")  # DEL
set(failed 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 text_hex)
  list(GET case 1 expected)
  string(REPLACE " " "" text_hex "${text_hex}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DMODULE_DIR=${MODULE_DIR} -DTEXT_HEX=${text_hex} -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE result ERROR_VARIABLE output)
  string(STRIP "${output}" output)
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  if(expected MATCHES "^\\\\x")
    string(REPLACE "\\" "\\\\" expected_pattern "${expected}")
    set(expected_pattern "^${expected_pattern}$")
    set(expected_result 0)
  else()
    set(expected_pattern "${expected}")
    set(expected_result 1)
  endif()
  if(NOT result EQUAL expected_result OR NOT output MATCHES "${expected_pattern}")
    message(SEND_ERROR "text ${text_hex}: expected \"${expected}\" (status ${expected_result}), "
                       "got \"${output}\" (status ${result})")
    set(failed 1)
  endif()
endforeach()
if(NOT failed)
  list(LENGTH cases count)
  message("all ${count} texts converted or stopped as expected")
endif()
