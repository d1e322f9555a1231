#!/bin/sh
# SPDX-License-Identifier: MIT
# vusbprobe-as-nobody.sh ARGS...: runs vusbprobe ($VUSBPROBE_PROGRAM, else the one on the
# PATH) as the user nobody. A board whose node only root may open then cannot be opened, as for
# a lab user outside the group plugdev. Needs root.
exec setpriv --reuid=nobody --regid=nogroup --clear-groups "${VUSBPROBE_PROGRAM:-vusbprobe}" "$@"
