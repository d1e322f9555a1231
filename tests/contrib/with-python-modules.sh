#!/bin/sh
# SPDX-License-Identifier: MIT
# with-python-modules.sh MODULES PACKAGES COMMAND...
# Runs COMMAND when Debian's Python imports every module of the comma-separated MODULES.
# Otherwise it names the Debian PACKAGES that bring them and exits with 77, which CTest
# counts as skipped: where they cannot be installed, these tests cannot run.
modules=$1 packages=$2
shift 2
if ! /usr/bin/python3 -c "import $modules" 2>/dev/null; then
    echo "skipped: /usr/bin/python3 cannot import $modules (install $packages)"
    exit 77
fi
exec "$@"
