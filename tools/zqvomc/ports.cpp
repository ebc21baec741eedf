// zqvomc ports and lint: the commands that need no station. ports lists the
// serial ports of this computer with the name to give --port; lint checks
// initialisation and station files.
#include <CLI/CLI.hpp>

#include <memory>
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

// Each entry SerialPorts gives becomes one table row. With none found, NoSerialPortsText is
// printed instead of an empty table. Both cases exit with kExitOk, so finding no port is not a
// failure.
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

// Every file is checked in turn and the loop never stops early. The exit is kExitFailed when any
// file could not be read or had at least one finding, else kExitOk.
int RunLint(const std::vector<std::string>& files) {
    bool any = false;
    for (const std::string& file : files) {
        std::string text;
        try {
            // The bound is 4 * 1024 * 1024 = 4194304 bytes. A larger, missing or non-regular file
            // throws an ExitError, caught just below.
            text = ReadBoundedFile(file, 4 * 1024 * 1024, "file");
        } catch (const ExitError& e) {
            // Said, and the other files are still checked.
            Console::Get().Out(ShownName(file) + ": " + e.what() + "\n");
            // An unreadable file counts like a finding for the exit code, then the next file is
            // checked.
            any = true;
            continue;
        }
        // The kind LooksLikeInitFile picks chooses the linter and also names the kind in the "no
        // problem found" line.
        const bool init = LooksLikeInitFile(file, text);
        const std::vector<Finding> findings = init ? LintInitFile(text) : LintStationFile(text);
        for (const Finding& finding : findings) Console::Get().Out(ShowFinding(file, finding) + "\n");
        if (findings.empty())
            Console::Get().Out(ShownName(file) + ": no problem found (" + (init ? "initialisation file" : "station file") + ")\n");
        any = any || !findings.empty();
    }
    return any ? kExitFailed : kExitOk;
}

Command AddPortsCommand(CLI::App& app) {
    Command command;
    command.app = app.add_subcommand("ports", "list the serial ports of this computer and their --port names");
    // RunPorts takes no Session, so the command is given through alone, which receives only the
    // Options.
    command.alone = [](const Options&) { return RunPorts(); };
    return command;
}

Command AddLintCommand(CLI::App& app) {
    // The vector is held in a shared_ptr because CLI11 fills it through the reference bound below
    // after this function has returned. The alone lambda copies the pointer, which keeps the
    // vector alive.
    auto files = std::make_shared<std::vector<std::string>>();
    Command command;
    command.app = app.add_subcommand("lint", "check initialisation and station files without a station");
    command.app->add_option("FILE", *files, "zqvOMCnn.int files and station files")->required()->type_name("");
    command.app->footer("Each finding as FILE:LINE: message; exit 1 when there is any.\n"
                        "Example: zqvomc lint zqvOMC01.int north.txt");
    command.alone = [=](const Options&) { return RunLint(*files); };
    return command;
}

}  // namespace zqvomc
