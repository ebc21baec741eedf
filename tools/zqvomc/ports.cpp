// zqvomc ports and lint: the commands that need no station. ports lists the
// serial ports of this computer with the name to give --port; lint checks
// initialisation and station files.
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "errors.h"
#include "lint.h"
#include "platform.h"
#include "safe_file.h"
#include "table.h"
#include "text.h"

namespace zqvomc {

int RunPorts() {
    Table table({"port", "--port", "note"});
    for (const SerialPortEntry& entry : SerialPorts()) table.Add({entry.port, entry.portName, entry.note});
    if (table.Empty()) {
        Console::Get().Out(NoSerialPortsText());
        return kExitOk;
    }
    Console::Get().Out(table.Render());
    return kExitOk;
}

int RunLint(const std::vector<std::string>& files) {
    bool any = false;
    for (const std::string& file : files) {
        const std::string text = ReadBoundedFile(file, 4 * 1024 * 1024, "file");
        const bool init = LooksLikeInitFile(file, text);
        const std::vector<Finding> findings = init ? LintInitFile(text) : LintStationFile(text);
        for (const Finding& finding : findings) Console::Get().Out(ShowFinding(file, finding) + "\n");
        if (findings.empty())
            Console::Get().Out(file + ": no problem found (" + (init ? "initialisation file" : "station file") + ")\n");
        any = any || !findings.empty();
    }
    return any ? kExitFailed : kExitOk;
}

}  // namespace zqvomc
