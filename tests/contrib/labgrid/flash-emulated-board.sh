#!/bin/sh
# SPDX-License-Identifier: MIT
# The emulated board needs no flashing: this step only checks that labgrid gives it the
# board's port path and the image, as the example's flashing step gets them.
if [ "$1" != 1-1 ] || [ "$2" != /srv/firmware/board.bin ]; then
    echo "flashed with: $*" >&2
    exit 1
fi
