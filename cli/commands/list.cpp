// SPDX-License-Identifier: MIT
#include <algorithm>
#include <sstream>

#include "board/selection.h"
#include "commands/command_table.h"
#include "commands/handlers.h"
#include "reports/report.h"
#include "reports/report_file.h"
#include "reports/report_json.h"

namespace vusbprobe {

int listDevices(const CommandRow&, const GivenOptions& given)
{
    const std::vector<vusbdevice_found> devices = findDevices();
    std::ostringstream text;
    if (given.flag(Option::Json))
        text << listJson(devices) << '\n';
    else
        writeListText(devices, text);
    writeStandardOutput(text.str());
    // The status says whether a test device can be used, as for the other commands.
    ExitStatus status = EXIT_ABSENT;
    for (const vusbdevice_found& device : devices) {
        const ExitStatus usable = usability(device);
        if (usable == EXIT_PASSED)
            return EXIT_PASSED;
        status = std::max(status, usable);
    }
    return status;
}

} // namespace vusbprobe
