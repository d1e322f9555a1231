# SPDX-License-Identifier: MIT
# The test device's identity, the one place that states it: the device module's header
# (common/) and the udev rule (packaging/) are generated from these values. IDs as hexadecimal
# constants, texts as Latin-1 character codes (see Latin1.cmake) in VUSBDEVICE_*_CHARACTERS.
include(Latin1)

set(VUSBDEVICE_VENDOR_ID 0x16C0)
set(VUSBDEVICE_PRODUCT_ID 0x05DC)
set(VUSBDEVICE_MANUFACTURER "usbprobe.example.org" CACHE STRING
    "Manufacturer string descriptor of the test device (UTF-8, or Latin-1 bytes; 1 to 126 characters up to U+00FF)")
set(VUSBDEVICE_PRODUCT "Trevanko")
set(VUSBDEVICE_SERIAL "Ostrelin")

# The device module compares 8-bit text decoded from the descriptors' UTF-16, so a typed UTF-8
# value is turned into Latin-1 here, and the length counts characters.
foreach(text MANUFACTURER PRODUCT SERIAL)
  latin1_characters(VUSBDEVICE_${text}_CHARACTERS "${VUSBDEVICE_${text}}" "VUSBDEVICE_${text}")
endforeach()
list(LENGTH VUSBDEVICE_MANUFACTURER_CHARACTERS manufacturer_length)
if(manufacturer_length LESS 1 OR manufacturer_length GREATER 126)
  message(FATAL_ERROR "VUSBDEVICE_MANUFACTURER must be 1 to 126 characters long, "
                      "\"${VUSBDEVICE_MANUFACTURER}\" has ${manufacturer_length}")
endif()

# udev and sysfs spell the IDs with four lower-case digits.
foreach(id VENDOR_ID PRODUCT_ID)
  string(REGEX REPLACE "^0x" "" VUSBDEVICE_${id}_SYSFS "${VUSBDEVICE_${id}}")
  string(TOLOWER "${VUSBDEVICE_${id}_SYSFS}" VUSBDEVICE_${id}_SYSFS)
endforeach()
