// Runs the real corvane-ctl program and collects what it did.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace ctltest {

struct ToolRun {
    int exitStatus = -1;
    std::string out;
    std::string err;
    // out, one JSON object a line (for --json scripts)
    std::vector<nlohmann::json> jsonLines() const;
};

// Runs corvane-ctl with args; input is its standard input.
ToolRun runTool(const std::vector<std::string>& args, const std::string& input = "");

// Runs "corvane-ctl [options] --json script -" with the script on standard input.
ToolRun runScript(const std::string& script, const std::vector<std::string>& options = {"--sim", "default"});

// A file in a fresh temporary folder, removed at exit of the test program.
std::string writeTempFile(const std::string& name, const std::string& text);

bool contains(const std::string& text, const std::string& part);

// Lower-case hex, two digits a byte, as the tool's JSON lines and tshark show data.
std::string hexOf(const std::vector<uint8_t>& bytes);

}  // namespace ctltest
