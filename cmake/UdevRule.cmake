# SPDX-License-Identifier: MIT
include(Latin1)

# udev_rule_value(OUT CODES WHAT TEXT): the Latin-1 characters CODES of TEXT as a udev rule's match
# value for a sysfs attribute, which the kernel shows in UTF-8. udev reads match values as glob
# patterns, where a quote or a backslash ends or escapes the value: a text holding one of
# * ? [ | " \ cannot be matched literally. Configure stops then, because a rule on the IDs alone
# would hand every device on the shared pair to plugdev again. Control characters would break the
# rule's line, so they stop it too. WHAT names the text in the message.
function(udev_rule_value out codes what text)
  foreach(code IN LISTS codes)
    if(code LESS 32 OR code EQUAL 127 OR code EQUAL 34 OR code EQUAL 42 OR code EQUAL 63 OR code EQUAL 91
       OR code EQUAL 92 OR code EQUAL 124)
      message(FATAL_ERROR "${what} \"${text}\" holds a character that the udev rule cannot match "
                          "literally (udev reads * ? [ | as patterns, \" and \\ end or escape the value, "
                          "and control characters break the line): choose a text without them")
    endif()
  endforeach()
  latin1_to_utf8(value "${codes}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
