# SPDX-License-Identifier: MIT
# The bare loop's time per exchange on a device that answers after 300 ms: four exchanges cross
# at least one whole second of the clock, and none can take less than the device's latency.
#
# Usage: cmake -DEMULATOR=<usb-emulator> -DBARE_LOOP=<bare-loop> -P bare_loop_time_test.cmake
execute_process(COMMAND ${EMULATOR} --latency 300000 -- ${BARE_LOOP} 4
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT output MATCHES "^4 exchanges, ([0-9]+)\\.[0-9] us each\n$")
  message(FATAL_ERROR "bare-loop gave status ${result}: ${output}${errors}")
endif()
if(CMAKE_MATCH_1 LESS 300000)
  message(FATAL_ERROR "bare-loop took ${CMAKE_MATCH_1} us per exchange, less than the device's latency of 300000 us")
endif()
